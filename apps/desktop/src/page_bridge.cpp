/*
 * Runs a blocking HTTP server on 127.0.0.1. start binds the socket, issues one UUID token per
 * window label and starts an acceptor thread, which spawns one named thread per connection. Each
 * connection thread reads one request, dispatches on the exact Host header to serve_page (assets
 * and a generated transport script under /w/<token>/) or serve_ipc (preflight, /invoke/<name>,
 * /events), answers with Connection: close and marks itself done so the acceptor can join it.
 * Invokes are posted to the main executor and wait on a promise; event streams queue lines from a
 * per-window listener. The token maps are filled before any thread starts and only read
 * afterwards; the destructor ends everything through the stopping flag, the wake pipe and socket
 * shutdown.
 */
#include "page_bridge.hpp"
#include "page_bridge_request.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "assets.hpp"
#include "context.hpp"
#include "fsx.hpp"
#include "thread.hpp"
#include "uuid.hpp"

namespace desktop::bridge {
namespace {

using session_core::fsx::UniqueFd;

// Once the buffer passes this size with no blank line the reader gives up; a header block ending
// beyond this offset is refused too.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// A Content-Length above 4 MiB is refused before any body byte is read.
constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
// Set as SO_RCVTIMEO on each accepted socket, so a silent client makes recv fail and read_request
// return nothing.
constexpr int kReadTimeoutSeconds = 10;

// Lower-cases ASCII through unsigned char so bytes above 127 never reach tolower as negative
// values; the length never changes, which serve_page relies on.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Strips only spaces and tabs at both ends; an all-blank header value becomes empty.
std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// send may write only part of the bytes, so it loops; MSG_NOSIGNAL turns a closed peer into a
// failed send instead of SIGPIPE, EINTR is retried, and any error or zero-byte write returns
// false.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Reads 4 KiB chunks until the first CRLFCRLF, parses the request line and headers from that head,
// then keeps reading until the Content-Length body is complete; bytes already read past the head
// start the body.
std::optional<Request> read_request(int fd) {
  std::string buffer;
  std::size_t header_end = std::string::npos;
  char chunk[4096];
  while (header_end == std::string::npos) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // The whole buffer is searched each time, so a terminator split across two recv calls is still
    // found.
    header_end = buffer.find("\r\n\r\n");
    if (header_end == std::string::npos && buffer.size() > kMaxHeaderBytes) return std::nullopt;
  }
  // The terminator can arrive in the chunk that pushes the buffer past the limit; this refuses a
  // head that is itself too long.
  if (header_end > kMaxHeaderBytes) return std::nullopt;
  Request request;
  std::string_view head(buffer.data(), header_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  // The method ends at the first space and the version begins after the last, so "GET /a b
  // HTTP/1.1" keeps the target "/a b"; a line with one space gives equal positions and is refused.
  const auto second_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || second_space == first_space) return std::nullopt;
  // rfind at position 0 is a prefix test: the version must begin with "HTTP/1.".
  if (request_line.substr(second_space + 1).rfind("HTTP/1.", 0) != 0) return std::nullopt;
  request.method = std::string(request_line.substr(0, first_space));
  request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = line.find(':');
    // Every header line needs a non-empty name before a colon; one bad line fails the whole
    // request.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string name = lower(std::string(line.substr(0, colon)));
    // A repeated Host, Origin or token header is ambiguous: refuse the request.
    if (request.headers.contains(name)) return std::nullopt;
    request.headers.emplace(name, trim(line.substr(colon + 1)));
  }
  // Any Transfer-Encoding is refused, so a body can only be framed by Content-Length.
  if (!request.header("transfer-encoding").empty()) return std::nullopt;
  std::size_t length = 0;
  if (const std::string text = request.header("content-length"); !text.empty()) {
    // Nine digits at most keeps stoul far from overflow, and the digit test rejects what stoul
    // would otherwise accept, such as "+5" or "0x10".
    if (text.size() > 9 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return std::nullopt;
    }
    length = std::stoul(text);
    if (length > kMaxBodyBytes) return std::nullopt;
  }
  // Whatever followed the blank line in the last chunk; it can already be longer than the declared
  // length.
  request.body = buffer.substr(header_end + 4);
  while (request.body.size() < length) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    request.body.append(chunk, static_cast<std::size_t>(n));
  }
  // Extra bytes past Content-Length fail the request rather than being dropped.
  if (request.body.size() != length) return std::nullopt;
  return request;
}

namespace {

std::string status_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

// Every response closes the connection; with_length is false only for the event stream, whose body
// ends when the socket closes.
std::string response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view body, bool with_length = true) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out.append(body);
  return out;
}

std::string plain(int status, std::string_view text) {
  return response(status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}}, text);
}

// Percent-decodes one path segment; nothing for a malformed escape or a "/".
std::optional<std::string> decode_segment(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two characters must follow the percent sign: for "%4" at the end, i + 2 equals the size and
    // the escape is refused.
    if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    // Decodes the two hex digits in base 16, e.g. "%2D" gives 0x2D; this skip plus the loop's ++i
    // passes all three characters.
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  // Checked after decoding, so an encoded "%2F" is refused just like a literal slash.
  if (out.find('/') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace

// Shared by all bridge threads; it lives on the heap so the acceptor's raw pointer stays valid
// after PageBridge takes ownership.
struct PageBridge::State {
  Shell& shell;
  MainExecutor& main;
  UniqueFd listener;
  UniqueFd wake_read;
  // The destructor writes one byte here so the acceptor's poll returns at once instead of waiting
  // out its timeout.
  UniqueFd wake_write;
  std::uint16_t port = 0;
  // Written only in start, before the acceptor exists, so connection threads read both maps
  // without a lock.
  std::map<std::string, std::string> token_to_window;
  std::map<std::string, std::string> window_to_token;
  // Set only by the destructor; the acceptor, the invoke wait and the stream loop each wake at
  // least every second to check it.
  std::atomic<bool> stopping{false};

  // The fd is owned here while the thread uses its raw number; the thread sets done as its last
  // step, so a join after seeing it does not block.
  struct Connection {
    UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex connections_mutex;
  // A list, so the reference each connection thread captures stays valid while other entries are
  // added or erased.
  std::list<Connection> connections;
  std::thread acceptor;

  State(Shell& s, MainExecutor& m) : shell(s), main(m) {}

  // Host values must match exactly, port included, so they are built from the bound port.
  std::string page_host() const { return "app.localhost:" + std::to_string(port); }
  std::string ipc_host() const { return "ipc.localhost:" + std::to_string(port); }
  std::string page_origin() const { return "http://" + page_host(); }
  std::string ipc_origin() const { return "http://" + ipc_host(); }

  void accept_loop();
  void serve(int fd);
  std::string serve_page(const Request& request);
  void serve_ipc(int fd, const Request& request);
  std::string invoke(const std::string& window, const std::string& name, const Request& request);
  void stream_events(int fd, const std::string& window);

  std::vector<std::pair<std::string, std::string>> cors() const {
    return {{"Access-Control-Allow-Origin", page_origin()}, {"Vary", "Origin"}, {"Cache-Control", "no-store"}};
  }
};

void PageBridge::State::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, 1000);
    // Checked right after poll, so the destructor's wake byte ends the loop before any reaping or
    // accepting; the byte is never read.
    if (stopping.load()) return;
    {
      // Reap connections that have finished.
      std::lock_guard lock(connections_mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->done.load()) {
          it->thread.join();
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A timeout, an error or a wake on the pipe alone leaves nothing to accept.
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval timeout{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Held until the thread field is assigned, so the reaper can never join an entry whose thread
    // is not set yet.
    std::lock_guard lock(connections_mutex);
    auto& connection = connections.emplace_back();
    connection.fd = UniqueFd(fd);
    connection.thread = session_core::thread::spawn_named("page-bridge", [this, fd, &connection] {
      serve(fd);
      ::shutdown(fd, SHUT_RDWR);
      connection.done.store(true);
    });
  }
}

// A request that cannot be parsed still gets a 400 on the same socket.
void PageBridge::State::serve(int fd) {
  const auto request = read_request(fd);
  if (!request) {
    send_all(fd, plain(400, "malformed request"));
    return;
  }
  const std::string host = request->header("host");
  if (host == page_host()) {
    send_all(fd, serve_page(*request));
  } else if (host == ipc_host()) {
    serve_ipc(fd, *request);
  } else {
    send_all(fd, plain(403, "unknown host"));
  }
}

// Serves GET or HEAD under /w/<token>/<path>: the token must be one issued in start, the path is
// looked up among the embedded assets, and HTML pages get the shell's scripts.
std::string PageBridge::State::serve_page(const Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return plain(405, "method not allowed");
  // /w/<token>/<path>
  std::string_view target = request.target;
  // Query and fragment are cut before matching, e.g. "/w/abc/index.html?x=1" looks up
  // "/index.html" for the token "abc".
  if (const auto query = target.find_first_of("?#"); query != std::string_view::npos) target = target.substr(0, query);
  if (target.rfind("/w/", 0) != 0) return plain(404, "not found");
  target.remove_prefix(3);
  const auto slash = target.find('/');
  if (slash == std::string_view::npos) return plain(404, "not found");
  const auto window = token_to_window.find(std::string(target.substr(0, slash)));
  // An unknown token is a 403, not a 404.
  if (window == token_to_window.end()) return plain(403, "unknown window");
  const std::string token(target.substr(0, slash));
  const std::string path(target.substr(slash));
  const auto base = cors();
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy", context::content_security_policy(ipc_origin())},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
  // Generated per request: it gives the page's bridge script the IPC origin and its own window
  // token.
  if (path == "/__shell__/transport.js") {
    headers.emplace_back("Content-Type", "text/javascript; charset=utf-8");
    const std::string script = "globalThis.__SHELL_TRANSPORT__ = {kind: \"http\", ipc: \"" + ipc_origin() +
                               "\", token: \"" + token + "\"};\n";
    return response(200, headers, request.method == "HEAD" ? "" : script);
  }
  const assets::Asset* asset = assets::find(path);
  if (asset == nullptr) return plain(404, "not found");
  headers.emplace_back("Content-Type", std::string(asset->mime));
  std::string body(asset->bytes);
  // Matched on the MIME prefix, so text/html with a charset parameter is injected too.
  if (asset->mime.rfind("text/html", 0) == 0) {
    // The shell's own scripts go first in <head>, before any page script.
    const std::string injected = "<script src=\"/w/" + token + "/__shell__/transport.js\"></script><script src=\"/w/" +
                                 token + std::string(assets::kBridgeScript) + "\"></script>";
    // The search runs on a lowered copy; lowering keeps the length, so the offset is valid in the
    // original. A page without a <head> tag is served unchanged.
    const auto head = lower(body).find("<head>");
    if (head != std::string::npos) body.insert(head + 6, injected);
  }
  // HEAD gets the same headers with an empty body, so its Content-Length is 0.
  return response(200, headers, request.method == "HEAD" ? "" : body);
}

// Checks run in order (origin, method, token, target), and each failure sends one plain response
// and returns.
void PageBridge::State::serve_ipc(int fd, const Request& request) {
  // Only the pages served here may call: the origin must be exactly ours.
  if (request.header("origin") != page_origin()) {
    send_all(fd, plain(403, "unknown origin"));
    return;
  }
  // Answered before the token check because a browser's preflight carries no custom headers such
  // as X-Shell-Token.
  if (request.method == "OPTIONS") {
    auto headers = cors();
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "content-type, x-shell-token");
    headers.emplace_back("Access-Control-Max-Age", "600");
    send_all(fd, response(204, headers, ""));
    return;
  }
  if (request.method != "POST") {
    send_all(fd, plain(405, "method not allowed"));
    return;
  }
  const auto window = token_to_window.find(request.header("x-shell-token"));
  if (window == token_to_window.end()) {
    send_all(fd, plain(403, "unknown window"));
    return;
  }
  std::string_view target = request.target;
  // IPC targets are compared whole, with no query stripping: "/invoke/x?y" names the command
  // "x?y".
  if (target == "/events") {
    stream_events(fd, window->second);
    return;
  }
  if (target.rfind("/invoke/", 0) != 0) {
    send_all(fd, plain(404, "not found"));
    return;
  }
  // 8 is the length of "/invoke/"; the rest must decode to a non-empty name.
  const auto name = decode_segment(target.substr(8));
  if (!name || name->empty()) {
    send_all(fd, plain(400, "malformed command name"));
    return;
  }
  auto headers = cors();
  headers.emplace_back("Content-Type", "application/json");
  send_all(fd, response(200, headers, invoke(window->second, *name, request)));
}

// Builds the call body, posts the call to the main executor and blocks this connection thread
// until the Responder sets the promise or the bridge stops.
std::string PageBridge::State::invoke(const std::string& window, const std::string& name, const Request& request) {
  Body body = Body::json(Json::object());
  const std::string type = lower(request.header("content-type"));
  // A JSON content type, parameters allowed, must parse strictly; any other type passes non-empty
  // bytes through unchanged, and no body means an empty object.
  if (type.rfind("application/json", 0) == 0) {
    if (!request.body.empty()) {
      auto parsed = session_core::json::parse_strict(request.body);
      if (!parsed) {
        // A parse error goes back as a 200 with ok false, the same envelope a command failure
        // uses.
        return session_core::json::write_compact(Json{{"ok", false}, {"error", parsed.error().message}})
            .value_or(R"({"ok":false,"error":"malformed body"})");
      }
      body = Body::json(std::move(*parsed));
    }
  } else if (!request.body.empty()) {
    body = Body::bytes(request.body);
  }
  // Shared so the Responder can still set the value after this function has returned on stop.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  Responder responder(
      [answer](std::string text) { answer->set_value(R"({"ok":true,"value":)" + text + "}"); },
      [answer](Json value) {
        answer->set_value(session_core::json::write_compact(Json{{"ok", false}, {"error", std::move(value)}})
                              .value_or(R"({"ok":false,"error":"The answer could not be written."})"));
      });
  auto call = std::make_shared<Call>(Call{name, std::move(body), window, std::move(responder)});
  main.post([this, call] { shell.invoke(std::move(*call), /*page_is_embedded=*/true); });
  // Polls every 200 ms, so a stopping bridge returns an error instead of waiting for an answer
  // that may never come.
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (stopping.load()) return R"({"ok":false,"error":"The shell is stopping."})";
  }
  return future.get();
}

// Checks that the window may listen, attaches a listener that queues one JSON line per event,
// sends the ready line, then writes queued lines until the page disconnects, a send fails or the
// bridge stops.
void PageBridge::State::stream_events(int fd, const std::string& window) {
  if (!context::call_allowed(context::kEventListen, window, true)) {
    // Readable by the page, which gives the refusal as the listen's error.
    auto headers = cors();
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    headers.emplace_back("Cache-Control", "no-store");
    send_all(fd, response(403, headers, context::not_allowed_text(context::kEventListen)));
    return;
  }
  std::mutex mutex;
  std::condition_variable wake;
  // Filled by the listener on whichever thread emits and drained here; both sides hold mutex.
  std::deque<std::string> lines;
  const auto generation = shell.app().events().attach_window(
      window, [&](std::uint64_t id, std::string_view event, const Json& payload) {
        auto line = session_core::json::write_compact(
            Json{{"id", id}, {"event", std::string(event)}, {"payload", payload}});
        // An event that cannot be written is dropped without ending the stream.
        if (!line) return;
        {
          std::lock_guard lock(mutex);
          lines.push_back(*line + "\n");
        }
        wake.notify_one();
      });
  // Ready only once delivery is attached: an event emitted after the page saw
  // "ready" must reach it.
  auto headers = cors();
  headers.emplace_back("Content-Type", "application/x-ndjson");
  if (!send_all(fd, response(200, headers, "{\"ready\":true}\n", /*with_length=*/false))) {
    shell.app().events().detach_window(window, generation);
    return;
  }
  for (;;) {
    std::string next;
    {
      std::unique_lock lock(mutex);
      // Waits at most 200 ms, so stopping and the disconnect probe are checked even when no events
      // come.
      wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return !lines.empty(); });
      if (!lines.empty()) {
        next = std::move(lines.front());
        lines.pop_front();
      }
    }
    if (stopping.load()) break;
    if (!next.empty()) {
      if (!send_all(fd, next)) break;
      continue;
    }
    // The page went away: its end of the connection is readable (EOF) or broken.
    pollfd probe{fd, POLLIN, 0};
    // A zero-timeout poll; readable, hung up or in error all end the stream, and the socket is
    // never read.
    if (::poll(&probe, 1, 0) > 0) break;
  }
  // Detaching before return matters: the listener captures this function's locals by reference.
  shell.app().events().detach_window(window, generation);
}

PageBridge::PageBridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Order matters: set stopping, wake and join the acceptor so no connection is added, shut down
// every socket so blocked reads and sends fail, then join every connection thread.
PageBridge::~PageBridge() {
  state_->stopping.store(true);
  const char byte = 1;
  (void)!::write(state_->wake_write.get(), &byte, 1);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::lock_guard lock(state_->connections_mutex);
  for (auto& connection : state_->connections) ::shutdown(connection.fd.get(), SHUT_RDWR);
  for (auto& connection : state_->connections) connection.thread.join();
}

// Binds, reads back the port, makes the wake pipe and the tokens, and only then starts the
// acceptor; a failed call returns its name with the errno text.
std::expected<std::unique_ptr<PageBridge>, std::string> PageBridge::start(Shell& shell, MainExecutor& main_thread,
                                                                          const std::vector<std::string>& windows,
                                                                          std::uint16_t port) {
  auto state = std::make_unique<State>(shell, main_thread);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  state->listener = UniqueFd(fd);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose; getsockname reads the real port back for the host names.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(std::string("bind 127.0.0.1: ") + std::strerror(errno));
  }
  if (::listen(fd, 64) != 0) return std::unexpected(std::string("listen: ") + std::strerror(errno));
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  state->port = ntohs(address.sin_port);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  state->wake_read = UniqueFd(pipe_fds[0]);
  state->wake_write = UniqueFd(pipe_fds[1]);
  for (const auto& window : windows) {
    // 122 random bits, never derived from anything a page could know.
    const std::string token = session_core::uuid::new_v4();
    // A label listed twice keeps its last token in window_to_token, while both tokens stay valid
    // in token_to_window.
    state->token_to_window[token] = window;
    state->window_to_token[window] = token;
  }
  // The acceptor gets a raw pointer; State keeps its address when ownership moves into PageBridge,
  // and the destructor joins the acceptor before State is freed.
  State* raw = state.get();
  state->acceptor = session_core::thread::spawn_named("page-bridge-accept", [raw] { raw->accept_loop(); });
  return std::unique_ptr<PageBridge>(new PageBridge(std::move(state)));
}

std::uint16_t PageBridge::port() const { return state_->port; }
std::string PageBridge::page_origin() const { return state_->page_origin(); }
std::string PageBridge::ipc_origin() const { return state_->ipc_origin(); }

// A label without a token gives the empty string, so page_url then builds an empty token segment
// such as "/w//index.html".
std::string PageBridge::token(std::string_view window) const {
  const auto it = state_->window_to_token.find(std::string(window));
  return it == state_->window_to_token.end() ? std::string() : it->second;
}

std::string PageBridge::page_url(std::string_view window, std::string_view page) const {
  return page_origin() + "/w/" + token(window) + "/" + std::string(page);
}

}  // namespace desktop::bridge
