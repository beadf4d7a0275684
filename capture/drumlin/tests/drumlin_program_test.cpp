// drumlin as the worker runs it: real flite speech, joined by sox into one
// 16 kHz mono file, analysed by the built program with the shipped
// parameter file.
#include <chrono>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diarizer.hpp"
#include "json.hpp"
#include "common/testing/process_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using capture_common::testing::RunResult;
using session_core::json::Json;
using namespace std::chrono_literals;

// Each test gets a scratch directory named by process id and test name, removed both before and
// after the test.
class DrumlinProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("drumlin-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // Runs a helper tool with a 60 s limit and fails the test unless it exits 0. The ASSERT returns
  // only from make, so the calling test goes on after a failure.
  static void make(const std::vector<std::string>& argv) {
    auto made = capture_common::testing::run_program(argv, {}, 60s);
    ASSERT_TRUE(made && made->exit_code == 0) << argv[0] << ": " << (made ? made->err : made.error().detail);
  }

  // Sentences by the given flite voices with a second of silence after each,
  // as one 16 kHz mono PCM16 file; returns the utterances' [start, end) times.
  std::vector<std::pair<double, double>> speech(const std::vector<std::pair<std::string, std::string>>& parts,
                                                const std::string& out) {
    // join becomes one sox command that concatenates every part, each followed by the same gap
    // file, and ends with the output format and path.
    std::vector<std::string> join = {"sox", "-D"};
    // -n gives sox a null input, and "trim 0 1" keeps one second of silence.
    make({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", file("gap.wav"), "trim", "0", "1"});
    std::vector<std::pair<double, double>> times;
    double at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string raw = file("raw" + std::to_string(i) + ".wav");
      const std::string part = file("part" + std::to_string(i) + ".wav");
      make({"flite", "-voice", parts[i].first, "-t", parts[i].second, "-o", raw});
      make({"sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", part});
      auto length = capture_common::testing::run_program({"soxi", "-D", part}, {}, 60s);
      const double seconds = std::stod(length->out);
      // Each utterance spans [at, at + seconds), and at then also skips the one-second gap. For
      // example, parts of 4.2 s and 3.5 s give [0, 4.2) and [5.2, 8.7).
      times.emplace_back(at, at + seconds);
      at += seconds + 1.0;
      join.push_back(part);
      join.push_back(file("gap.wav"));
    }
    join.insert(join.end(), {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", out});
    make(join);
    return times;
  }

  // Runs the built program with a 120 s limit. A failed launch is recorded as a test failure, and
  // an empty RunResult is returned so the callers' own checks still run.
  static RunResult drumlin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DRUMLIN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = capture_common::testing::run_program(argv, {}, 120s);
    EXPECT_TRUE(run.has_value());
    return run ? *run : RunResult{};
  }

  // Passes exactly the ten arguments that parse accepts.
  static RunResult diarize(const std::string& input, const std::string& model = DRUMLIN_PARAMETERS) {
    return drumlin({"diarize", input, "--model", model, "--device", "cpu", "--preset", "v3-offline", "--format",
                    "json"});
  }

  // The speaker heard longest within [start, end).
  static std::string dominant(const Json& segments, double start, double end) {
    // For each speaker, sums how long its segments overlap [start, end). Segments outside the
    // window give zero or negative overlap and are skipped.
    std::map<std::string, double> heard;
    for (const Json& s : segments) {
      const double overlap = std::min(end, s["end"].get<double>()) - std::max(start, s["start"].get<double>());
      if (overlap > 0) heard[s["speaker"].get<std::string>()] += overlap;
    }
    std::string best;
    double most = 0;
    for (const auto& [speaker, seconds] : heard) {
      // Only a strictly larger total replaces best, so ties go to the name that sorts first. If
      // nothing overlaps, the result is "". For example, speaker_0 with 1.2 s and speaker_1 with
      // 0.8 s gives speaker_0.
      if (seconds > most) {
        most = seconds;
        best = speaker;
      }
    }
    return best;
  }

  fs::path dir_;
};

const std::string kFirst = "the quarterly numbers are ready and the budget looks fine for the next release";
const std::string kSecond = "thank you, I have a question about the schedule for the design review next week";
const std::string kThird = "we can move the design review to thursday if the team agrees with that plan";
const std::string kFourth = "thursday works for me, and I will send the notes to everyone after the meeting";

TEST_F(DrumlinProgram, TwoFliteVoicesComeBackAsTwoSpeakersInTurn) {
  MURLO_REQUIRE_TOOLS("flite", "sox", "soxi");
  const auto times = speech({{"awb", kFirst}, {"slt", kSecond}, {"awb", kThird}, {"slt", kFourth}}, file("two.wav"));
  const RunResult run = diarize(file("two.wav"));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Drops the one trailing line feed before strict parsing.
  auto parsed = session_core::json::parse_strict(run.out.substr(0, run.out.size() - 1));
  ASSERT_TRUE(parsed.has_value()) << run.out;
  const Json& segments = (*parsed)["segments"];
  std::set<std::string> speakers;
  for (const Json& s : segments) {
    EXPECT_LT(s["start"].get<double>(), s["end"].get<double>());
    speakers.insert(s["speaker"].get<std::string>());
  }
  EXPECT_EQ(speakers.size(), 2u) << run.out;
  const std::string a = dominant(segments, times[0].first, times[0].second);
  const std::string b = dominant(segments, times[1].first, times[1].second);
  // Labels are expected in order of first appearance, so the first utterance's voice is speaker_0.
  EXPECT_EQ(a, "speaker_0");
  EXPECT_EQ(b, "speaker_1");
  // The third and fourth utterances check that each voice keeps the label it got on its first
  // turn.
  EXPECT_EQ(dominant(segments, times[2].first, times[2].second), a);
  EXPECT_EQ(dominant(segments, times[3].first, times[3].second), b);
}

TEST_F(DrumlinProgram, OneVoiceIsOneSpeakerAndSilenceIsNone) {
  MURLO_REQUIRE_TOOLS("flite", "sox", "soxi");
  speech({{"awb", kFirst}, {"awb", kSecond}, {"awb", kThird}, {"awb", kFourth}}, file("one.wav"));
  const RunResult one = diarize(file("one.wav"));
  ASSERT_EQ(one.exit_code, 0) << one.err;
  auto parsed = session_core::json::parse_strict(one.out.substr(0, one.out.size() - 1));
  ASSERT_TRUE(parsed.has_value());
  ASSERT_FALSE((*parsed)["segments"].empty());
  for (const Json& s : (*parsed)["segments"]) EXPECT_EQ(s["speaker"], "speaker_0") << one.out;

  make({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", file("quiet.wav"), "trim", "0", "3"});
  const RunResult quiet = diarize(file("quiet.wav"));
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  // Three seconds of digital silence must succeed with an empty list, not an error.
  EXPECT_EQ(quiet.out, "{\"segments\":[]}\n");
}

// Forty different sentences, one a line (the transcription benchmark's varied
// text too); a long recording says them in turn, again and again, each by the
// next voice of its speakers. The first four are kFirst to kFourth.
const std::vector<std::string>& sentences() {
  // Read once, on the first call, into a function-local static. Blank lines are skipped, and an
  // unreadable file gives an empty list, which record reports as a failure.
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    std::ifstream in(DRUMLIN_SENTENCES);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }();
  return lines;
}

// The 16-bit samples of a flite WAV file (16 kHz mono for these voices).
std::vector<std::int16_t> wav_samples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Walks the RIFF chunks from byte 12, just past "RIFF", its size and "WAVE". Each chunk is a
  // 4-byte id and a 4-byte size, padded to an even length. For example, a chunk of size 25
  // advances 8 + 25 + 1 = 34 bytes.
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      // The data size is clamped to the bytes actually present and halved to a sample count, so an
      // odd trailing byte is dropped.
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 2;
      std::vector<std::int16_t> samples(count);
      std::memcpy(samples.data(), bytes.data() + at + 8, count * 2);
      return samples;
    }
    at += 8 + size + (size & 1u);
  }
  // A file with no data chunk gives no samples.
  return {};
}

// Writes the 44-byte header: format 1 (PCM), one channel, 16000 Hz, byte rate 32000 = 16000 × 2,
// block align 2 and 16 bits per sample.
void write_wav(const std::string& path, const std::vector<std::int16_t>& samples) {
  const auto le = [](std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::ofstream out(path, std::ios::binary);
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out << "RIFF";
  // The RIFF size counts everything after its own 8 bytes: the 36 header bytes that follow plus
  // the data.
  le(out, 36 + data, 4);
  out << "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, 1, 2);
  le(out, 16000, 4);
  le(out, 32000, 4);
  le(out, 2, 2);
  le(out, 16, 2);
  out << "data";
  le(out, data, 4);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
}

// Each voice's sentences are synthesised once; recordings of any length are
// laid out from them, a sentence and 0.6 s of silence at a time.
class DrumlinLongRecording : public DrumlinProgram {
 protected:
  // One sentence's span in seconds within the recording, and the index into voices of the voice
  // that said it.
  struct Turn {
    double start = 0;
    double end = 0;
    std::size_t voice = 0;
  };

  std::vector<Turn> record(const std::vector<std::string>& voices, double seconds, const std::string& out) {
    std::vector<std::int16_t> audio;
    std::vector<Turn> turns;
    // 9600 zero samples is 0.6 s at 16000 samples per second.
    const std::vector<std::int16_t> gap(9600, 0);
    const auto& said = sentences();
    if (said.empty()) {
      ADD_FAILURE() << "no sentences in " << DRUMLIN_SENTENCES;
      return turns;
    }
    // Turns are added until the audio reaches seconds, so the last turn may end past it. Voice and
    // sentence both advance with i, so with two voices and 40 sentences, voice 0 only ever says
    // the even-numbered sentences.
    for (std::size_t i = 0; static_cast<double>(audio.size()) / 16000.0 < seconds; ++i) {
      const std::size_t voice = i % voices.size();
      const std::size_t sentence = i % said.size();
      // Synthesis is cached per (voice, sentence). The cases of one test share this fixture, so
      // the 600 s case reuses the speech made for the 120 s cases.
      auto& cached = spoken_[{voices[voice], sentence}];
      if (cached.empty()) {
        // One scratch file serves every synthesis, because its samples are copied out right away.
        const std::string raw = file("flite.wav");
        make({"flite", "-voice", voices[voice], "-t", said[sentence], "-o", raw});
        cached = wav_samples(raw);
        if (cached.empty()) {
          ADD_FAILURE() << "flite wrote no speech";
          return turns;
        }
      }
      const double start = static_cast<double>(audio.size()) / 16000.0;
      audio.insert(audio.end(), cached.begin(), cached.end());
      // A turn's end excludes the gap that follows it.
      turns.push_back({start, static_cast<double>(audio.size()) / 16000.0, voice});
      audio.insert(audio.end(), gap.begin(), gap.end());
    }
    write_wav(out, audio);
    return turns;
  }

  std::map<std::pair<std::string, std::size_t>, std::vector<std::int16_t>> spoken_;
};

// One voice stays one speaker and two or three voices in turn are told apart
// however long the recording grows: the merge criterion's penalty keeps pace
// with the clusters, where diagonal models stopped merging one voice's
// clusters once they held minutes of speech (two voices gave five speakers at
// ten minutes).
TEST_F(DrumlinLongRecording, SpeakerCountHoldsAsRecordingsGrow) {
  MURLO_REQUIRE_TOOLS("flite");
  struct Case {
    std::vector<std::string> voices;
    double seconds;
  };
  const Case cases[] = {
      {{"awb"}, 120}, {{"awb", "slt"}, 120}, {{"awb", "slt", "rms"}, 120}, {{"awb", "slt"}, 600},
  };
  for (const Case& c : cases) {
    const std::string name = testing::PrintToString(c.voices) + " for " + std::to_string(c.seconds) + " s";
    SCOPED_TRACE(name);
    // Each case overwrites the same long.wav.
    const auto turns = record(c.voices, c.seconds, file("long.wav"));
    ASSERT_FALSE(turns.empty());
    const RunResult run = diarize(file("long.wav"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto parsed = session_core::json::parse_strict(run.out.substr(0, run.out.size() - 1));
    ASSERT_TRUE(parsed.has_value()) << run.out;
    const Json& segments = (*parsed)["segments"];
    std::set<std::string> speakers;
    for (const Json& s : segments) speakers.insert(s["speaker"].get<std::string>());
    EXPECT_EQ(speakers.size(), c.voices.size());
    // Every turn goes to its own voice's speaker: the one its first turn got.
    std::map<std::size_t, std::string> label;
    std::size_t right = 0;
    for (const Turn& turn : turns) {
      const std::string heard = dominant(segments, turn.start, turn.end);
      // Each voice's first turn fixes its label, and later turns are counted right when they match
      // it.
      if (!label.contains(turn.voice)) label[turn.voice] = heard;
      if (heard == label[turn.voice]) ++right;
    }
    // At least 98% in integer arithmetic. For example, 150 turns need right ≥ 147, since 147 × 100
    // = 14700 ≥ 150 × 98.
    EXPECT_GE(right * 100, turns.size() * 98) << right << " of " << turns.size();
    std::set<std::string> distinct;
    for (const auto& [voice, speaker] : label) distinct.insert(speaker);
    // Different voices must not share one label.
    EXPECT_EQ(distinct.size(), c.voices.size());
  }
}

TEST_F(DrumlinProgram, RefusesOtherCommandLinesAndBadInputs) {
  MURLO_REQUIRE_TOOLS("sox");
  make({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", file("quiet.wav"), "trim", "0", "1"});
  // Audio at 8000 Hz, a rate other than the 16 kHz of the other inputs, which must end in exit 1.
  make({"sox", "-D", "-n", "-r", "8000", "-c", "1", "-b", "16", file("narrow.wav"), "trim", "0", "1"});
  const std::string model = DRUMLIN_PARAMETERS;
  // Each line breaks parse a different way: no arguments, too few arguments, device "metal",
  // format "text", a repeated --model with no --device, and the command word "split".
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"diarize", file("quiet.wav")},
      {"diarize", file("quiet.wav"), "--model", model, "--device", "metal", "--preset", "v3-offline", "--format", "json"},
      {"diarize", file("quiet.wav"), "--model", model, "--device", "cpu", "--preset", "v3-offline", "--format", "text"},
      {"diarize", file("quiet.wav"), "--model", model, "--model", model, "--preset", "v3-offline", "--format", "json"},
      {"split", file("quiet.wav"), "--model", model, "--device", "cpu", "--preset", "v3-offline", "--format", "json"},
  };
  for (const auto& args : usage) {
    const RunResult run = drumlin(args);
    EXPECT_EQ(run.exit_code, 2) << testing::PrintToString(args);
    // Usage errors print nothing on standard output.
    EXPECT_EQ(run.out, "");
  }
  // A parameter file holding only the schema field.
  std::ofstream(file("bad-model.json")) << R"({"schema":"drumlin-parameters/1"})";
  // Inputs that pass parse but must fail later with exit 1: audio at the wrong rate, a missing
  // input, an incomplete model and a missing model.
  for (const auto& [input, model_file] : std::vector<std::pair<std::string, std::string>>{
           {file("narrow.wav"), model}, {file("missing.wav"), model}, {file("quiet.wav"), file("bad-model.json")},
           {file("quiet.wav"), file("missing.json")}}) {
    const RunResult run = diarize(input, model_file);
    EXPECT_EQ(run.exit_code, 1) << input << " " << model_file;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("drumlin: ")) << run.err;
  }
}

TEST(DrumlinParameters, ShippedFileReadsAndBrokenOnesAreRefused) {
  std::ifstream in(DRUMLIN_PARAMETERS);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = drumlin::parse_parameters(bytes);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The shipped file must parse with max_speakers at most 8. Each edit below changes one value or
  // removes the bic_penalty entry, and every edited text must be refused.
  EXPECT_LE(parsed->max_speakers, 8u);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"max_speakers\": 8", "\"max_speakers\": 9"},
           {"\"cepstra\": 12", "\"cepstra\": 24"},
           {"\"high_hz\": 7600", "\"high_hz\": 9000"},
           {"drumlin-parameters/1", "drumlin-parameters/2"},
           {"\"bic_penalty\": 6.0,", ""}}) {
    std::string changed = bytes;
    const auto at = changed.find(from);
    // Ensures the text being edited exists, so a reformatted file fails here rather than passing
    // unchanged.
    ASSERT_NE(at, std::string::npos) << from;
    changed.replace(at, from.size(), to);
    EXPECT_FALSE(drumlin::parse_parameters(changed).has_value()) << from;
  }
}

}  // namespace
