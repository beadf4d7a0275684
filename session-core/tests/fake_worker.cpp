// A stand-in transcription worker for the supervision tests. Its behaviour is
// chosen by its arguments:
//   --ready=normal|never|exit|unsolicited   what happens before any command
//   --ops=resident|LIST                     announced operations (comma list)
//   --ready-size=N                          pad the ready line to N bytes with its LF
//   --stderr-bytes=N                        write N bytes to standard error ...
//   --stderr-on=start|usr1|request          ... after ready, on SIGUSR1 or on a command
//   --ignore-term                           ignore SIGTERM
//   --close-stdout                          close standard output after ready, stay alive
//   --stay                                  keep running after standard input ends
//   --escapee                               fork a process that leaves the group and
//                                           keeps standard output and error open
//   --on-request=answer|silent|exit|result-exit|no-read
//   --progress=N --progress-interval-ms=M   progress events before each result (only
//                                           for operations that take progress)
//   --progress-state=recording|transcribing|finishing
//   --delay-ms=N                            wait before answering
//   --result=ok|fail                        the result's shape
//   --upper-ids                             echo request ids in upper case
//   --log=PATH                              append every command line read
//   --report=PATH                           write the liveness descriptor facts, then
//                                           "stdin-eof" and "liveness-eof" as seen
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "json.hpp"
#include "uuid.hpp"

// Under the sanitizer build a leak check at exit can outlast a stop's grace; a
// SIGKILL in the middle of it would orphan the checker's helper process, which
// stays in the group as a zombie where init does not reap orphans.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

// Set by the SIGUSR1 handler and cleared by the command loop after it writes the requested
// standard error bytes; sig_atomic_t keeps the handler's store whole.
volatile sig_atomic_t usr1_seen = 0;
void on_usr1(int) { usr1_seen = 1; }

// Behaviour switches parsed from the arguments. The defaults announce the resident operation list,
// answer every command with an ok result and write nothing to standard error.
struct Options {
  std::string ready = "normal";
  std::string ops = "resident";
  std::size_t ready_size = 0;
  std::size_t stderr_bytes = 0;
  std::string stderr_on = "start";
  bool ignore_term = false;
  bool close_stdout = false;
  bool escapee = false;
  bool stay = false;
  std::string on_request = "answer";
  int progress = 0;
  int progress_interval_ms = 0;
  std::string progress_state;
  int delay_ms = 0;
  std::string result = "ok";
  bool upper_ids = false;
  std::string log;
  std::string report;
};

// Loops until every byte is written, retrying on EINTR. Any other failure or a zero-length write
// ends the process at once with status 9, so a closed or broken output shows as that exit code,
// not as a hang.
void write_fd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(9);
    done += static_cast<std::size_t>(n);
  }
}

// An empty path means the option was not given, so nothing is written, and an open failure is
// ignored too. Each call opens in append mode and syncs before closing, so a test reading the file
// sees every line written so far, in order.
void append_file(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_fd(fd, text);
  ::fsync(fd);
  ::close(fd);
}

// Empty pieces are dropped: "a,,b," yields {"a","b"} and an empty text yields nothing. The
// condition start <= size lets the piece after the last comma be taken.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Builds the single-line worker.ready event. With --ready-size the line is first written to
// measure it, then the build field, which starts empty, is filled with 'b' to make up the
// difference. For example, a natural 300-byte line with 1000 asked gets 700 'b's and comes out
// exactly 1000 bytes with its LF. A size at or below the natural length leaves the line as it is.
std::string ready_line(const Options& o) {
  session_core::json::Json ops = session_core::json::Json::array();
  if (o.ops == "resident") {
    for (const char* op : {"profile.inspect", "profile.choices", "profile.build", "profile.discard",
                           "capture.finalize", "capture.inspect", "sitting.derive",
                           "transcript.create", "transcript.retry", "transcript.restore",
                           "note.create", "note.inspect", "speaker.suggest", "corpus.embed"}) {
      ops.push_back(op);
    }
  } else {
    for (const auto& op : split(o.ops)) ops.push_back(op);
  }
  session_core::json::Json ready = {
      {"schema", "worker-event/2"},
      {"event", "worker.ready"},
      {"protocol", 2},
      {"admission", "internal-alpha"},
      {"build", ""},
      {"runtime", {{"kind", "bundled"}, {"digest", "d"}}},
      {"tap", {{"build", "t"}, {"available", true}}},
      {"models", session_core::json::Json::array()},
      {"operations", ops},
  };
  std::string line = *session_core::json::write_compact(ready) + "\n";
  if (o.ready_size > line.size()) {
    ready["build"] = std::string(o.ready_size - line.size(), 'b');
    line = *session_core::json::write_compact(ready) + "\n";
  }
  return line;
}

// ok is true only for --result=ok, and then the result carries a transcript digest. Any other
// value gives the failure shape with a recoverable transcription_failed code.
std::string result_line(const std::string& request_id, const Options& o) {
  session_core::json::Json result = {
      {"schema", "worker-result/2"}, {"request_id", request_id}, {"ok", o.result == "ok"}};
  if (o.result != "ok") {
    result["code"] = "transcription_failed";
    result["recoverable"] = true;
  } else {
    result["artifact_digests"] = {{"transcript.json", "abc"}};
  }
  return *session_core::json::write_compact(result) + "\n";
}

// The progress state used when --progress-state is not given.
std::string default_state(const std::string& operation) {
  if (operation == "capture.start") return "recording";
  if (operation == "note.create") return "finishing";
  return "transcribing";
}

void sleep_ms(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// pause returns whenever a handled signal arrives, so it is looped to keep the process alive until
// it is killed.
[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

// Handles one command line. It is logged before parsing, so even a malformed line reaches --log,
// and a line that is not a JSON object ends the process with status 4. Then come, in order:
// request-time standard error bytes, the exit and silent choices, the delay, progress events, and
// the result.
void answer(const std::string& line, const Options& o) {
  append_file(o.log, line + "\n");
  auto command = session_core::json::parse_strict(line);
  if (!command || !command->is_object()) std::_Exit(4);
  std::string request_id = command->value("request_id", "");
  std::string operation = command->value("operation", "");
  if (o.upper_ids) {
    std::transform(request_id.begin(), request_id.end(), request_id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  // Fixed meeting id put in progress events when the command's arguments carry no string
  // meeting_id.
  std::string meeting_id = "6f1c5a8e-2b7d-4c3a-9e1f-0a2b3c4d5e6f";
  const auto& args = (*command)["arguments"];
  if (args.is_object() && args.contains("meeting_id") && args["meeting_id"].is_string()) {
    meeting_id = args["meeting_id"].get<std::string>();
  }

  if (o.stderr_bytes > 0 && o.stderr_on == "request") write_fd(2, std::string(o.stderr_bytes, 'e'));
  // exit ends with status 3 without answering; silent reads and logs the command but sends
  // nothing, leaving the request open.
  if (o.on_request == "exit") std::_Exit(3);
  if (o.on_request == "silent") return;
  sleep_ms(o.delay_ms);
  std::string state = o.progress_state.empty() ? default_state(operation) : o.progress_state;
  const bool takes_progress = operation == "capture.start" || operation == "transcript.create" ||
                              operation == "transcript.retry" || operation == "note.create";
  // The progress count is ignored for other operations, so --progress=3 on profile.inspect sends
  // only the result.
  for (int i = 0; takes_progress && i < o.progress; ++i) {
    session_core::json::Json progress = {{"schema", "worker-event/2"}, {"request_id", request_id},
                                         {"event", "capture.state"},   {"state", state},
                                         {"meeting_id", meeting_id}};
    write_fd(1, *session_core::json::write_compact(progress) + "\n");
    sleep_ms(o.progress_interval_ms);
  }
  // The result carries the request id after any upper-casing, the same id the progress events
  // used.
  write_fd(1, result_line(request_id, o));
  // result-exit ends with status 0 right after the result line is fully written.
  if (o.on_request == "result-exit") std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Matches only "name=value" with a nonempty value. The '=' check keeps "--progress" from
    // taking "--progress-state=..." or "--progress-interval-ms=...", and a bare "--ready" or
    // "--ready=" falls through to the unknown-argument error.
    auto value = [&arg](const char* name) -> const char* {
      std::size_t n = std::strlen(name);
      if (arg.compare(0, n, name) == 0 && arg.size() > n && arg[n] == '=') return arg.c_str() + n + 1;
      return nullptr;
    };
    // Numbers are taken without checks: strtoul and atoi give 0 for text that is not a number.
    if (auto v = value("--ready")) o.ready = v;
    else if (auto v = value("--ops")) o.ops = v;
    else if (auto v = value("--ready-size")) o.ready_size = std::strtoul(v, nullptr, 10);
    else if (auto v = value("--stderr-bytes")) o.stderr_bytes = std::strtoul(v, nullptr, 10);
    else if (auto v = value("--stderr-on")) o.stderr_on = v;
    else if (arg == "--ignore-term") o.ignore_term = true;
    else if (arg == "--close-stdout") o.close_stdout = true;
    else if (arg == "--escapee") o.escapee = true;
    else if (arg == "--stay") o.stay = true;
    else if (auto v = value("--on-request")) o.on_request = v;
    else if (auto v = value("--progress")) o.progress = std::atoi(v);
    else if (auto v = value("--progress-interval-ms")) o.progress_interval_ms = std::atoi(v);
    else if (auto v = value("--progress-state")) o.progress_state = v;
    else if (auto v = value("--delay-ms")) o.delay_ms = std::atoi(v);
    else if (auto v = value("--result")) o.result = v;
    else if (arg == "--upper-ids") o.upper_ids = true;
    else if (auto v = value("--log")) o.log = v;
    else if (auto v = value("--report")) o.report = v;
    else {
      // An unknown or valueless argument exits with status 2 before anything reaches standard
      // output.
      std::fprintf(stderr, "fake_worker: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  // The ignored disposition also carries into the child forked for --escapee.
  if (o.ignore_term) signal(SIGTERM, SIG_IGN);
  {
    struct sigaction action {};
    action.sa_handler = on_usr1;  // no SA_RESTART: a blocked read returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
  }
  // SIGUSR1 is let in only inside ppoll below, so it is never missed.
  sigset_t usr1_blocked, waiting_mask;
  sigemptyset(&usr1_blocked);
  sigaddset(&usr1_blocked, SIGUSR1);
  // Blocks SIGUSR1 and saves the previous mask. waiting_mask becomes that mask minus SIGUSR1, and
  // ppoll installs it only while waiting, so a signal sent while a command is being answered stays
  // pending and interrupts the next wait.
  sigprocmask(SIG_BLOCK, &usr1_blocked, &waiting_mask);
  sigdelset(&waiting_mask, SIGUSR1);

  std::thread liveness_watch;
  if (!o.report.empty()) {
    // inherited is 1 only when the named descriptor is open and not marked close-on-exec. An unset
    // variable reports an empty liveness_fd and inherited=0.
    const char* text = std::getenv("TSY_PARENT_LIVENESS_FD");
    int fd = text ? std::atoi(text) : -1;
    int flags = fd >= 0 ? fcntl(fd, F_GETFD) : -1;
    bool inherited = flags >= 0 && !(flags & FD_CLOEXEC);
    append_file(o.report, "liveness_fd=" + std::string(text ? text : "") +
                              "\ninherited=" + (inherited ? "1" : "0") +
                              "\npid=" + std::to_string(getpid()) +
                              "\npgid=" + std::to_string(getpgid(0)) +
                              "\nsigpipe_default=" +
                              [] {
                                // Reads the SIGPIPE disposition without changing it. Under the
                                // default action, a write to a closed pipe ends the process by
                                // signal before write_fd ever sees the error.
                                struct sigaction old {};
                                sigaction(SIGPIPE, nullptr, &old);
                                return std::string(old.sa_handler == SIG_DFL ? "1" : "0");
                              }() +
                              "\n");
    if (inherited) {
      // Reads until read returns 0 and only then appends liveness-eof; a read error other than
      // EINTR ends the thread without writing it.
      liveness_watch = std::thread([fd, path = o.report] {
        char byte;
        for (;;) {
          ssize_t n = ::read(fd, &byte, 1);
          if (n == 0) break;
          if (n < 0 && errno != EINTR) return;
        }
        append_file(path, "liveness-eof\n");
      });
    }
  }

  // exit ends with status 0 before any output, and never writes nothing and waits to be killed.
  // unsolicited appends a result for a fresh random request id that no command asked for, sent in
  // the same write as the ready line.
  if (o.ready == "exit") return 0;
  if (o.ready == "never") sleep_forever();
  std::string ready = ready_line(o);
  if (o.ready == "unsolicited") {
    ready += result_line(session_core::uuid::new_v4(), o);
  }
  write_fd(1, ready);

  // The child leaves the process group with setsid and closes its copy of the liveness descriptor,
  // but keeps the inherited standard output and error. It then lives about sixty seconds (600
  // sleeps of 100 ms), and the parent goes on without waiting for it.
  if (o.escapee) {
    pid_t child = fork();
    if (child == 0) {
      setsid();
      if (const char* text = std::getenv("TSY_PARENT_LIVENESS_FD")) ::close(std::atoi(text));
      // Reported only once it has left the group, so a stop cannot reach it.
      append_file(o.report, "escapee=" + std::to_string(getpid()) + "\n");
      for (int i = 0; i < 600; ++i) sleep_ms(100);
      std::_Exit(0);
    }
    (void)child;
  }
  // With stderr-on=start the bytes are written once, right after the ready line.
  if (o.stderr_bytes > 0 && o.stderr_on == "start") write_fd(2, std::string(o.stderr_bytes, 'e'));
  // With descriptor 1 closed, the first answer's write fails and the process exits with status 9.
  if (o.close_stdout) ::close(1);
  // no-read never touches standard input, so commands stay unread in the pipe.
  if (o.on_request == "no-read") sleep_forever();

  std::string pending;
  char buffer[4096];
  for (;;) {
    pollfd in{0, POLLIN, 0};
    // The null timeout waits without limit; SIGUSR1 can be delivered only during this call, which
    // then returns -1.
    int ready_count = ppoll(&in, 1, nullptr, &waiting_mask);
    // Checked whether or not input is ready, so a SIGUSR1 wakeup writes its bytes and then loops
    // back to wait.
    if (usr1_seen && o.stderr_on == "usr1") {
      usr1_seen = 0;
      write_fd(2, std::string(o.stderr_bytes, 'e'));
    }
    if (ready_count < 0) continue;
    // A result of 0 means end of input; it and any failure other than EINTR leave the loop.
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Input is split on LF. A partial line stays in pending until the rest arrives and is dropped
    // if input ends first, and an empty line reaches answer and ends the process with status 4.
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      answer(line, o);
    }
  }
  // After end of input: stdin-eof is reported, and --stay keeps the process alive. Otherwise main
  // waits for the liveness watcher to see its end of file before returning 0.
  append_file(o.report, "stdin-eof\n");
  if (o.stay) sleep_forever();
  if (liveness_watch.joinable()) liveness_watch.join();
  return 0;
}
