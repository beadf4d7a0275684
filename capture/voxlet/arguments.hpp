// The voxlet command line and the program's own failures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace voxlet {

// Serve: transcribes many files for one caller from one model, built once
// (requests on standard input, answers on standard output).
enum class Command { Capabilities, InstallAssets, Transcribe, Serve };

struct Arguments {
  Command command = Command::Capabilities;
  std::string locale = "en-US";      // as requested; not checked further
  std::string output;                // absolute path of the record file; none with Serve
  std::optional<std::string> audio;  // absolute WAV path; only with Transcribe
  // Sample offsets where the file's utterances start ("--utterance-offsets",
  // only with Transcribe): 0 first, then increasing. Each utterance is decoded
  // alone; without them voxlet finds the utterances itself.
  std::optional<std::vector<std::uint64_t>> utterance_offsets;
  // Transcriptions that run at once ("--workers", only with Serve).
  unsigned workers = 1;
};

inline constexpr unsigned kMaxWorkers = 64;

// A failure of this program. The description a failure record reports is
// `text`, unchanged.
struct HelperError {
  enum class Kind {
    Usage,         // the command line breaks the grammar
    Unavailable,   // the engine, its assets or an installation request is missing
    InvalidAudio,  // the audio file is not an acceptable WAV file
    Platform,      // the file system or the recogniser failed; `text` is its description
  };
  Kind kind;
  std::string text;
};

// Parses the arguments after the program path. Options and the command may
// come in any order; an option always takes the next argument as its value.
std::expected<Arguments, HelperError> parse_arguments(const std::vector<std::string>& args);

}  // namespace voxlet
