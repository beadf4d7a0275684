/*
 * Tests a loopback HTTP server that serves each window's pages and routes its IPC calls, driving
 * it with raw HTTP/1.1 requests written by hand over fresh sockets. Each test starts a bridge for
 * three windows against a shell harness, and every window gets a token that gates both its page
 * paths and its invoke calls. Pages are served only under the app host name with the bridge's
 * port. IPC calls go to the ipc host and need the page origin and the window's token. The event
 * stream is one long POST response that the last test reads piece by piece.
 */
#include "page_bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "context.hpp"
#include "shell_harness.hpp"

namespace desktop::bridge {
namespace {

// A parsed response. Status 0 means the connect failed, the data did not begin with "HTTP/1.1 ",
// or no blank line ended the head.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request over a fresh loopback connection, read until the server closes it.
Reply http(std::uint16_t port, const std::string& raw) {
  // The reply is read until end of stream, so this only returns once the server closes the
  // connection after its response.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string data;
  char chunk[4096];
  // Appends chunks until recv reports the peer closed (0) or an error (negative).
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) data.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  Reply reply;
  const auto head_end = data.find("\r\n\r\n");
  // rfind with position 0 acts as a prefix test.
  if (data.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
  // "HTTP/1.1 " is 9 characters, so for "HTTP/1.1 200 OK" the three characters at offset 9 give
  // "200".
  reply.status = std::stoi(data.substr(9, 3));
  // Skips the status line; header parsing starts on the line after it.
  std::size_t pos = data.find("\r\n") + 2;
  while (pos < head_end) {
    const auto end = data.find("\r\n", pos);
    const std::string line = data.substr(pos, end - pos);
    const auto colon = line.find(':');
    // Header names are lower-cased so lookups such as "content-type" match whatever case the
    // server sends.
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The value starts two characters past the colon, assuming one space after it. A repeated
    // header keeps only its last value in the map.
    reply.headers[name] = line.substr(colon + 2);
    pos = end + 2;
  }
  // Everything after the blank line is the body; no Content-Length is consulted because the
  // connection close marks its end.
  reply.body = data.substr(head_end + 4);
  return reply;
}

class PageBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three windows. The tests below show only "main" passing the ACL for app_snapshot, while
    // "settings" and "scratch" are refused.
    auto started = PageBridge::start(harness.shell, harness.main, {"main", "settings", "scratch"});
    // An ASSERT in SetUp ends the test before any body runs, so bridge is never used unset.
    ASSERT_TRUE(started) << started.error();
    bridge = std::move(*started);
  }

  // Both hosts carry the port; the host test shows the bare name or another port is refused.
  std::string page_host() const { return "app.localhost:" + std::to_string(bridge->port()); }
  std::string ipc_host() const { return "ipc.localhost:" + std::to_string(bridge->port()); }

  Reply get(const std::string& target, const std::string& host) {
    return http(bridge->port(), "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }

  // Origin and token headers are left out when empty, which lets tests send requests missing
  // either one; Content-Length always matches the body.
  Reply post(const std::string& target, const std::string& body, const std::string& token,
             const std::string& origin, const std::string& host, const std::string& type = "application/json") {
    std::string raw = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    if (!origin.empty()) raw += "Origin: " + origin + "\r\n";
    if (!token.empty()) raw += "X-Shell-Token: " + token + "\r\n";
    raw += "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return http(bridge->port(), raw);
  }

  // The well-formed call: the window's own token, the page origin and the ipc host.
  Reply invoke(const std::string& name, const std::string& body, const std::string& window) {
    return post("/invoke/" + name, body, bridge->token(window), bridge->page_origin(), ipc_host());
  }

  testing::ShellHarness harness;
  std::unique_ptr<PageBridge> bridge;
};

TEST_F(PageBridgeTest, ListensOnLoopbackOnly) {
  EXPECT_NE(bridge->port(), 0);
  EXPECT_EQ(bridge->page_origin(), "http://app.localhost:" + std::to_string(bridge->port()));
  EXPECT_EQ(bridge->ipc_origin(), "http://ipc.localhost:" + std::to_string(bridge->port()));
  // Every window has its own unguessable token.
  EXPECT_EQ(bridge->token("main").size(), 36u);
  EXPECT_NE(bridge->token("main"), bridge->token("settings"));
  EXPECT_EQ(bridge->token("nobody"), "");
}

// The served page has the transport script injected first, then the shell's bridge.js, then the
// page's own main.js, each path under the window's token prefix.
TEST_F(PageBridgeTest, ServesEmbeddedPagesWithThePolicyAndTheShellScriptsFirst) {
  const std::string token = bridge->token("main");
  const Reply page = get("/w/" + token + "/index.html", page_host());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.headers.at("content-security-policy"), context::content_security_policy(bridge->ipc_origin()));
  const auto injected = page.body.find("<script src=\"/w/" + token + "/__shell__/transport.js\"></script>");
  const auto bridge_script = page.body.find("<script src=\"/w/" + token + "/shell/bridge.js\"></script>");
  const auto page_script = page.body.find("src=\"main.js\"");
  ASSERT_NE(injected, std::string::npos);
  EXPECT_LT(injected, bridge_script);
  EXPECT_LT(bridge_script, page_script);

  const Reply transport = get("/w/" + token + "/__shell__/transport.js", page_host());
  EXPECT_EQ(transport.status, 200);
  // The transport script carries the window's token and the IPC origin.
  EXPECT_NE(transport.body.find(token), std::string::npos);
  EXPECT_NE(transport.body.find(bridge->ipc_origin()), std::string::npos);

  EXPECT_EQ(get("/w/" + token + "/missing.js", page_host()).status, 404);
  // A "../" path does not reach a file outside the token prefix (404), an unknown token is 403,
  // and a path outside /w/ is 404.
  EXPECT_EQ(get("/w/" + token + "/../index.html", page_host()).status, 404);
  EXPECT_EQ(get("/w/not-a-token/index.html", page_host()).status, 403);
  EXPECT_EQ(get("/index.html", page_host()).status, 404);
}

// The Host must name the bridge exactly, with its port. The raw loopback address, a foreign name,
// a missing port or a wrong port all give 403, as does no Host at all.
TEST_F(PageBridgeTest, RefusesHostsOtherThanItsOwnNames) {
  const std::string target = "/w/" + bridge->token("main") + "/index.html";
  for (const std::string& host : {std::string("127.0.0.1:") + std::to_string(bridge->port()), std::string("evil.example"),
                                 std::string("app.localhost"), std::string("app.localhost:1")}) {
    EXPECT_EQ(get(target, host).status, 403) << host;
  }
  EXPECT_EQ(http(bridge->port(), "GET " + target + " HTTP/1.1\r\n\r\n").status, 403) << "no Host";
}

// The ACL is decided per window. The reply is a JSON envelope with "ok" and "value" or "error",
// and CORS echoes the page origin.
TEST_F(PageBridgeTest, InvokeResolvesFromMainAndIsRefusedFromSettings) {
  const Reply main = invoke("app_snapshot", "{}", "main");
  ASSERT_EQ(main.status, 200);
  EXPECT_EQ(main.headers.at("access-control-allow-origin"), bridge->page_origin());
  EXPECT_EQ(main.body.rfind(R"({"ok":true,"value":{"startup":"shell-rendered","admission":"internal-alpha",)", 0), 0u)
      << main.body;

  const Reply settings = invoke("app_snapshot", "{}", "settings");
  EXPECT_EQ(settings.body, R"({"ok":false,"error":"Command app_snapshot not allowed by ACL"})");
  EXPECT_EQ(invoke("app_snapshot", "{}", "scratch").body,
            R"({"ok":false,"error":"Command app_snapshot not allowed by ACL"})");

  // The window is the token's; a window named in the body changes nothing.
  EXPECT_EQ(invoke("app_snapshot", R"({"window":"main","label":"main"})", "settings").body,
            R"({"ok":false,"error":"Command app_snapshot not allowed by ACL"})");

  // Argument checks answer inside the envelope, naming the missing key.
  EXPECT_EQ(invoke("start_meeting", "{}", "main").body,
            R"({"ok":false,"error":"invalid args `retentionDays` for command `start_meeting`: command start_meeting missing required key retentionDays"})");
  // A retired command answers with its fixed sentence even from the settings window.
  EXPECT_EQ(invoke("note_model_settings", "{}", "settings").body,
            R"({"ok":false,"error":"Automatic note generation is no longer available."})");
}

// Each line breaks one requirement: Origin missing, foreign, "null" or the ipc origin; token
// missing or forged; wrong host. The page host gives 405, not 403.
TEST_F(PageBridgeTest, RefusesCallsWithoutTheOriginOrAWindowToken) {
  const std::string token = bridge->token("main");
  EXPECT_EQ(post("/invoke/app_snapshot", "{}", token, "", ipc_host()).status, 403) << "no Origin";
  EXPECT_EQ(post("/invoke/app_snapshot", "{}", token, "http://evil.example", ipc_host()).status, 403);
  EXPECT_EQ(post("/invoke/app_snapshot", "{}", token, "null", ipc_host()).status, 403);
  EXPECT_EQ(post("/invoke/app_snapshot", "{}", token, bridge->ipc_origin(), ipc_host()).status, 403);
  EXPECT_EQ(post("/invoke/app_snapshot", "{}", "", bridge->page_origin(), ipc_host()).status, 403) << "no token";
  EXPECT_EQ(post("/invoke/app_snapshot", "{}", "forged", bridge->page_origin(), ipc_host()).status, 403);
  EXPECT_EQ(post("/invoke/app_snapshot", "{}", token, bridge->page_origin(), page_host()).status, 405)
      << "IPC is not served on the page host";
  EXPECT_EQ(post("/invoke/app_snapshot", "{}", token, bridge->page_origin(), "localhost").status, 403);
}

// The preflight succeeds (204) only for the page origin and allows the two request headers post
// sends.
TEST_F(PageBridgeTest, AnswersThePreflightForItsPageOriginOnly) {
  const std::string preflight = "OPTIONS /invoke/app_snapshot HTTP/1.1\r\nHost: " + ipc_host() +
                                "\r\nAccess-Control-Request-Method: POST\r\n";
  const Reply ours = http(bridge->port(), preflight + "Origin: " + bridge->page_origin() + "\r\n\r\n");
  EXPECT_EQ(ours.status, 204);
  EXPECT_EQ(ours.headers.at("access-control-allow-origin"), bridge->page_origin());
  EXPECT_EQ(ours.headers.at("access-control-allow-headers"), "content-type, x-shell-token");
  EXPECT_EQ(http(bridge->port(), preflight + "Origin: http://evil.example\r\n\r\n").status, 403);
}

// Duplicate JSON keys are refused in the envelope. A binary body is reported as a bytes payload,
// and a bad request line, chunked encoding or a repeated Host give 400.
TEST_F(PageBridgeTest, MalformedBodiesAndRequestsAreRefused) {
  EXPECT_EQ(invoke("app_snapshot", "{\"a\":1,\"a\":2}", "main").body.rfind(R"({"ok":false,"error":)", 0), 0u);
  const Reply bytes = post("/invoke/start_meeting", "\x01\x02", bridge->token("main"), bridge->page_origin(),
                           ipc_host(), "application/octet-stream");
  EXPECT_NE(bytes.body.find("but the IPC call used a bytes payload"), std::string::npos) << bytes.body;
  EXPECT_EQ(http(bridge->port(), "NONSENSE\r\n\r\n").status, 400);
  EXPECT_EQ(http(bridge->port(), "POST /invoke/x HTTP/1.1\r\nHost: " + ipc_host() +
                                     "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
                .status,
            400);
  EXPECT_EQ(http(bridge->port(), "GET / HTTP/1.1\r\nHost: a\r\nHost: " + page_host() + "\r\n\r\n").status, 400)
      << "a repeated Host is ambiguous";
}

TEST_F(PageBridgeTest, EventStreamIsForTheMainWindowAndDeliversItsSubscriptions) {
  // Only the main window may open the event stream.
  EXPECT_EQ(post("/events", "", bridge->token("settings"), bridge->page_origin(), ipc_host()).status, 403);

  // Subscribing returns the listen id 1, which later tags delivered events.
  const Reply listened = invoke("plugin:event|listen", R"({"event":"menu:new-recording"})", "main");
  ASSERT_EQ(listened.body, R"({"ok":true,"value":1})");

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(bridge->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string raw = "POST /events HTTP/1.1\r\nHost: " + ipc_host() + "\r\nOrigin: " + bridge->page_origin() +
                          "\r\nX-Shell-Token: " + bridge->token("main") + "\r\nContent-Length: 0\r\n\r\n";
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string data;
  char chunk[1024];
  // Accumulates into data until the needle appears, returning false if the server closes or errors
  // first. There is no timeout, so a missing needle blocks the test.
  const auto read_until = [&](const std::string& needle) {
    while (data.find(needle) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  // Events are emitted only after the stream reports ready, so they fire once the stream exists.
  ASSERT_TRUE(read_until("{\"ready\":true}\n"));
  harness.events.emit("menu:stop", nullptr);  // not subscribed: not delivered
  harness.events.emit("menu:new-recording", Json{{"n", 1}});
  // Waits for the start of the event line and then its closing "}}\n" so the whole line is in data
  // before it is searched.
  ASSERT_TRUE(read_until("\n{\"id\":1,"));
  ASSERT_TRUE(read_until("}}\n"));
  EXPECT_NE(data.find(R"({"id":1,"event":"menu:new-recording","payload":{"n":1}})"), std::string::npos) << data;
  EXPECT_EQ(data.find("menu:stop"), std::string::npos);
  ::close(fd);
}

}  // namespace
}  // namespace desktop::bridge
