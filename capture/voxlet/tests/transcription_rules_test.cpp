/*
 * Covers the rules between engine output, capability probing, installation and input audio.
 * timed_segments trims runs and keeps those whose finite start lies below their finite end.
 * collect_run joins final results into text, segments and utterances, counting each misplaced item
 * as one timing issue. speech_capability and install_assets decide states and error texts from a
 * SpeechEngine's answers. ValidatedAudio::open accepts only mono 16 kHz PCM16 files whose
 * extension is .wav in any case. ScriptedEngine answers from public flags, so each outcome follows
 * from the flags a test sets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/testing/process_fixture.hpp"
#include "common/testing/wav_fixture.hpp"
#include "voxlet.hpp"

namespace {

using voxlet::EngineResult;
using voxlet::HelperError;
using voxlet::Segment;
using voxlet::TextRun;
using voxlet::TimeRange;

// word gives a run with a time range and untimed one without; the rules below count an untimed run
// with text as an issue.
TextRun word(std::string text, double start, double end) { return TextRun{std::move(text), TimeRange{start, end}}; }
TextRun untimed(std::string text) { return TextRun{std::move(text), std::nullopt}; }

TEST(VoxletTranscription, TimedSegmentsKeepOnlyPlaceableText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto cut = voxlet::timed_segments({
      word(" hello ", 0.5, 1.0),  // trimmed
      untimed("  \n"),            // white space only: skipped, not counted
      untimed("lost"),            // text without a time: one issue
      word("flat", 1.0, 1.0),     // start not below end: one issue
      word("back", 2.0, 1.5),     // one issue
      word("nan", nan, 1.0),      // one issue
      word("inf", 1.0, inf),      // one issue
      word("\xc2\xa0" "world\xe2\x80\x83", 1.0, 1.25),
  });
  // The 5 issues are lost, flat, back, nan and inf. The white-space-only run is dropped without
  // counting, and the multi-byte white space around "world" is trimmed like ASCII spaces.
  EXPECT_EQ(cut.segments, (std::vector<Segment>{{"hello", 0.5, 1.0}, {"world", 1.0, 1.25}}));
  EXPECT_EQ(cut.issues, 5);
}

TEST(VoxletTranscription, RunJoinsFinalResultsAndCountsTimingIssues) {
  std::vector<EngineResult> results;
  results.push_back(EngineResult{true, {word("one", 0.1, 0.4), untimed(" "), word("two", 0.4, 0.8)}, {0.1, 0.8}});
  results.push_back(EngineResult{false, {word("draft", 0.9, 1.0)}, {0.9, 1.0}});  // not final: ignored
  results.push_back(EngineResult{true, {}, {1.0, 1.0}});                         // empty: no issue
  results.push_back(EngineResult{true, {word("three", 2.0, 2.5)}, {2.0, 2.0}});   // flat range: +1
  results.push_back(EngineResult{true, {untimed("four")}, {3.0, 3.5}});           // untimed run: +1

  const voxlet::Run run = voxlet::collect_run(results);
  // The joined text is "one two", then "", "three" and "four", each added with a single space. The
  // empty result therefore leaves the double space before "three".
  EXPECT_EQ(run.text, "one two  three four");  // the empty result still joins
  EXPECT_EQ(run.segments,
            (std::vector<Segment>{{"one", 0.1, 0.4}, {"two", 0.4, 0.8}, {"three", 2.0, 2.5}}));
  // Utterances take the text and range of each whole result. The flat result 2.0–2.0 gives no
  // utterance and costs one issue, but its word still becomes a segment through its own range.
  // "four" gives an utterance but no segment, costing the second issue; the empty result costs
  // nothing.
  EXPECT_EQ(run.utterances, (std::vector<Segment>{{"one two", 0.1, 0.8}, {"four", 3.0, 3.5}}));
  EXPECT_EQ(run.timing_issue_count, 2);

  const voxlet::Run silent = voxlet::collect_run({});
  EXPECT_EQ(silent.text, "");
  EXPECT_TRUE(silent.segments.empty());
  EXPECT_TRUE(silent.utterances.empty());
  EXPECT_EQ(silent.timing_issue_count, 0);
}

// An engine whose answers the test sets; it counts installation requests.
class ScriptedEngine final : public voxlet::SpeechEngine {
 public:
  // The first three flags steer install_assets. installed is what installed_locales reports.
  bool is_available = true;
  bool has_request = true;
  bool install_takes = true;
  bool installed = false;
  // install_calls counts every install_assets call, including those that find no request.
  int install_calls = 0;

  bool available() const override { return is_available; }
  std::optional<std::string> supported_locale(std::string_view requested) const override {
    // Both spellings map to en-US, which lets the tests check that the supported form is the one
    // reported.
    if (requested == "en-US" || requested == "en_US") return "en-US";
    return std::nullopt;
  }
  std::vector<std::string> installed_locales() const override {
    return installed ? std::vector<std::string>{"en-US"} : std::vector<std::string>{};
  }
  std::vector<std::string> selected_locales(const std::string& locale) const override { return {locale}; }
  // With no request this returns false and installs nothing. Otherwise it sets installed to
  // install_takes and returns true even when that leaves nothing installed.
  std::expected<bool, HelperError> install_assets(const std::string&) override {
    ++install_calls;
    if (!has_request) return false;
    installed = install_takes;
    return true;
  }
  std::expected<std::vector<EngineResult>, HelperError> analyze(voxlet::ValidatedAudio&, const std::string&,
                                                                 const std::vector<voxlet::SampleRange>&) override {
    return std::vector<EngineResult>{};
  }
  std::string os_version() const override { return "Test OS 1"; }
  std::string engine_version() const override { return "scripted"; }
  std::string model_identity(const std::string& locale) const override { return "scripted " + locale; }
  std::string timing_granularity() const override { return "scripted"; }
};

TEST(VoxletCapability, ProbeStatesAndInstallationOutcomes) {
  ScriptedEngine engine;
  // en_US comes back as en-US; nothing is installed yet, so the state is AssetsRequired.
  auto probe = voxlet::speech_capability(engine, "en_US");
  EXPECT_EQ(probe.state, voxlet::CapabilityState::AssetsRequired);
  EXPECT_EQ(probe.locale, "en-US");  // the supported form
  EXPECT_EQ(probe.reason, "Apple on-device speech assets must be installed explicitly");

  auto unsupported = voxlet::speech_capability(engine, "fr-FR");
  EXPECT_EQ(unsupported.state, voxlet::CapabilityState::Unavailable);
  EXPECT_EQ(unsupported.locale, "fr-FR");
  EXPECT_EQ(unsupported.reason, "requested locale is unsupported");

  struct Case {
    bool available, has_request, install_takes;
    std::string error;  // empty: success
  };
  // The third row makes the engine report success while nothing gets installed. install_assets
  // still fails with the assets-required text, so it rechecks the installed locales after the
  // engine returns. The fourth row shows availability failing even when a request exists.
  for (const Case& c : {Case{true, true, true, ""},
                        Case{true, false, true, "Apple did not provide an asset installation request"},
                        Case{true, true, false, "Apple on-device speech assets must be installed explicitly"},
                        Case{false, true, true, "SpeechTranscriber is unavailable on this Mac"}}) {
    ScriptedEngine e;
    e.is_available = c.available;
    e.has_request = c.has_request;
    e.install_takes = c.install_takes;
    auto installed = voxlet::install_assets(e, "en-US");
    if (c.error.empty()) {
      EXPECT_TRUE(installed);
    } else {
      ASSERT_FALSE(installed) << c.error;
      EXPECT_EQ(installed.error().text, c.error);
    }
  }

  // When the locale is already installed, install_assets succeeds without calling the engine's
  // install, and the probe carries no reason.
  ScriptedEngine ready;
  ready.installed = true;
  EXPECT_TRUE(voxlet::install_assets(ready, "en-US"));
  EXPECT_EQ(ready.install_calls, 0);  // nothing to do when ready
  EXPECT_FALSE(voxlet::speech_capability(ready, "en-US").reason);
}

TEST(VoxletTranscription, OnlyMono16kPcm16WavIsAccepted) {
  auto dir = capture_common::testing::TempDir::create();
  ASSERT_TRUE(dir);
  using capture_common::testing::WavFormat;
  using capture_common::testing::WavSample;
  struct Case {
    std::string name;
    WavFormat format;
    std::string error;  // empty: accepted
  };
  // .wave and a missing extension get the extension text, which is separate from the format text
  // given to readable WAV files of the wrong shape.
  const Case cases[] = {
      {"good.WAV", {16000, 1, WavSample::Int16}, ""},
      {"good.wav", {16000, 1, WavSample::Int16}, ""},
      {"stereo.wav", {16000, 2, WavSample::Int16}, "audio must be mono 16 kHz PCM16 WAV"},
      {"cd.wav", {44100, 1, WavSample::Int16}, "audio must be mono 16 kHz PCM16 WAV"},
      {"float.wav", {16000, 1, WavSample::Float32}, "audio must be mono 16 kHz PCM16 WAV"},
      {"u8.wav", {16000, 1, WavSample::UInt8}, "audio must be mono 16 kHz PCM16 WAV"},
      {"good.wave", {16000, 1, WavSample::Int16}, "audio must be a WAV file"},
      {"noextension", {16000, 1, WavSample::Int16}, "audio must be a WAV file"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(capture_common::testing::write_tone_wav(dir->file(c.name), c.format, 440, 0.25, 0.5));
    auto audio = voxlet::ValidatedAudio::open(dir->file(c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(audio) << c.name << ": " << audio.error().text;
      // 0.25 seconds at 16000 samples per second is 4000 mono samples.
      EXPECT_EQ(audio->total_samples(), 4000u);
    } else {
      ASSERT_FALSE(audio) << c.name;
      EXPECT_EQ(audio.error().kind, HelperError::Kind::InvalidAudio) << c.name;
      EXPECT_EQ(audio.error().text, c.error) << c.name;
    }
  }
  // The extension is judged before the file is touched: a missing .wave file
  // still gets the extension text.
  auto missing = voxlet::ValidatedAudio::open(dir->file("absent.wave"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "audio must be a WAV file");
}

}  // namespace
