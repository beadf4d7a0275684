// voxlet's commands: the capability probe, asset installation and
// transcription, and the program entry that turns each into one record file
// and an exit status.
#pragma once

#include <string>
#include <vector>

#include "arguments.hpp"
#include "records.hpp"
#include "speech_engine.hpp"

namespace voxlet {

// Never fails: every outcome is a record.
Capability speech_capability(const SpeechEngine& engine, const std::string& requested_locale);

// Returns once the assets of the locale are installed.
std::expected<void, HelperError> install_assets(SpeechEngine& engine, const std::string& requested_locale);

// Transcribes one file (after the capability gate), utterance by utterance:
// those starting at `utterance_offsets` when given, else those voxlet finds.
std::expected<Result, HelperError> transcribe(SpeechEngine& engine, const std::string& audio_path,
                                              const std::string& requested_locale,
                                              const std::optional<std::vector<std::uint64_t>>& utterance_offsets = {});

// The gate before a transcription: the engine locale when the requested one
// is ready, else the `unavailable` failure.
std::expected<std::string, HelperError> transcription_locale(const SpeechEngine& engine,
                                                             const std::string& requested_locale);

// Transcribes one file past the gate, for the engine locale the gate gave;
// the record names `model_identity` as the model.
std::expected<Result, HelperError> transcribe_ready(SpeechEngine& engine, const std::string& audio_path,
                                                    const std::string& engine_locale,
                                                    const std::optional<std::vector<std::uint64_t>>& utterance_offsets,
                                                    const std::string& model_identity);

// The timed segments of one result's runs, and how many pieces had text but
// no usable time.
struct TimedSegments {
  std::vector<Segment> segments;
  std::int64_t issues = 0;
};
TimedSegments timed_segments(const std::vector<TextRun>& runs);

// Builds the run's text, segments, utterances and issue count from the
// engine's results (timing and memory fields are left at zero).
Run collect_run(const std::vector<EngineResult>& results);

// Trims white space and line breaks (ASCII and Unicode) at both ends.
std::string trim(std::string_view text);

struct ProgramOutcome {
  int exit_status = 1;
  std::string err;  // standard error text: "voxlet failed\n" or nothing
};

// The whole program after the process arguments: parse, run one command,
// write its record.
ProgramOutcome run_program(const std::vector<std::string>& args, SpeechEngine& engine);

// "--serve": passes the gate and prepares the engine once, then transcribes
// every file requested on `in_fd`, each in a process forked from the prepared
// engine, up to `args.workers` at once (serve.cpp describes the exchange).
ProgramOutcome serve(const Arguments& args, SpeechEngine& engine, int in_fd, int out_fd);

}  // namespace voxlet
