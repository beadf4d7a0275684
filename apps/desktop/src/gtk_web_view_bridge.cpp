/*
 * Connects the web views to the shell. One ephemeral WebKit context serves the embedded page files
 * from the shell's own scheme. Each window gets a user content manager that injects the bridge
 * script and routes the page's "shell" messages to the shell, tagged with that window's label.
 * Answers go back as an envelope holding ok with either a value or an error, and are always posted
 * to the main loop. deliver_event pushes shell events into a page by running a script there, and
 * release_web_context drops the context at teardown.
 */
#include "gtk_web_view_bridge.hpp"

#include <utility>

#include "assets.hpp"
#include "context.hpp"

#include "gtk_signal.hpp"
#include "gtk_windows.hpp"

namespace desktop::gtk {

using session_core::json::Json;

void WebViewBridge::setup_web_context() {
  // Ephemeral: the pages keep no cookies, local storage, caches or HSTS
  // records on disk; everything they need comes from the shell.
  web_context_ = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Registering the scheme as secure and CORS-enabled lets the pages treat it as a secure origin
  // and make cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // The bridge is the handler's user data and has no destroy notify, so it must outlive the
  // context.
  webkit_web_context_register_uri_scheme(
      web_context_, kScheme,
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<WebViewBridge*>(self)->serve(request); }, this,
      nullptr);
}

void WebViewBridge::release_web_context() {
  if (web_context_ != nullptr) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
}

// Serves an embedded page file under the content security policy.
void WebViewBridge::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Only URIs accepted by is_app_uri are looked up; any other URI, or a path with no asset,
  // finishes with a not-found error.
  const assets::Asset* asset = is_app_uri(uri) ? assets::find(webkit_uri_scheme_request_get_path(request)) : nullptr;
  if (asset == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the asset's bytes in place, with no free function, so those bytes must stay
  // valid while the page loads.
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                             static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Under nosniff WebKit checks the type among these headers; without it
  // here the stylesheets would be refused.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  const std::string policy = context::content_security_policy();
  // Every served file carries the same policy, next to nosniff.
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and response keep their own references, so the local ones are dropped once the
  // request is finished.
  g_object_unref(response);
  g_object_unref(stream);
}

WebKitUserContentManager* WebViewBridge::content_manager_for(const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_user_scripts(content);
  // The calling window of a message is the view whose content manager got it.
  auto* ipc = new std::pair<WebViewBridge*, std::string>(this, label);
  g_signal_connect_data(content, "script-message-with-reply-received::shell",
                        cb(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) -> gboolean {
                          auto* target = static_cast<std::pair<WebViewBridge*, std::string>*>(data);
                          target->first->on_message(target->second, value, reply);
                          // Returning TRUE tells WebKit the reply will come later, through the
                          // reply object kept in on_message.
                          return TRUE;
                        }),
                        ipc, +[](gpointer data, GClosure*) { delete static_cast<std::pair<WebViewBridge*, std::string>*>(data); },
                        GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "shell", nullptr);
  return content;
}

void WebViewBridge::add_user_scripts(WebKitUserContentManager* content) {
  const assets::Asset* bridge = assets::find(assets::kBridgeScript);
  // The transport marker comes before the bridge script in one source, so the script sees it at
  // document start; with no bridge asset, only the marker is injected.
  const std::string source = "globalThis.__SHELL_TRANSPORT__ = {kind: \"webkit\"};\n" +
                             (bridge ? std::string(bridge->bytes) : std::string());
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

void WebViewBridge::on_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  const Window* window = windows_.find(label);
  // embedded is true only when the sending window's current page is one of the shell's own, and it
  // is passed to shell_.invoke with the call.
  const bool embedded = window != nullptr && is_app_uri(webkit_web_view_get_uri(window->view));
  gchar* text = jsc_value_to_json(value, 0);
  auto parsed = session_core::json::parse_strict(text ? text : "");
  g_free(text);
  JSCContext* js = jsc_value_get_context(value);
  // Both references are taken because the answer may come later and from another thread. The
  // closure posted to the main loop drops them after returning the value.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  auto answer = [this, js, reply](const Json& envelope) {
    // If the envelope cannot be written, a fixed error envelope is sent, so the page always gets
    // an answer.
    const std::string body = session_core::json::write_compact(envelope).value_or(
        R"({"ok":false,"error":"The answer could not be written."})");
    main_.post([js, reply, body] {
      JSCValue* result = jsc_value_new_string(js, body.c_str());
      webkit_script_message_reply_return_value(reply, result);
      g_object_unref(result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  // A call must be an object with a string "cmd", such as {"cmd":"x","args":{}}; when "args" is
  // absent it becomes an empty object.
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    answer(Json{{"ok", false}, {"error", "The page sent a malformed call."}});
    return;
  }
  Json args = parsed->contains("args") ? (*parsed)["args"] : Json::object();
  // The success path gets the result as JSON text and parses it again, sending null if it does not
  // parse; the error path wraps the given value.
  Responder responder(
      [answer](std::string json_text) {
        auto value = session_core::json::parse_strict(json_text);
        answer(Json{{"ok", true}, {"value", value ? *value : Json(nullptr)}});
      },
      [answer](Json error) { answer(Json{{"ok", false}, {"error", std::move(error)}}); });
  shell_.invoke(Call{(*parsed)["cmd"].get<std::string>(), Body::json(std::move(args)), label, std::move(responder)},
                embedded);
}

// The event is serialized on the caller's thread and run on the main loop. A window closed before
// the post runs is skipped, and a page that has not installed __SHELL_DELIVER__ ignores the event.
void WebViewBridge::deliver_event(const std::string& label, std::uint64_t id, std::string_view event,
                                  const Json& payload) {
  auto message = session_core::json::write_compact(Json{{"id", id}, {"event", std::string(event)}, {"payload", payload}});
  if (!message) return;
  main_.post([this, label, script = "globalThis.__SHELL_DELIVER__ && globalThis.__SHELL_DELIVER__(" + *message + ")"] {
    const Window* window = windows_.find(label);
    if (window == nullptr) return;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

}  // namespace desktop::gtk
