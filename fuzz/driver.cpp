// The driver every fuzz target links: it replays files (the seed corpus, a
// crash someone sent) or, given a time, mutates a corpus for that long.
//
//   fuzz_<target> FILE|DIR...                    replay each file, in name order
//   fuzz_<target> --fuzz SECONDS DIR [OUTDIR]    mutate the inputs of DIR; inputs
//                                                that reach new code go to OUTDIR
//
// Coverage comes from GCC's -fsanitize-coverage=trace-pc (the fuzz build turns
// it on): every instrumented edge calls __sanitizer_cov_trace_pc below, which
// marks a slot of a small map. Without it the driver still mutates, blindly.
// The target's entry point has libFuzzer's signature, so the same targets run
// under libFuzzer where a compiler offers it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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
constexpr std::size_t kMaxInput = 64 * 1024;

// A plain array: the coverage callback must call nothing that is itself
// instrumented.
std::uint8_t g_hits[kMapSize];
std::uintptr_t g_previous = 0;

// The input being run, kept where a dying process can still write it out.
const std::uint8_t* g_current = nullptr;
std::size_t g_current_size = 0;
bool g_fuzzing = false;

void save_crashing_input() {
  if (!g_fuzzing || g_current == nullptr) return;
  const int fd = ::open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < g_current_size) {
    const ssize_t n = ::write(fd, g_current + done, g_current_size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char note[] = "fuzz: the crashing input is in ./fuzz-crash-input\n";
  (void)!::write(2, note, sizeof note - 1);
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

void run(const std::vector<std::uint8_t>& input) {
  g_current = input.data();
  g_current_size = input.size();
  LLVMFuzzerTestOneInput(input.data(), input.size());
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
    switch (pick(7)) {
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
  for (int i = 1; i < argc; ++i) {
    for (const auto& file : inputs_of(argv[i])) {
      run(read_file(file));
      ++count;
    }
  }
  std::printf("fuzz: replayed %zu inputs\n", count);
  return count == 0 ? 1 : 0;
}

int fuzz(double seconds, const std::filesystem::path& seeds, const std::filesystem::path& out) {
  g_fuzzing = true;
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_crashing_input);
  for (int s : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(s, on_fatal_signal);
  std::vector<std::vector<std::uint8_t>> corpus;
  std::array<std::uint8_t, kMapSize> seen{};
  for (const auto& file : inputs_of(seeds)) {
    corpus.push_back(read_file(file));
    run(corpus.back());
    fresh_edges(seen);
  }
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
