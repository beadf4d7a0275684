// The web view bridge: the pages come from the shell's own scheme under the
// content security policy, each view gets the bridge script, a page's calls
// go to the shell as calls of the window they came from, and events go back
// to a window's page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "executors.hpp"
#include "json.hpp"
#include "shell.hpp"

#include <webkit2/webkit2.h>

namespace desktop::gtk {

class Windows;

inline constexpr const char* kScheme = "tessaly";
inline constexpr std::string_view kAppOrigin = "tessaly://app";

inline std::string app_url(std::string_view page) { return std::string(kAppOrigin) + "/" + std::string(page); }

inline bool is_app_uri(const char* uri) {
  return uri != nullptr && std::string_view(uri).rfind(std::string(kAppOrigin) + "/", 0) == 0;
}

class WebViewBridge {
 public:
  WebViewBridge(MainExecutor& main, Shell& shell, Windows& windows) : main_(main), shell_(shell), windows_(windows) {}
  WebViewBridge(const WebViewBridge&) = delete;
  WebViewBridge& operator=(const WebViewBridge&) = delete;

  // The web context every view shares, with the application's scheme.
  void setup_web_context();
  void release_web_context();
  WebKitWebContext* web_context() const { return web_context_; }

  // A new content manager for the view of window `label` (the caller owns
  // the reference): the bridge script, and the page's messages answered as
  // calls of that window.
  WebKitUserContentManager* content_manager_for(const std::string& label);

  void deliver_event(const std::string& label, std::uint64_t id, std::string_view event,
                     const session_core::json::Json& payload);

 private:
  void serve(WebKitURISchemeRequest* request);
  void add_user_scripts(WebKitUserContentManager* content);
  void on_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);

  MainExecutor& main_;
  Shell& shell_;
  Windows& windows_;
  WebKitWebContext* web_context_ = nullptr;
};

}  // namespace desktop::gtk
