// The driver every fuzz target links: it replays files (the seed corpus, a
// crash someone sent) or, given a time, mutates a corpus for that long.
//
//   fuzz_<target> FILE|DIR...                    replay each file, in name order
//   fuzz_<target> --fuzz SECONDS DIR [OUTDIR]    mutate the inputs of DIR; inputs
//                                                that reach new code go to OUTDIR
//
// Either way one input of up to 256 KiB may use at most a second of processor
// time (MURLO_FUZZ_INPUT_SECONDS changes it), a larger one that second per
// 256 KiB (see limit_for), and ten times that on the clock for an input that
// blocks: a parser that loops for ever is a fault like a crash, so the run
// stops, names the input (in fuzz mode: saves it to ./fuzz-hang-input) and
// exits with kHangExit. Processor time, because the machines that fuzz are
// shared: a busy neighbour must not turn a slow input into a hang. A crash
// while mutating saves ./fuzz-crash-input. A replay ends by naming its
// slowest input with its processor time and its limit.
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
#include <unistd.h>

#include <algorithm>
#include <array>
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

// SIGPROF or SIGALRM: the input has run over its time. Nothing is unwound; the process
// ends here.
void on_input_timeout(int) {
  say("fuzz: hang: an input ran over its time limit");
  if (g_current_file[0] != '\0') {
    say(": ");
    say(g_current_file);
  }
  say("\n");
  if (g_fuzzing && save_current_input("fuzz-hang-input")) say("fuzz: the hanging input is in ./fuzz-hang-input\n");
  ::_exit(kHangExit);
}

itimerval timer_of(double seconds) {
  itimerval timer{};
  const auto micros = static_cast<long long>(seconds * 1e6);
  timer.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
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
  const itimerval processor = on ? timer_of(seconds) : itimerval{};
  const itimerval clock = on ? timer_of(10 * seconds) : itimerval{};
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

// Runs one input under its limit; returns the processor time it took.
double run(const std::vector<std::uint8_t>& input) {
  g_current = input.data();
  g_current_size = input.size();
  const double before = processor_seconds();
  arm_input_timer(true, limit_for(input.size()));
  LLVMFuzzerTestOneInput(input.data(), input.size());
  arm_input_timer(false);
  return processor_seconds() - before;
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
  double slowest = -1;
  std::size_t slowest_size = 0;
  std::filesystem::path slowest_file;
  for (int i = 1; i < argc; ++i) {
    for (const auto& file : inputs_of(argv[i])) {
      remember_file(file);
      const auto input = read_file(file);
      const double took = run(input);
      if (took > slowest) {
        slowest = took;
        slowest_size = input.size();
        slowest_file = file;
      }
      ++count;
    }
  }
  std::printf("fuzz: replayed %zu inputs\n", count);
  if (count > 0) {
    std::printf("fuzz: slowest %.3f s of processor time (limit %.1f s), %zu bytes: %s\n", slowest,
                limit_for(slowest_size), slowest_size, slowest_file.c_str());
  }
  return count == 0 ? 1 : 0;
}

int fuzz(double seconds, const std::filesystem::path& seeds, const std::filesystem::path& out) {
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
  while (std::chrono::steady_clock::now() < until) {
    for (int batch = 0; batch < 256; ++batch) {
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
  ::signal(SIGPROF, on_input_timeout);
  ::signal(SIGALRM, on_input_timeout);
  if (argc >= 4 && std::string_view(argv[1]) == "--fuzz") {
    const double seconds = std::atof(argv[2]);
    return fuzz(seconds > 0 ? seconds : 10, argv[3], argc >= 5 ? argv[4] : "");
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|DIR... | --fuzz SECONDS DIR [OUTDIR]\n", argv[0]);
    return 2;
  }
  return replay(argc, argv);
}
