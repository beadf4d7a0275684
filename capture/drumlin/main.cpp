// drumlin: the speaker-analysis runtime.
//
//   drumlin diarize INPUT --model MODEL --device cpu --preset v3-offline --format json
//
// INPUT is a mono 16-bit PCM WAV file; MODEL the parameter file. On success it
// prints {"segments":[{"start","end","speaker"}]} and one line feed on
// standard output and exits 0; a usage error exits 2, any other failure 1,
// each with one line on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <optional>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "audio.hpp"
#include "diarizer.hpp"
#include "fsx.hpp"

namespace {

// Upper limit on the model file's size in bytes. The check runs after each append, so a file of
// exactly 65536 bytes is accepted and one of 65537 bytes is refused.
constexpr std::size_t kParameterFileCap = 65536;

// Writes the single line "drumlin: MESSAGE" to standard error and returns status, so callers can
// write return fail(...). The %.*s form prints exactly message.size() bytes, because a string_view
// need not end in a NUL.
int fail(int status, std::string_view message) {
  std::fprintf(stderr, "drumlin: %.*s\n", static_cast<int>(message.size()), message.data());
  return status;
}

struct Invocation {
  std::string input;
  std::string model;
};

// There must be exactly ten arguments after the program name: "diarize", INPUT, then four
// option/value pairs in any order. Any other count, command word, option or value gives nullopt,
// which main turns into exit 2.
std::optional<Invocation> parse(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() != 10 || args[0] != "diarize") return std::nullopt;
  Invocation out;
  out.input = std::string(args[1]);
  bool model = false, device = false, preset = false, format = false;
  // Since size is exactly 10, i takes the values 2, 4, 6 and 8. Each pair must set a different
  // flag, so after the loop all four flags are set. With "--model m --model m", the second pair
  // fails because model is already true.
  for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
    const std::string_view option = args[i];
    const std::string_view value = args[i + 1];
    if (option == "--model" && !model) {
      out.model = std::string(value);
      model = true;
    } else if (option == "--device" && !device && value == "cpu") {
      device = true;
    } else if (option == "--preset" && !preset && value == "v3-offline") {
      preset = true;
    } else if (option == "--format" && !format && value == "json") {
      format = true;
    } else {
      return std::nullopt;
    }
  }
  // Empty strings given as INPUT or MODEL are refused here.
  if (out.input.empty() || out.model.empty()) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> read_parameter_file(const std::string& path) {
  auto fd = session_core::fsx::open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected("the model file cannot be opened: " + fd.error().message());
  std::string bytes;
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), block, sizeof block);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("the model file cannot be read");
    if (n == 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(n));
    // The size check follows the append, so at most one 8192-byte block is read past the cap
    // before the file is refused.
    if (bytes.size() > kParameterFileCap) return std::unexpected("the model file is too large");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto invocation = parse(argc, argv);
  if (!invocation) {
    return fail(2, "usage: drumlin diarize INPUT --model MODEL --device cpu --preset v3-offline --format json");
  }
  auto bytes = read_parameter_file(invocation->model);
  if (!bytes) return fail(1, bytes.error());
  auto parameters = drumlin::parse_parameters(*bytes);
  if (!parameters) return fail(1, parameters.error());
  // The model's rate is compared with the fixed rate of the audio reader before the input file is
  // opened.
  if (parameters->sample_rate != voxlet::ValidatedAudio::kSampleRate) {
    return fail(1, "the model expects another sample rate");
  }
  auto audio = voxlet::ValidatedAudio::open(invocation->input);
  if (!audio) return fail(1, audio.error().text);

  drumlin::FrameAnalyzer analysis(*parameters);
  std::vector<std::int16_t> block(16000);
  std::vector<float> scaled(block.size());
  for (;;) {
    auto got = audio->read(block.data(), block.size());
    if (!got) return fail(1, got.error().text);
    if (*got == 0) break;
    // Samples are scaled by 1/32768: -32768 becomes -1.0 and 32767 about 0.99997.
    for (std::size_t i = 0; i < *got; ++i) scaled[i] = static_cast<float>(block[i]) / 32768.0f;
    // Only the first *got values are passed on. The rest of scaled still holds values from earlier
    // blocks.
    analysis.push(std::span<const float>(scaled.data(), *got));
  }
  // Total samples over the rate gives seconds. For example, 48000 samples at 16000 gives 3.0.
  const double duration = static_cast<double>(analysis.samples_seen()) / parameters->sample_rate;
  const auto segments = drumlin::diarize(analysis, *parameters, duration);
  const std::string out = drumlin::segments_json(segments) + "\n";
  // fflush is checked too, so a write error still buffered in stdout gives exit 1 instead of being
  // lost.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    return fail(1, "the result cannot be written");
  }
  return 0;
}
