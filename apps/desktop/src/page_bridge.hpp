// The loopback page bridge: a small blocking HTTP server, for tests and
// development only (the product binary does not contain it), that serves the
// embedded pages and routes the page bridge's invoke and listen to the same
// shell the GTK front end uses.
//
// It binds 127.0.0.1 only. Pages are served from http://app.localhost:<port>
// under /w/<token>/, where the token was issued here for one window; the IPC
// endpoints live on http://ipc.localhost:<port>. Every request's Host must be
// one of these two names with the port (so a rebound DNS name cannot reach
// it); every IPC request must come from the page origin and carry a window
// token in the X-Shell-Token header. The calling window is the token's
// window, never anything the body says.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "executors.hpp"
#include "shell.hpp"

namespace desktop::bridge {

class PageBridge {
 public:
  // Binds 127.0.0.1:`port` (0: any free port), issues one token per window
  // label and starts serving. `shell` and `main_thread` must outlive the bridge.
  static std::expected<std::unique_ptr<PageBridge>, std::string> start(Shell& shell, MainExecutor& main_thread,
                                                                       const std::vector<std::string>& windows,
                                                                       std::uint16_t port = 0);
  // Stops accepting, ends the event streams and waits for every connection.
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  std::uint16_t port() const;
  std::string page_origin() const;  // http://app.localhost:<port>
  std::string ipc_origin() const;   // http://ipc.localhost:<port>
  // The window's token ("" for a label without one).
  std::string token(std::string_view window) const;
  // Where the window's page is served: <page origin>/w/<token>/<page>.
  std::string page_url(std::string_view window, std::string_view page) const;

  struct State;

 private:
  explicit PageBridge(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace desktop::bridge
