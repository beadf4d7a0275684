// The loopback HTTPS server of the model download tests
// (https_loopback_server.py, named by MURLO_TEST_HTTPS_SERVER), started as a
// child and stopped at the end.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "spawn.hpp"

namespace https_loopback {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void spill(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The loopback server (https_loopback_server.py) serving `files`.
class HttpsServer {
 public:
  HttpsServer(const fs::path& dir, const fs::path& files) : dir_(dir) {
    fs::create_directories(dir_);
    auto pipe = session_core::spawn::make_pipe();
    EXPECT_TRUE(pipe);
    session_core::spawn::Command command;
    command.program = "/usr/bin/python3";
    command.args = {"-B", "-E", "-s", MURLO_TEST_HTTPS_SERVER, "--dir", dir_.string(), "--files", files.string()};
    command.fds = {{1, pipe->write.get()}};
    auto child = session_core::spawn::start(command);
    EXPECT_TRUE(child);
    child_ = std::move(*child);
    pipe->write.reset();
    // The port line arrives once the certificates exist and the socket listens.
    std::string line;
    char c = 0;
    while (::read(pipe->read.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    EXPECT_EQ(line.rfind("port ", 0), 0u) << line;
    if (line.size() > 5) port_ = std::stoi(line.substr(5));
  }
  ~HttpsServer() {
    ::kill(child_.pid(), SIGTERM);
    (void)child_.wait();
  }

  // The address of a path kind ("files", "hold", ...), without a final slash.
  std::string base(std::string_view kind) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(kind);
  }
  std::string url(std::string_view kind, std::string_view name) const { return base(kind) + "/" + std::string(name); }
  // The authority that signed the server's certificate.
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  // The request lines the server has seen.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir_ / "requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void forget_requests() const { spill(dir_ / "requests.log", ""); }
  // Lets every held transfer (path "hold") send the rest of its file.
  void release() const { spill(dir_ / "release", ""); }

 private:
  fs::path dir_;
  session_core::spawn::Child child_;
  int port_ = 0;
};

}  // namespace https_loopback
