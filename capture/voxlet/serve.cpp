// "--serve": one model for many transcriptions.
//
// Building the recogniser's model is most of what a short transcription
// costs (about 85 MB of heap built from the model files), and a copy of its
// own in every process keeps several transcriptions from sharing memory. So
// the server passes the capability gate and builds the model once, then
// forks one process per requested file from that untouched recogniser: the
// children share the model's pages, and each hears exactly what a fresh
// "--transcribe" run would.
//
// The exchange, one JSON object a line:
//   standard input, one request a file:
//     {"audio": "/abs/file.wav", "out": "/abs/record.json", "utterance_offsets": [0, 48000]}
//     ("utterance_offsets" is optional, as "--utterance-offsets" is);
//   standard output, once the file's process has ended:
//     {"ok": true, "out": "/abs/record.json"}
// "out" then holds the file's "speech-engine-result/1" record, the same one
// "--transcribe" writes (a failure record when "ok" is false). At most
// `--workers` files are transcribed at once; further requests wait unread.
// The server ends when its input ends and every transcription has been
// answered: status 0, or 1 when a request was malformed (nothing after it is
// read) or the answers could not be written. A gate or model that fails
// before the first request ends it at once with status 1.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "fsx.hpp"
#include "json.hpp"
#include "voxlet.hpp"

namespace voxlet {

namespace {

using session_core::json::Json;

constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

struct Request {
  std::string audio;
  std::string out;
  std::optional<std::vector<std::uint64_t>> utterance_offsets;
};

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::optional<Request> parse_request(std::string_view line) {
  auto parsed = session_core::json::parse_strict(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Request request;
  for (const auto& [key, value] : parsed->items()) {
    if (key == "audio" && value.is_string()) {
      request.audio = value.get<std::string>();
    } else if (key == "out" && value.is_string()) {
      request.out = value.get<std::string>();
    } else if (key == "utterance_offsets" && value.is_array() && !value.empty()) {
      std::vector<std::uint64_t> offsets;
      for (const Json& offset : value) {
        if (!offset.is_number_unsigned()) return std::nullopt;
        const auto sample = offset.get<std::uint64_t>();
        if (offsets.empty() ? sample != 0 : sample <= offsets.back()) return std::nullopt;
        offsets.push_back(sample);
      }
      request.utterance_offsets = std::move(offsets);
    } else {
      return std::nullopt;
    }
  }
  if (!absolute(request.audio) || !absolute(request.out)) return std::nullopt;
  return request;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

struct Child {
  session_core::fsx::UniqueFd pidfd;
  std::string out;
};

}  // namespace

ProgramOutcome serve(const Arguments& args, SpeechEngine& engine, int in_fd, int out_fd) {
  const ProgramOutcome failed{1, "voxlet failed\n"};
  auto locale = transcription_locale(engine, args.locale);
  if (!locale) return failed;
  if (auto prepared = engine.prepare(*locale); !prepared) return failed;
  const std::string identity = engine.model_identity(*locale);
  const pid_t server = ::getpid();

  std::map<pid_t, Child> running;
  std::string pending;
  bool broken = false;  // a malformed request, or answers that cannot be written

  // Forks the transcription of one file; false when no process could be made.
  auto start = [&](const Request& request) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int status = 1;
      try {
        // A transcription ends with the server that forked it.
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != server) ::_exit(1);
        // The exchange is the server's alone: a caller reading the answers
        // sees their end when the server ends, not when its last child does.
        ::close(in_fd);
        ::close(out_fd);
        auto result = transcribe_ready(engine, request.audio, *locale, request.utterance_offsets, identity);
        if (result && write_record(request.out, to_json(*result))) {
          status = 0;
        } else {
          (void)write_record(request.out, to_json(failure_result(args.locale)));
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    session_core::fsx::UniqueFd pidfd(pidfd_open(pid));
    if (!pidfd) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    running.emplace(pid, Child{std::move(pidfd), request.out});
    return true;
  };

  // Takes every whole request line out of `pending`, as long as a worker is free.
  auto take_requests = [&]() {
    while (!broken && running.size() < args.workers) {
      const std::size_t end = pending.find('\n');
      if (end == std::string::npos) {
        if (pending.size() > kMaxRequestBytes) broken = true;
        return;
      }
      auto request = parse_request(std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
      if (!request || !start(*request)) broken = true;
    }
  };

  bool input_open = true;
  while (true) {
    take_requests();
    const bool want_input = input_open && !broken && running.size() < args.workers;
    // Lines already read still wait for a worker once the input has ended.
    const bool lines_wait = !broken && pending.find('\n') != std::string::npos;
    if (!want_input && running.empty() && !lines_wait) break;

    std::vector<pollfd> fds;
    std::vector<pid_t> pids;
    for (const auto& [pid, child] : running) {
      fds.push_back(pollfd{child.pidfd.get(), POLLIN, 0});
      pids.push_back(pid);
    }
    if (want_input) fds.push_back(pollfd{in_fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      broken = true;
      input_open = false;
      continue;
    }
    for (std::size_t i = 0; i < pids.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int status = 0;
      if (::waitpid(pids[i], &status, 0) != pids[i]) continue;
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      Json answer = Json::object();
      answer["ok"] = ok;
      answer["out"] = running.at(pids[i]).out;
      running.erase(pids[i]);
      auto line = session_core::json::write_compact(answer);
      if (!line || !session_core::fsx::write_all(out_fd, *line + "\n")) {
        // The caller is gone: what runs ends, nothing new starts.
        broken = true;
        input_open = false;
      }
    }
    if (want_input && fds.back().revents != 0) {
      char block[65536];
      const ssize_t got = ::read(in_fd, block, sizeof block);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        pending.append(block, static_cast<std::size_t>(got));
      } else {
        input_open = false;
        if (got < 0) broken = true;
        // A last request without its line break is still a request.
        if (!pending.empty() && pending.back() != '\n') pending += '\n';
      }
    }
  }
  return broken ? failed : ProgramOutcome{0, ""};
}

}  // namespace voxlet
