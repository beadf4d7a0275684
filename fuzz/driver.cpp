// The driver every fuzz target links: it replays files (the seed corpus, a
// crash someone sent) or, given a time, mutates a corpus for that long.
//
//   fuzz_<target> FILE|DIR...                    replay each file, in name order
//   fuzz_<target> --fuzz SECONDS DIR [OUTDIR]    mutate the inputs of DIR; inputs
//                                                that reach new code go to OUTDIR
//   fuzz_<target> --fuzz-inputs N DIR [OUTDIR]   the same until N mutated inputs
//                                                have run, however long it takes
//
// Either way one input of up to 256 KiB may use at most a second of processor
// time (MURLO_FUZZ_INPUT_SECONDS changes it), a larger one that second per
// 256 KiB (see limit_for), and may be blocked (neither running nor waiting
// for a processor: sleeping, waiting on a lock or a pipe) for at most ten
// times that: a parser that loops for ever or waits for ever is a fault like
// a crash, so the run stops, names the input and the limit it ran over (in
// fuzz mode: saves it to ./fuzz-hang-input) and exits with kHangExit.
// Neither limit counts the time an input waits for a processor, because the
// machines that fuzz are shared: a busy neighbour, however many, must not turn
// a slow input into a hang. A crash while mutating saves ./fuzz-crash-input.
// A replay ends by naming its slowest input with its processor time, its
// limit and its time on the clock.
//
// Coverage comes from GCC's -fsanitize-coverage=trace-pc (the fuzz build turns
// it on): every instrumented edge calls __sanitizer_cov_trace_pc below, which
// marks a slot of a small map. Without it the driver still mutates, blindly.
// The target's entry point has libFuzzer's signature, so the same targets run
// under libFuzzer where a compiler offers it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

constexpr std::size_t kMapSize = 1 << 16;
// Above the 1 MiB caps of library metadata and speaker corrections and the
// projector line's 64 KiB, so a mutated input can cross those readers' caps.
// (The operator note's 2 MiB cap is left unreached: a few strict parses of
// 2 MiB under the sanitizers come close to the time limit.)
constexpr std::size_t kMaxInput = 1024 * 1024 + 4096;
constexpr int kHangExit = 3;
// The stores' usual read cap (receipts, records, the transcript view): up to
// this size an input gets the plain limit.
constexpr std::size_t kUsualInput = 256 * 1024;

// A plain array: the coverage callback must call nothing that is itself
// instrumented.
std::uint8_t g_hits[kMapSize];
std::uintptr_t g_previous = 0;

// The input being run, kept where a dying process can still write it out.
const std::uint8_t* g_current = nullptr;
std::size_t g_current_size = 0;
bool g_fuzzing = false;
// The file being replayed, for the hang report (a fixed buffer: the report is
// written from a signal handler).
char g_current_file[4096] = "";
double g_input_seconds = 1.0;
// The running input's limits and where its clocks stood when it began, for
// the signal handlers.
double g_limit = 0;
double g_blocked_bound = 0;
std::int64_t g_started_clock_ns = 0;
std::int64_t g_started_scheduled_ns = -1;

void say(const char* text) { (void)!::write(2, text, std::strlen(text)); }

// Async-signal-safe: called from the sanitizer's death callback and from
// signal handlers.
bool save_current_input(const char* name) {
  if (g_current == nullptr) return false;
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < g_current_size) {
    const ssize_t n = ::write(fd, g_current + done, g_current_size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == g_current_size;
}

void save_crashing_input() {
  if (!g_fuzzing) return;
  if (save_current_input("fuzz-crash-input")) say("fuzz: the crashing input is in ./fuzz-crash-input\n");
}

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The time this thread (the one that runs the inputs) spent on a processor
// or waiting for one, from the scheduler's own account; -1 where the kernel
// keeps none. Async-signal-safe.
std::int64_t scheduled_ns() {
  const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  // "<on a processor> <waiting for one> <slices>", in nanoseconds.
  std::int64_t sum = 0;
  ssize_t at = 0;
  for (int field = 0; field < 2; ++field) {
    std::int64_t value = 0;
    bool digits = false;
    while (at < n && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + (text[at++] - '0');
      digits = true;
    }
    if (!digits) return -1;
    sum += value;
    while (at < n && text[at] == ' ') ++at;
  }
  return sum;
}

// Seconds with one decimal, for the signal handlers' reports.
void say_seconds(double seconds) {
  char text[32];
  auto tenths = static_cast<long long>(seconds * 10 + 0.5);
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + tenths % 10);
    tenths /= 10;
  } while (tenths > 0 && n < 20);
  if (n == 1) digits[n++] = '0';
  int out = 0;
  while (n > 1) text[out++] = digits[--n];
  text[out++] = '.';
  text[out++] = digits[0];
  text[out] = '\0';
  say(text);
  say(" s");
}

[[noreturn]] void report_hang(const char* which, double limit) {
  say("fuzz: hang: an input ran over its ");
  say(which);
  say(" limit (");
  say_seconds(limit);
  say(")");
  if (g_current_file[0] != '\0') {
    say(": ");
    say(g_current_file);
  }
  say("\n");
  if (g_fuzzing && save_current_input("fuzz-hang-input")) say("fuzz: the hanging input is in ./fuzz-hang-input\n");
  ::_exit(kHangExit);
}

// SIGPROF: the input has used its processor time. Nothing is unwound; the
// process ends here.
void on_processor_limit(int) { report_hang("processor time", g_limit); }

// SIGALRM, every g_limit seconds on the clock while an input runs: ends the
// run once the input has been blocked for its bound. Time spent waiting for a
// processor is not blocked time; where the kernel keeps no account of it the
// whole clock time counts.
void on_clock_tick(int) {
  const int saved_errno = errno;
  const std::int64_t clock = monotonic_ns() - g_started_clock_ns;
  const std::int64_t scheduled = scheduled_ns();
  std::int64_t blocked = clock;
  if (scheduled >= 0 && g_started_scheduled_ns >= 0) blocked -= scheduled - g_started_scheduled_ns;
  if (static_cast<double>(blocked) / 1e9 >= g_blocked_bound) report_hang("blocked-time", g_blocked_bound);
  errno = saved_errno;
}

itimerval timer_of(double seconds, bool repeat = false) {
  itimerval timer{};
  const auto micros = static_cast<long long>(seconds * 1e6);
  timer.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (repeat) timer.it_interval = timer.it_value;
  return timer;
}

// Larger inputs get the limit once per 256 KiB: 4 s at 1 MiB. The readers of
// the two 1 MiB documents are linear, but a megabyte passes through the
// sanitized, coverage-counting lexer once per reader a target tries, which
// takes 0.5-2 s of processor time here (a release build: milliseconds). A
// reader that loops is still caught at any size, and one whose time grows
// with the square of its input at any size where it needs more than 1 s per
// 256 KiB; the readers' own tests compare sizes for that.
double limit_for(std::size_t size) {
  return g_input_seconds * std::max(1.0, static_cast<double>(size) / static_cast<double>(kUsualInput));
}

void arm_input_timer(bool on, double seconds = 0) {
  if (on) {
    g_limit = seconds;
    g_blocked_bound = 10 * seconds;
    g_started_clock_ns = monotonic_ns();
    g_started_scheduled_ns = scheduled_ns();
  }
  const itimerval processor = on ? timer_of(seconds) : itimerval{};
  const itimerval clock = on ? timer_of(seconds, true) : itimerval{};
  ::setitimer(ITIMER_PROF, &processor, nullptr);
  ::setitimer(ITIMER_REAL, &clock, nullptr);
}

void on_fatal_signal(int signal) {
  save_crashing_input();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  return files;
}

// This process's processor time, user and system, as ITIMER_PROF counts it.
double processor_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Took {
  double processor = 0;
  double clock = 0;
};

// Runs one input under its limits; returns the time it took.
Took run(const std::vector<std::uint8_t>& input) {
  g_current = input.data();
  g_current_size = input.size();
  const double before = processor_seconds();
  arm_input_timer(true, limit_for(input.size()));
  LLVMFuzzerTestOneInput(input.data(), input.size());
  arm_input_timer(false);
  return Took{processor_seconds() - before, static_cast<double>(monotonic_ns() - g_started_clock_ns) / 1e9};
}

void remember_file(const std::filesystem::path& file) {
  const std::string name = file.string();
  const std::size_t n = std::min(name.size(), sizeof g_current_file - 1);
  std::memcpy(g_current_file, name.data(), n);
  g_current_file[n] = '\0';
}

// Slots of the map that this run reached for the first time.
std::size_t fresh_edges(std::array<std::uint8_t, kMapSize>& seen) {
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < kMapSize; ++i) {
    if (g_hits[i] && !seen[i]) {
      seen[i] = 1;
      ++fresh;
    }
  }
  std::memset(g_hits, 0, sizeof g_hits);
  return fresh;
}

// Pieces of the inputs these parsers read: JSON syntax, the values their
// schemas check, and bytes that trouble readers (a BOM, NUL, overlong UTF-8).
const std::vector<std::string> kTokens = {
    "{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "0", "-1", "1.0", "1e308", "-1e400",
    "18446744073709551616", "9007199254740993", "\"\"", "\"schema\"", "\"event\"", "\\u0000", "\\ud800",
    "\xEF\xBB\xBF", std::string(1, '\0'), "\xC0\xAF", "\n", "\"a\":1,\"a\":2", "{\"\":{}}", "[[[[[[[[",
};

std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> data, const std::vector<std::vector<std::uint8_t>>& corpus,
                                 std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const std::size_t steps = 1 + pick(4);
  for (std::size_t s = 0; s < steps; ++s) {
    switch (pick(8)) {
      case 0:  // flip a bit
        if (!data.empty()) data[pick(data.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // a random byte
        if (!data.empty()) data[pick(data.size())] = static_cast<std::uint8_t>(rng());
        break;
      case 2: {  // insert a token
        const auto& token = kTokens[pick(kTokens.size())];
        data.insert(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size() + 1)), token.begin(), token.end());
        break;
      }
      case 3:  // delete a range
        if (!data.empty()) {
          const std::size_t at = pick(data.size());
          const std::size_t n = 1 + pick(std::min<std::size_t>(16, data.size() - at));
          data.erase(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 4:  // duplicate a range
        if (!data.empty()) {
          const std::size_t at = pick(data.size());
          const std::size_t n = 1 + pick(std::min<std::size_t>(64, data.size() - at));
          std::vector<std::uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                                          data.begin() + static_cast<std::ptrdiff_t>(at + n));
          data.insert(data.begin() + static_cast<std::ptrdiff_t>(pick(data.size() + 1)), piece.begin(), piece.end());
        }
        break;
      case 5: {  // splice with another input
        const auto& other = corpus[pick(corpus.size())];
        if (!other.empty()) {
          const std::size_t from = pick(other.size());
          data.resize(pick(data.size() + 1));
          data.insert(data.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      }
      case 7:  // now and then, repeat a range up to a size near the cap
        if (!data.empty() && pick(8) == 0) {
          const std::size_t at = pick(data.size());
          const std::size_t n = 1 + pick(std::min<std::size_t>(256, data.size() - at));
          const std::size_t target = data.size() + pick(kMaxInput - std::min(kMaxInput, data.size()) + 1);
          const std::vector<std::uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                data.begin() + static_cast<std::ptrdiff_t>(at + n));
          std::vector<std::uint8_t> grown(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
          grown.reserve(target + n);
          while (grown.size() + (data.size() - at) < target) grown.insert(grown.end(), piece.begin(), piece.end());
          grown.insert(grown.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
          data = std::move(grown);
        }
        break;
      default:  // an interesting digit
        for (auto& c : data) {
          if (c >= '0' && c <= '9' && pick(4) == 0) {
            c = static_cast<std::uint8_t>("09"[pick(2)]);
            break;
          }
        }
        break;
    }
  }
  if (data.size() > kMaxInput) data.resize(kMaxInput);
  return data;
}

int replay(int argc, char** argv) {
  std::size_t count = 0;
  Took slowest{-1, 0};
  std::size_t slowest_size = 0;
  std::filesystem::path slowest_file;
  for (int i = 1; i < argc; ++i) {
    for (const auto& file : inputs_of(argv[i])) {
      remember_file(file);
      const auto input = read_file(file);
      const Took took = run(input);
      if (took.processor > slowest.processor) {
        slowest = took;
        slowest_size = input.size();
        slowest_file = file;
      }
      ++count;
    }
  }
  std::printf("fuzz: replayed %zu inputs\n", count);
  if (count > 0) {
    std::printf("fuzz: slowest %.3f s of processor time and %.3f s on the clock (limit %.1f s), %zu bytes: %s\n",
                slowest.processor, slowest.clock, limit_for(slowest_size), slowest_size, slowest_file.c_str());
  }
  return count == 0 ? 1 : 0;
}

// Mutates for `seconds`, or (seconds 0) until `inputs` mutated inputs have run.
int fuzz(double seconds, std::size_t inputs, const std::filesystem::path& seeds, const std::filesystem::path& out) {
  g_fuzzing = true;
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_crashing_input);
  for (int s : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(s, on_fatal_signal);
  std::vector<std::vector<std::uint8_t>> corpus;
  std::array<std::uint8_t, kMapSize> seen{};
  for (const auto& file : inputs_of(seeds)) {
    remember_file(file);
    corpus.push_back(read_file(file));
    run(corpus.back());
    fresh_edges(seen);
  }
  g_current_file[0] = '\0';
  if (corpus.empty()) corpus.emplace_back();
  std::mt19937_64 rng(std::random_device{}());
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::size_t runs = 0;
  std::size_t kept = 0;
  const auto more = [&] { return seconds > 0 ? std::chrono::steady_clock::now() < until : runs < inputs; };
  while (more()) {
    for (int batch = 0; batch < 256 && (seconds > 0 || runs < inputs); ++batch) {
      auto input = mutate(corpus[static_cast<std::size_t>(rng() % corpus.size())], corpus, rng);
      run(input);
      ++runs;
      if (fresh_edges(seen) > 0) {
        ++kept;
        if (!out.empty()) {
          std::filesystem::create_directories(out);
          char name[32];
          std::snprintf(name, sizeof name, "new-%06zu", kept);
          std::ofstream(out / name, std::ios::binary).write(reinterpret_cast<const char*>(input.data()),
                                                            static_cast<std::streamsize>(input.size()));
        }
        corpus.push_back(std::move(input));
      }
    }
  }
  const auto edges = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 1));
  std::printf("fuzz: %zu inputs run, %zu kept, corpus %zu, %zu coverage slots\n", runs, kept, corpus.size(), edges);
  return 0;
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  g_hits[(pc ^ g_previous) & (kMapSize - 1)] = 1;
  g_previous = pc >> 1;
}

int main(int argc, char** argv) {
  if (const char* limit = std::getenv("MURLO_FUZZ_INPUT_SECONDS"); limit != nullptr && std::atof(limit) > 0) {
    g_input_seconds = std::atof(limit);
  }
  // SA_RESTART: the clock tick returns into the target, whose reads and
  // writes must not see EINTR for it.
  struct sigaction processor{};
  processor.sa_handler = on_processor_limit;
  ::sigaction(SIGPROF, &processor, nullptr);
  struct sigaction tick{};
  tick.sa_handler = on_clock_tick;
  tick.sa_flags = SA_RESTART;
  ::sigaction(SIGALRM, &tick, nullptr);
  if (argc >= 4 && std::string_view(argv[1]) == "--fuzz") {
    const double seconds = std::atof(argv[2]);
    return fuzz(seconds > 0 ? seconds : 10, 0, argv[3], argc >= 5 ? argv[4] : "");
  }
  if (argc >= 4 && std::string_view(argv[1]) == "--fuzz-inputs") {
    const long long inputs = std::atoll(argv[2]);
    if (inputs <= 0) {
      std::fprintf(stderr, "%s: --fuzz-inputs takes a positive number\n", argv[0]);
      return 2;
    }
    return fuzz(0, static_cast<std::size_t>(inputs), argv[3], argc >= 5 ? argv[4] : "");
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|DIR... | --fuzz SECONDS DIR [OUTDIR] | --fuzz-inputs N DIR [OUTDIR]\n",
                 argv[0]);
    return 2;
  }
  return replay(argc, argv);
}
