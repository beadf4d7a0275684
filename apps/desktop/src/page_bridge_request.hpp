// The page bridge's HTTP request reader, apart from the server so that it can
// be driven with any bytes (the fuzz target feeds it through a socket pair).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace desktop::bridge {

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Reads one request from the socket `fd` (headers, then a Content-Length
// body). Nothing on a malformed, oversized or timed-out request.
std::optional<Request> read_request(int fd);

}  // namespace desktop::bridge
