/*
 * Lets a test drive the running application over standard input, one instruction per line, with
 * each answer written as a JSON line through the reporter. watch hooks standard input into the
 * GLib main loop, so every instruction runs on the main thread. instruction splits off the verb at
 * the first space and dispatches it. set_model writes straight into the application model held in
 * the state. evaluate runs a function in a window's page and answers from WebKit's async callback.
 * End of input or a read error quits the application.
 */
#include "gtk_test_channel.hpp"

#ifdef MURLO_TEST_CONTROL

#include <unistd.h>

#include "reducer.hpp"

#include "gtk_windows.hpp"

namespace desktop::gtk {

using session_core::json::Json;

void TestChannel::watch() {
  GIOChannel* channel = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(channel, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                 +[](GIOChannel* source, GIOCondition, gpointer self) -> gboolean {
                   gchar* line = nullptr;
                   gsize length = 0;
                   const GIOStatus status = g_io_channel_read_line(source, &line, &length, nullptr, nullptr);
                   if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
                     // The test is gone: so is the application it drove.
                     g_free(line);
                     // This reaches the same quit path as the Quit item, so the normal teardown
                     // runs.
                     g_application_quit(G_APPLICATION(static_cast<TestChannel*>(self)->app_));
                     return G_SOURCE_REMOVE;
                   }
                   if (line != nullptr) {
                     // Trailing newline and carriage-return characters are stripped so that a bare
                     // verb such as "windows" compares equal.
                     std::string text(line, length);
                     while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
                     static_cast<TestChannel*>(self)->instruction(text);
                   }
                   g_free(line);
                   return G_SOURCE_CONTINUE;
                 },
                 this);
  // The watch holds its own reference to the channel, so the local one is dropped; reading
  // continues until the callback returns G_SOURCE_REMOVE.
  g_io_channel_unref(channel);
}

void TestChannel::instruction(const std::string& line) {
  // With no space, the whole line is the verb and rest is empty; for example "close main" gives
  // verb "close" and rest "main".
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "state") {
    set_model(rest);
  } else if (verb == "action") {
    // Goes through the same action group as the menu bar, so the real handlers run; the report is
    // written whether or not the name exists.
    g_action_group_activate_action(G_ACTION_GROUP(app_), rest.c_str(), nullptr);
    reporter_.line(Json{{"action", rest}});
  } else if (verb == "close") {
    // An unknown window is skipped, but "closed" is still reported.
    if (const Window* window = windows_.find(rest)) gtk_window_close(GTK_WINDOW(window->window));
    reporter_.line(Json{{"closed", rest}});
  } else if (verb == "paths") {
    reporter_.line(Json{{"dataDir", data_dir_.string()}, {"resourceDir", resource_dir_.string()}});
  } else if (verb == "windows") {
    report_windows();
  } else if (verb == "eval") {
    evaluate(rest);
  } else {
    reporter_.line(Json{{"unknown", line}});
  }
}

void TestChannel::report_windows() {
  Json list = Json::array();
  for (const auto& [label, window] : windows_.all()) {
    gint width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window.window), &width, &height);
    // A view with no URI yet reports an empty string.
    list.push_back(Json{{"label", label},
                        {"visible", static_cast<bool>(gtk_widget_get_visible(window.window))},
                        {"width", width},
                        {"height", height},
                        {"uri", webkit_web_view_get_uri(window.view) ? webkit_web_view_get_uri(window.view) : ""}});
  }
  reporter_.line(Json{{"windows", list}});
}

// Calls `<window> <async function body>` in the window's page and reports
// what it returns.
void TestChannel::evaluate(const std::string& rest) {
  // For example "main return 1" splits into window "main" and body "return 1". A missing body or
  // an unknown window gets the same error.
  const auto split = rest.find(' ');
  const Window* window = windows_.find(rest.substr(0, split));
  if (window == nullptr || split == std::string::npos) {
    reporter_.line(Json{{"evalError", "no such window"}});
    return;
  }
  // The channel is the callback's user data, so it must outlive the pending call.
  webkit_web_view_call_async_javascript_function(
      window->view, rest.substr(split + 1).c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        auto* channel = static_cast<TestChannel*>(self);
        if (value == nullptr) {
          channel->reporter_.line(Json{{"evalError", error ? error->message : "failed"}});
          if (error) g_error_free(error);
          return;
        }
        // The result crosses as JSON text and is parsed back; text that does not parse is reported
        // as null.
        gchar* json = jsc_value_to_json(value, 0);
        auto parsed = session_core::json::parse_strict(json ? json : "null");
        channel->reporter_.line(Json{{"eval", parsed ? *parsed : Json(nullptr)}});
        g_free(json);
        g_object_unref(value);
      },
      this);
}

void TestChannel::set_model(const std::string& text) {
  using session_core::reducer::CaptureState;
  using session_core::reducer::StartupState;
  auto parsed = session_core::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) {
    reporter_.line(Json{{"stateError", "malformed"}});
    return;
  }
  auto model = state_.model.lock();
  // Without a model nothing is set and nothing is reported.
  if (!model) return;
  auto& reducer = (**model).reducer;
  if (parsed->contains("startup")) {
    // Scans every enum value for one whose stored name equals the given string; an unknown name
    // leaves the field unchanged, yet "set" is still reported.
    for (int i = 0; i < session_core::reducer::kStartupStateCount; ++i) {
      const auto s = static_cast<StartupState>(i);
      if (session_core::reducer::stored_name(s) == (*parsed)["startup"].get<std::string>()) reducer.startup = s;
    }
  }
  if (parsed->contains("capture")) {
    for (int i = 0; i < session_core::reducer::kCaptureStateCount; ++i) {
      const auto c = static_cast<CaptureState>(i);
      if (session_core::reducer::stored_name(c) == (*parsed)["capture"].get<std::string>()) reducer.capture = c;
    }
  }
  if (parsed->contains("degraded")) (**model).degraded = (*parsed)["degraded"].get<bool>();
  reporter_.line(Json{{"state", "set"}});
}

}  // namespace desktop::gtk

#endif
