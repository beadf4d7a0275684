// The capture helper with scripted sources, for driving the real program loop
// over real pipes in tests. The scripts come from TAPWELL_SCRIPT_MIC and
// TAPWELL_SCRIPT_SYSTEM; TAPWELL_SCRIPT_STALL_GRACE shortens the stall grace.
//
// TAPWELL_SCRIPT_EVENTS changes what the application hears: the helper then
// writes its events into a pipe of this process, and a filter thread passes
// them on to the real event descriptor, line by line, except where a rule
// says otherwise. Rules, one per line, "<action> <event> [argument]":
//   drop EVENT           the event is never sent
//   hold EVENT PATH      when the event comes, PATH.held is created; the event
//                        is sent once PATH.release exists, then PATH.sent is
//                        created. Events behind it wait with it. A hold that
//                        is never released withholds the event.
//   replace EVENT LINE   LINE (the rest of the rule, verbatim) is sent instead
//   end EVENT            the event stream ends instead (nothing more is sent)
// Each rule acts once, on the first event of its name it meets; two rules for
// one event act on two successive events. Test builds only.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "TapwellCLI/tapwell_run.hpp"
#include "scripted_source.hpp"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

struct EventRule {
  std::string action;
  std::string event;
  std::string argument;
  bool used = false;
};

std::vector<EventRule> parse_rules(const std::string& text) {
  std::vector<EventRule> rules;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const std::size_t second = line.find(' ', first + 1);
    EventRule rule;
    rule.action = line.substr(0, first);
    rule.event = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    if (second != std::string::npos) rule.argument = line.substr(second + 1);
    rules.push_back(std::move(rule));
  }
  return rules;
}

// The value of "event" in one compact event line; empty when there is none.
std::string event_name(const std::string& line) {
  const std::string key = "\"event\":";
  std::size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at = line.find('"', at + key.size());
  if (at == std::string::npos) return {};
  const std::size_t close = line.find('"', at + 1);
  if (close == std::string::npos) return {};
  return line.substr(at + 1, close - at - 1);
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

void touch(const std::string& path, const std::string& content = {}) { std::ofstream(path) << content; }

// Passes the helper's events from `from` to `to` under the rules, until the
// helper's end of the pipe closes.
class EventFilter {
 public:
  EventFilter(std::vector<EventRule> rules, int from, int to) : rules_(std::move(rules)), from_(from), to_(to) {
    thread_ = std::thread([this] { run(); });
  }

  // The helper is done: a hold still waiting gives up (its event is never
  // sent), and everything already written is passed on before this returns.
  void finish() {
    helper_done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::string pending;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        pass(pending.substr(0, newline + 1));
        pending.erase(0, newline + 1);
      }
    }
    ::close(from_);
    if (to_ >= 0) ::close(to_);
  }

  void pass(const std::string& line) {
    if (to_ < 0) return;
    const std::string name = event_name(line);
    EventRule* rule = nullptr;
    for (auto& candidate : rules_) {
      if (!candidate.used && candidate.event == name) {
        rule = &candidate;
        break;
      }
    }
    if (rule == nullptr) {
      (void)write_all(to_, line);
      return;
    }
    rule->used = true;
    if (rule->action == "drop") return;
    if (rule->action == "replace") {
      (void)write_all(to_, rule->argument + "\n");
      return;
    }
    if (rule->action == "end") {
      ::close(to_);
      to_ = -1;
      return;
    }
    if (rule->action == "hold") {
      touch(rule->argument + ".held", line);
      while (!std::filesystem::exists(rule->argument + ".release")) {
        if (helper_done_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      (void)write_all(to_, line);
      touch(rule->argument + ".sent");
      return;
    }
    (void)write_all(to_, line);
  }

  std::vector<EventRule> rules_;
  int from_;
  int to_;
  std::atomic<bool> helper_done_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  tapwell::RunConfig config;
  const std::string mic = env_or("TAPWELL_SCRIPT_MIC", "stream=640");
  const std::string system = env_or("TAPWELL_SCRIPT_SYSTEM", "stream=640");
  config.sources.microphone = [mic] {
    return std::make_shared<kestrix::testing::ScriptedSource>(kestrix::TapwellLeg::mic, mic);
  };
  config.sources.system = [system] {
    return std::make_shared<kestrix::testing::ScriptedSource>(kestrix::TapwellLeg::system, system);
  };
  if (const char* grace = std::getenv("TAPWELL_SCRIPT_STALL_GRACE")) config.stall_grace_seconds = std::atof(grace);
  config.preflight = [](tapwell::PermissionPreflightMode) -> std::expected<void, kestrix::TapwellFault> {
    return std::unexpected(kestrix::TapwellFault{"permission_preflight_unavailable", std::nullopt,
                                                 "the scripted helper has no sound server"});
  };

  const std::vector<EventRule> rules = parse_rules(env_or("TAPWELL_SCRIPT_EVENTS", ""));
  if (rules.empty()) tapwell::tapwell_main(argc, argv, config);

  // The helper's event descriptor becomes the write end of a pipe whose other
  // end the filter reads; the filter writes to the descriptor the helper was given.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::unique_ptr<EventFilter> filter;
  int helper_end = -1;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--event-fd") continue;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::_Exit(2);
    const int given = std::atoi(args[i + 1].c_str());
    (void)::fcntl(given, F_SETFD, FD_CLOEXEC);
    helper_end = ends[1];
    args[i + 1] = std::to_string(helper_end);
    filter = std::make_unique<EventFilter>(rules, ends[0], given);
    break;
  }
  auto status = tapwell::run(args, config);
  if (filter) {
    // The helper never closes its event descriptor; its end of the pipe is
    // closed here, so the filter reads to the end of what was written.
    ::close(helper_end);
    filter->finish();
  }
  if (status) std::_Exit(*status);
  std::string line = "tapwell: ";
  const auto* fault = std::get_if<kestrix::TapwellFault>(&status.error());
  line += fault ? fault->code : std::string("startup failed");
  line += "\n";
  [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
  std::_Exit(2);
}
