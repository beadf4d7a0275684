// drumlin as the worker runs it: real flite speech, joined by sox into one
// 16 kHz mono file, analysed by the built program with the shipped
// parameter file.
#include <chrono>
#include <filesystem>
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

  static void make(const std::vector<std::string>& argv) {
    auto made = capture_common::testing::run_program(argv, {}, 60s);
    ASSERT_TRUE(made && made->exit_code == 0) << argv[0] << ": " << (made ? made->err : made.error().detail);
  }

  // Sentences by the given flite voices with a second of silence after each,
  // as one 16 kHz mono PCM16 file; returns the utterances' [start, end) times.
  std::vector<std::pair<double, double>> speech(const std::vector<std::pair<std::string, std::string>>& parts,
                                                const std::string& out) {
    std::vector<std::string> join = {"sox", "-D"};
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
      times.emplace_back(at, at + seconds);
      at += seconds + 1.0;
      join.push_back(part);
      join.push_back(file("gap.wav"));
    }
    join.insert(join.end(), {"-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", out});
    make(join);
    return times;
  }

  static RunResult drumlin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DRUMLIN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = capture_common::testing::run_program(argv, {}, 120s);
    EXPECT_TRUE(run.has_value());
    return run ? *run : RunResult{};
  }

  static RunResult diarize(const std::string& input, const std::string& model = DRUMLIN_PARAMETERS) {
    return drumlin({"diarize", input, "--model", model, "--device", "cpu", "--preset", "v3-offline", "--format",
                    "json"});
  }

  // The speaker heard longest within [start, end).
  static std::string dominant(const Json& segments, double start, double end) {
    std::map<std::string, double> heard;
    for (const Json& s : segments) {
      const double overlap = std::min(end, s["end"].get<double>()) - std::max(start, s["start"].get<double>());
      if (overlap > 0) heard[s["speaker"].get<std::string>()] += overlap;
    }
    std::string best;
    double most = 0;
    for (const auto& [speaker, seconds] : heard) {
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
  EXPECT_EQ(a, "speaker_0");
  EXPECT_EQ(b, "speaker_1");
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
  EXPECT_EQ(quiet.out, "{\"segments\":[]}\n");
}

TEST_F(DrumlinProgram, RefusesOtherCommandLinesAndBadInputs) {
  MURLO_REQUIRE_TOOLS("sox");
  make({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", file("quiet.wav"), "trim", "0", "1"});
  make({"sox", "-D", "-n", "-r", "8000", "-c", "1", "-b", "16", file("narrow.wav"), "trim", "0", "1"});
  const std::string model = DRUMLIN_PARAMETERS;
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
    EXPECT_EQ(run.out, "");
  }
  std::ofstream(file("bad-model.json")) << R"({"schema":"drumlin-parameters/1"})";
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
  EXPECT_LE(parsed->max_speakers, 8u);
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"max_speakers\": 8", "\"max_speakers\": 9"},
           {"\"cepstra\": 12", "\"cepstra\": 24"},
           {"\"high_hz\": 7600", "\"high_hz\": 9000"},
           {"drumlin-parameters/1", "drumlin-parameters/2"},
           {"\"bic_penalty\": 4.0,", ""}}) {
    std::string changed = bytes;
    const auto at = changed.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    changed.replace(at, from.size(), to);
    EXPECT_FALSE(drumlin::parse_parameters(changed).has_value()) << from;
  }
}

}  // namespace
