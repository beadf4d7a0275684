/*
 * Implements voxlet's commands on top of a SpeechEngine: the capability probe, asset installation
 * and single-file transcription, each checked through speech_capability. run_program parses
 * arguments, dispatches to one command or to serve, and writes one JSON record to the output.
 * Transcription opens the audio and plans its utterances. It then hands the utterances to the
 * engine and folds the engine's final results into one Run with text, utterances, timed segments,
 * an issue count, elapsed seconds and peak memory. The trim helpers recognise multi-byte white
 * space as well as ASCII.
 */
#include "voxlet.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace voxlet {

namespace {

// Reported as the reason whenever a locale is supported but not all of its selected locales are
// installed.
constexpr std::string_view kAssetsRequired = "Apple on-device speech assets must be installed explicitly";

std::unexpected<HelperError> unavailable(std::string text) {
  return std::unexpected(HelperError{HelperError::Kind::Unavailable, std::move(text)});
}

// The length in bytes of a white-space or line-break character starting at
// `p`, or 0. Covers the Unicode White_Space set.
std::size_t space_at(std::string_view s, std::size_t p) {
  // p must be inside s. Space and tab through carriage return are one byte each; other matches are
  // multi-byte UTF-8 sequences and return their full byte length.
  const auto c = static_cast<unsigned char>(s[p]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // substr clamps at the end of s, so a sequence cut off by the end of the text never matches.
  auto is = [&](std::string_view seq) { return s.substr(p, seq.size()) == seq; };
  if (is("\xc2\x85") || is("\xc2\xa0")) return 2;
  if (is("\xe1\x9a\x80") || is("\xe2\x80\xa8") || is("\xe2\x80\xa9") || is("\xe2\x80\xaf") ||
      is("\xe2\x81\x9f") || is("\xe3\x80\x80")) {
    return 3;
  }
  // The third byte is read only when it exists.
  if (is("\xe2\x80") && p + 2 < s.size()) {
    const auto third = static_cast<unsigned char>(s[p + 2]);
    if (third >= 0x80 && third <= 0x8a) return 3;  // U+2000..U+200A
  }
  return 0;
}

// The length of a white-space character ending at `end` (exclusive), or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Tries lengths 1 to 3 ending at end; len <= end keeps end - len from wrapping below zero.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (space_at(s, end - len) == len) return len;
  }
  return 0;
}

// A steady clock is used so that wall-clock adjustments cannot distort measured durations.
double monotonic_seconds() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(ns) / 1e9;
}

std::uint64_t peak_rss_bytes() {
  rusage usage{};
  // A failing call or a negative value yields 0 instead of an error.
  if (::getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // Linux reports KiB
}

// The gate before every transcription: the engine locale when ready.
std::expected<std::string, HelperError> ready_locale(const SpeechEngine& engine,
                                                     const std::string& requested_locale) {
  // Only Ready passes; every other state fails with the probe's reason.
  const Capability probe = speech_capability(engine, requested_locale);
  if (probe.state != CapabilityState::Ready) {
    return unavailable(probe.reason.value_or("Apple speech assets are not ready"));
  }
  return probe.locale;
}

std::expected<Capability, HelperError> capabilities_flow(SpeechEngine& engine, const Arguments& args) {
  return speech_capability(engine, args.locale);
}

// Returns a fresh probe after installing, so the record shows the state the locale ended in.
std::expected<Capability, HelperError> install_flow(SpeechEngine& engine, const Arguments& args) {
  const Capability probe = speech_capability(engine, args.locale);
  if (probe.state == CapabilityState::Unavailable) {
    return unavailable(probe.reason.value_or("Apple SpeechTranscriber is unavailable"));
  }
  if (auto installed = install_assets(engine, args.locale); !installed) {
    return std::unexpected(installed.error());
  }
  return speech_capability(engine, args.locale);
}

}  // namespace

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    const std::size_t len = space_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  // end > begin stops the backward scan at what the forward scan kept, so all-space text trims to
  // an empty string.
  while (end > begin) {
    const std::size_t len = space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return std::string(text.substr(begin, end - begin));
}

Capability speech_capability(const SpeechEngine& engine, const std::string& requested_locale) {
  Capability record;
  record.os_version = engine.os_version();
  record.locale = requested_locale;
  // These early returns leave state at its default value.
  if (!engine.available()) {
    record.reason = "SpeechTranscriber is unavailable on this Mac";
    return record;
  }
  const auto supported = engine.supported_locale(requested_locale);
  if (!supported) {
    record.reason = "requested locale is unsupported";
    return record;
  }
  const std::vector<std::string> installed = engine.installed_locales();
  const std::vector<std::string> selected = engine.selected_locales(*supported);
  // When the engine selects no locales, all_of is true and the locale counts as Ready.
  const bool ready = std::all_of(selected.begin(), selected.end(), [&](const std::string& locale) {
    return std::find(installed.begin(), installed.end(), locale) != installed.end();
  });
  // The record reports the engine's supported form of the locale, not the requested text.
  record.locale = *supported;
  if (ready) {
    record.state = CapabilityState::Ready;
  } else {
    record.state = CapabilityState::AssetsRequired;
    record.reason = std::string(kAssetsRequired);
  }
  return record;
}

std::expected<void, HelperError> install_assets(SpeechEngine& engine, const std::string& requested_locale) {
  const Capability probe = speech_capability(engine, requested_locale);
  if (probe.state == CapabilityState::Unavailable) {
    return unavailable(probe.reason.value_or("Apple SpeechTranscriber is unavailable"));
  }
  // Already ready means nothing is requested from the engine.
  if (probe.state == CapabilityState::Ready) return {};
  auto requested = engine.install_assets(probe.locale);
  if (!requested) return std::unexpected(requested.error());
  // A successful call that yields false means the engine gave no installation request.
  if (!*requested) return unavailable("Apple did not provide an asset installation request");
  // Re-probes with the requested locale, so success means the whole check now passes.
  const Capability after = speech_capability(engine, requested_locale);
  if (after.state != CapabilityState::Ready) {
    return unavailable(after.reason.value_or("Apple speech assets are not ready"));
  }
  return {};
}

TimedSegments timed_segments(const std::vector<TextRun>& runs) {
  TimedSegments out;
  for (const TextRun& run : runs) {
    std::string piece = trim(run.text);
    // Runs that are only white space are skipped without counting as issues.
    if (piece.empty()) continue;
    if (!run.range) {
      ++out.issues;
      continue;
    }
    const double start = run.range->start;
    const double end = run.range->end;
    // The negated comparison also rejects NaN times, though isfinite catches them first.
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) {
      ++out.issues;
      continue;
    }
    out.segments.push_back(Segment{std::move(piece), start, end});
  }
  return out;
}

Run collect_run(const std::vector<EngineResult>& results) {
  Run run;
  std::string joined;
  bool first = true;
  for (const EngineResult& result : results) {
    // Only final results contribute text, utterances, segments or issues.
    if (!result.is_final) continue;
    std::string whole;
    for (const TextRun& piece : result.runs) whole += piece.text;
    const std::string text = trim(whole);
    const double start = result.range.start;
    const double end = result.range.end;
    const bool has_utterance = !text.empty() && std::isfinite(start) && std::isfinite(end) && start < end;
    if (has_utterance) run.utterances.push_back(Utterance{text, start, end});
    TimedSegments cut = timed_segments(result.runs);
    run.segments.insert(run.segments.end(), std::make_move_iterator(cut.segments.begin()),
                        std::make_move_iterator(cut.segments.end()));
    // A result with text but unusable times adds one issue, plus one for each of its own bad runs.
    // For example, text over [2, 2) with one untimed run adds 2.
    run.timing_issue_count += cut.issues + (!text.empty() && !has_utterance ? 1 : 0);
    // Empty texts still join, so two spaces stand where one result said nothing.
    if (!first) joined += ' ';
    joined += text;
    first = false;
  }
  // The final trim removes the spaces that empty results at either end left behind.
  run.text = trim(joined);
  return run;
}

std::expected<Result, HelperError> transcribe_ready(SpeechEngine& engine, const std::string& audio_path,
                                                    const std::string& engine_locale,
                                                    const std::optional<std::vector<std::uint64_t>>& utterance_offsets,
                                                    const std::string& model_identity) {
  // The timing covers opening, planning and analysis, but not collecting the results.
  const double started = monotonic_seconds();
  auto audio = ValidatedAudio::open(audio_path);
  if (!audio) return std::unexpected(audio.error());
  auto utterances = plan_utterances(*audio, utterance_offsets);
  if (!utterances) return std::unexpected(utterances.error());
  auto results = engine.analyze(*audio, engine_locale, *utterances);
  if (!results) return std::unexpected(results.error());
  const double ended = monotonic_seconds();

  Run run = collect_run(*results);
  run.repeat = 0;
  run.process_seconds = ended - started;
  // There is one run with no separate setup, so the total equals the process time.
  run.total_seconds = run.process_seconds;
  run.process_peak_rss_bytes = peak_rss_bytes();
  run.timing_granularity = engine.timing_granularity();

  Result result;
  result.engine_version = engine.engine_version();
  result.model_identity = model_identity;
  result.locale = engine_locale;
  result.setup_seconds = 0;
  result.runs.push_back(std::move(run));
  result.status = "ok";
  return result;
}

std::expected<Result, HelperError> transcribe(SpeechEngine& engine, const std::string& audio_path,
                                              const std::string& requested_locale,
                                              const std::optional<std::vector<std::uint64_t>>& utterance_offsets) {
  auto locale = ready_locale(engine, requested_locale);
  if (!locale) return std::unexpected(locale.error());
  auto result = transcribe_ready(engine, audio_path, *locale, utterance_offsets, std::string());
  // The model identity is filled in only when transcription succeeded.
  if (result) result->model_identity = engine.model_identity(*locale);
  return result;
}

std::expected<std::string, HelperError> transcription_locale(const SpeechEngine& engine,
                                                             const std::string& requested_locale) {
  return ready_locale(engine, requested_locale);
}

ProgramOutcome run_program(const std::vector<std::string>& argv, SpeechEngine& engine) {
  // Every failing path returns exit status 1 with this same text.
  const ProgramOutcome failed{1, "voxlet failed\n"};
  auto args = parse_arguments(argv);
  if (!args) return failed;

  if (args->command == Command::Serve) return serve(*args, engine, STDIN_FILENO, STDOUT_FILENO);
  if (args->command == Command::Transcribe) {
    auto result = transcribe(engine, *args->audio, args->locale, args->utterance_offsets);
    // Any failure, including a failed write of the success record, falls through to writing a
    // failure record.
    if (result && write_record(args->output, to_json(*result))) return ProgramOutcome{0, ""};
    // The cause is not recorded; the failure record says only that it failed.
    (void)write_record(args->output, to_json(failure_result(args->locale)));
    return failed;
  }

  // Any command other than Serve, Transcribe or Capabilities is taken as installation.
  auto record = args->command == Command::Capabilities ? capabilities_flow(engine, *args)
                                                       : install_flow(engine, *args);
  std::string reason;
  if (record) {
    auto written = write_record(args->output, to_json(*record));
    if (written) return ProgramOutcome{0, ""};
    // When writing fails, the write error's text becomes the failure record's reason.
    reason = written.error().text;
  } else {
    reason = record.error().text;
  }
  (void)write_record(args->output,
                     to_json(failure_capability(args->locale, std::move(reason), engine.os_version())));
  return failed;
}

}  // namespace voxlet
