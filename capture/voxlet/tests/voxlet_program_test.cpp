// The voxlet program as its callers run it: a child process, a record file
// and an exit status. The per-user asset store is redirected through
// XDG_DATA_HOME into each test's own directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/testing/process_fixture.hpp"
#include "common/testing/wav_fixture.hpp"
#include "audio.hpp"
#include "json.hpp"

namespace {

namespace fs = std::filesystem;
using capture_common::testing::RunResult;
using capture_common::testing::TempDir;
using capture_common::testing::read_file;
using session_core::json::Json;
using std::chrono::seconds;

// Words of `heard` that differ from `said`: substitutions, insertions and
// deletions, as a word error rate counts them.
std::size_t word_errors(const std::string& said, const std::string& heard) {
  const auto split = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
  };
  const auto a = split(said);
  const auto b = split(heard);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

class VoxletProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TempDir::create("voxlet-test");
    ASSERT_TRUE(made) << made.error().detail;
    dir_.emplace(std::move(*made));
  }

  std::string file(const std::string& name) const { return dir_->file(name); }

  RunResult voxlet(std::vector<std::string> args) const {
    args.insert(args.begin(), VOXLET_BINARY);
    auto result = capture_common::testing::run_program(args, {"XDG_DATA_HOME=" + file("data")}, seconds(120));
    EXPECT_TRUE(result) << result.error().detail;
    return result ? *result : RunResult{};
  }

  // The record at `path`: private, compact, with no final line break.
  Json record(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto bytes = read_file(path);
    EXPECT_TRUE(bytes && !bytes->empty() && bytes->back() != '\n');
    auto parsed = session_core::json::parse_strict(bytes.value_or(""));
    EXPECT_TRUE(parsed) << bytes.value_or("");
    return parsed ? *parsed : Json();
  }

  std::optional<TempDir> dir_;
};

TEST_F(VoxletProgram, UsageErrorsExitOneWithTheFixedLineAndNoRecord) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--capabilities", "--install-assets", "--out", file("r.json")},
      {"--capabilities", "--locale", "--out", file("r.json")},
      {"--transcribe", "--out", file("r.json")},
  };
  for (const auto& args : cases) {
    const RunResult result = voxlet(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "voxlet failed\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(file("r.json")));
  }
}

TEST_F(VoxletProgram, InstallationMovesTheProbeFromAssetsRequiredToReady) {
  const RunResult before = voxlet({"--capabilities", "--out", file("before.json")});
  EXPECT_EQ(before.exit_code, 0);
  EXPECT_EQ(before.err, "");
  const Json probe = record(file("before.json"));
  EXPECT_EQ(probe["state"], "assets-required");
  EXPECT_EQ(probe["reason"], "Apple on-device speech assets must be installed explicitly");
  EXPECT_EQ(probe["locale"], "en-US");
  EXPECT_EQ(probe["asset_identity"], "os-managed");
  EXPECT_FALSE(probe["os_version"].get<std::string>().empty());

  // "--out" given twice: the second path wins.
  const RunResult install =
      voxlet({"--out", file("ignored.json"), "--install-assets", "--locale", "en-US", "--out", file("installed.json")});
  EXPECT_EQ(install.exit_code, 0) << install.err;
  EXPECT_FALSE(fs::exists(file("ignored.json")));
  const Json installed = record(file("installed.json"));
  EXPECT_EQ(installed["state"], "ready");
  EXPECT_FALSE(installed.contains("reason"));

  const fs::path receipt = fs::path(file("data")) / "app.murlo.voxlet/speech-assets/en-US/assets.json";
  ASSERT_TRUE(fs::exists(receipt));
  const auto installed_at = fs::last_write_time(receipt);
  const RunResult again = voxlet({"--install-assets", "--out", file("again.json")});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(record(file("again.json"))["state"], "ready");
  EXPECT_EQ(fs::last_write_time(receipt), installed_at);  // nothing copied again

  const RunResult after = voxlet({"--capabilities", "--out", file("after.json")});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(record(file("after.json"))["state"], "ready");
}

TEST_F(VoxletProgram, UnsupportedLocaleIsAnAnswerToTheProbeAndAFailureToInstall) {
  const RunResult probe = voxlet({"--capabilities", "--locale", "fr-FR", "--out", file("probe.json")});
  EXPECT_EQ(probe.exit_code, 0);
  const Json answer = record(file("probe.json"));
  EXPECT_EQ(answer["state"], "unavailable");
  EXPECT_EQ(answer["reason"], "requested locale is unsupported");
  EXPECT_EQ(answer["locale"], "fr-FR");

  const RunResult install = voxlet({"--install-assets", "--locale", "fr-FR", "--out", file("install.json")});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.err, "voxlet failed\n");
  const Json failure = record(file("install.json"));
  EXPECT_EQ(failure["state"], "unavailable");
  EXPECT_EQ(failure["reason"], "requested locale is unsupported");
}

TEST_F(VoxletProgram, TranscriptionFailuresWriteTheFixedFailureRecord) {
  using capture_common::testing::WavFormat;
  using capture_common::testing::WavSample;
  ASSERT_TRUE(capture_common::testing::write_tone_wav(file("stereo.wav"), WavFormat{16000, 2, WavSample::Int16},
                                                      440, 0.2, 0.5));
  ASSERT_TRUE(capture_common::testing::write_tone_wav(file("tone.wav"), WavFormat{}, 440, 0.2, 0.5));
  const std::string failure =
      R"({"engine":"apple","error":"Apple speech transcription failed","locale":"en-us",)"
      R"("memory_scope":"process-only; Apple system service not included","model_identity":"not available",)"
      R"("runs":[],"schema":"speech-engine-result/1","setup_seconds":0.0,"status":"error"})";

  // Before the assets are installed, then with a file of the wrong format.
  const RunResult not_ready =
      voxlet({"--transcribe", "--locale", "en-us", "--audio", file("tone.wav"), "--out", file("a.json")});
  EXPECT_EQ(not_ready.exit_code, 1);
  EXPECT_EQ(not_ready.err, "voxlet failed\n");
  record(file("a.json"));
  EXPECT_EQ(read_file(file("a.json")), failure);

  ASSERT_EQ(voxlet({"--install-assets", "--out", file("i.json")}).exit_code, 0);
  const RunResult stereo =
      voxlet({"--transcribe", "--locale", "en-us", "--audio", file("stereo.wav"), "--out", file("b.json")});
  EXPECT_EQ(stereo.exit_code, 1);
  EXPECT_EQ(read_file(file("b.json")), failure);

  // A FIFO under a WAV name is refused at once; no writer ever opens it, so a
  // blocking open would hang until the run's time bound.
  ASSERT_EQ(::mkfifo(file("pipe.wav").c_str(), 0600), 0);
  const auto began = std::chrono::steady_clock::now();
  const RunResult fifo =
      voxlet({"--transcribe", "--locale", "en-us", "--audio", file("pipe.wav"), "--out", file("c.json")});
  EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(60));
  EXPECT_EQ(fifo.exit_code, 1);
  EXPECT_EQ(read_file(file("c.json")), failure);
}

// Real speech: two sentences from flite's awb voice with two seconds of
// silence between them, joined (and brought to 16 kHz mono PCM16 whatever
// flite wrote) by sox. The silence must split them into two utterances.
TEST_F(VoxletProgram, SpokenWordsComeBackAsTimedSegmentsAndUtterances) {
  MURLO_REQUIRE_TOOLS("flite", "sox");
  const std::string first = "hello world, this is a test of the meeting recorder";
  const std::string second = "the second sentence comes after a pause";
  // Without dither (-D) the gap is exact silence and the input is the same
  // on every run; sox would otherwise add fresh random noise each time.
  const std::vector<std::vector<std::string>> steps = {
      {"flite", "-voice", "awb", "-t", first, "-o", file("first.wav")},
      {"flite", "-voice", "awb", "-t", second, "-o", file("second.wav")},
      {"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", file("gap.wav"), "trim", "0", "2"},
      {"sox", "-D", file("first.wav"), file("gap.wav"), file("second.wav"), "-r", "16000", "-c", "1", "-b", "16",
       "-e", "signed-integer", file("speech.wav")},
  };
  for (const auto& step : steps) {
    auto made = capture_common::testing::run_program(step, {}, seconds(60));
    ASSERT_TRUE(made && made->exit_code == 0) << step[0] << ": " << (made ? made->err : made.error().detail);
  }
  auto audio = voxlet::ValidatedAudio::open(file("speech.wav"));
  ASSERT_TRUE(audio) << audio.error().text;
  const double duration = audio->duration_seconds();

  ASSERT_EQ(voxlet({"--install-assets", "--out", file("i.json")}).exit_code, 0);
  const RunResult run =
      voxlet({"--transcribe", "--audio", file("speech.wav"), "--out", file("result.json")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Json result = record(file("result.json"));
  EXPECT_EQ(result["schema"], "speech-engine-result/1");
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["engine"], "apple");
  EXPECT_EQ(result["locale"], "en-US");
  EXPECT_FALSE(result.contains("error"));
  EXPECT_FALSE(result["engine_version"].get<std::string>().empty());
  ASSERT_EQ(result["runs"].size(), 1u);
  const Json& r = result["runs"][0];
  const std::string first_said = "hello world this is a test of the meeting recorder";
  const std::string second_said = "the second sentence comes after a pause";
  const std::string spoken = first_said + " " + second_said;
  // Each utterance is decoded alone with its own cepstral mean, which hears
  // the last word of the first sentence as "ricardo"; one word in nineteen.
  EXPECT_LE(word_errors(spoken, r["text"].get<std::string>()), 1u) << r["text"];
  EXPECT_EQ(r["process_seconds"], r["total_seconds"]);
  EXPECT_GT(r["process_peak_rss_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(r["timing_issue_count"], 0);

  std::string words;
  double previous_end = 0;
  for (const Json& s : r["segments"]) {
    const double start = s["start"].get<double>();
    const double end = s["end"].get<double>();
    EXPECT_LE(previous_end, start + 1e-9);
    EXPECT_LT(start, end);
    EXPECT_LE(end, duration + 1e-9);
    previous_end = end;
    words += (words.empty() ? "" : " ") + s["text"].get<std::string>();
  }
  EXPECT_EQ(words, r["text"]);
  ASSERT_EQ(r["utterances"].size(), 2u);
  EXPECT_LE(word_errors(first_said, r["utterances"][0]["text"].get<std::string>()), 1u);
  EXPECT_EQ(r["utterances"][1]["text"], second_said);
  // The second sentence starts after the first one and the gap.
  EXPECT_GT(r["utterances"][1]["start"].get<double>(), r["utterances"][0]["end"].get<double>() + 1.5);
  for (const Json& u : r["utterances"]) {
    EXPECT_GE(u["start"].get<double>(), 0.0);
    EXPECT_LT(u["start"].get<double>(), u["end"].get<double>());
    EXPECT_LE(u["end"].get<double>(), duration + 1e-9);
  }

  // A caller's utterance plan is followed: cut in the gap, each sentence is
  // heard alone, timed from the start of the file; the whole file as one
  // utterance gives one result with both sentences.
  const auto cut = static_cast<std::uint64_t>(
      (r["utterances"][0]["end"].get<double>() + r["utterances"][1]["start"].get<double>()) / 2 * 16000);
  const auto planned = [&](const std::string& offsets, const std::string& out) {
    const RunResult given = voxlet(
        {"--transcribe", "--audio", file("speech.wav"), "--utterance-offsets", offsets, "--out", file(out)});
    EXPECT_EQ(given.exit_code, 0) << offsets;
    return record(file(out))["runs"][0];
  };
  const Json split = planned("0," + std::to_string(cut), "split.json");
  ASSERT_EQ(split["utterances"].size(), 2u);
  EXPECT_EQ(split["utterances"][0]["text"], r["utterances"][0]["text"]);
  EXPECT_EQ(split["utterances"][1]["text"], r["utterances"][1]["text"]);
  EXPECT_GE(split["utterances"][1]["start"].get<double>(), static_cast<double>(cut) / 16000);
  EXPECT_NEAR(split["utterances"][1]["start"].get<double>(), r["utterances"][1]["start"].get<double>(), 0.1);
  const Json whole = planned("0", "whole.json");
  ASSERT_EQ(whole["utterances"].size(), 1u);
  const std::string both = whole["utterances"][0]["text"].get<std::string>();
  EXPECT_TRUE(both.starts_with("hello world") && both.ends_with("after a pause")) << both;

  // An offset past the end of the audio is a failed transcription.
  const RunResult outside = voxlet({"--transcribe", "--audio", file("speech.wav"), "--utterance-offsets",
                                    "0," + std::to_string(audio->total_samples() + 1), "--out", file("bad.json")});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(record(file("bad.json"))["status"], "error");
}

// The serving mode builds the model once and forks a transcription per
// request: each record is the one "--transcribe" writes for the same file and
// plan, whatever the serving process transcribed before or beside it.
TEST_F(VoxletProgram, ServingAnswersEachRequestWithTheRecordOfItsOwnRun) {
  MURLO_REQUIRE_TOOLS("flite", "sox");
  const std::vector<std::vector<std::string>> steps = {
      {"flite", "-voice", "slt", "-t", "please send the report to the whole team before noon", "-o", file("a.wav")},
      {"flite", "-voice", "awb", "-t", "we will meet again on thursday to review the budget", "-o", file("b.wav")},
      {"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", file("gap.wav"), "trim", "0", "1"},
      {"sox", "-D", file("a.wav"), file("gap.wav"), file("b.wav"), "-r", "16000", "-c", "1", "-b", "16", "-e",
       "signed-integer", file("speech.wav")},
  };
  for (const auto& step : steps) {
    auto made = capture_common::testing::run_program(step, {}, seconds(60));
    ASSERT_TRUE(made && made->exit_code == 0) << step[0] << ": " << (made ? made->err : made.error().detail);
  }
  const auto serve = [&](const std::string& requests, const std::string& workers) {
    std::ofstream(file("requests")) << requests;
    return capture_common::testing::run_program(
        {"/bin/sh", "-c", "exec \"$0\" --serve --workers \"$1\" < \"$2\"", VOXLET_BINARY, workers,
         file("requests")},
        {"XDG_DATA_HOME=" + file("data")}, seconds(120));
  };
  // Without assets the server fails before it reads a request.
  auto early = serve("{\"audio\":\"" + file("speech.wav") + "\",\"out\":\"" + file("x.json") + "\"}\n", "1");
  ASSERT_TRUE(early) << early.error().detail;
  EXPECT_EQ(early->exit_code, 1);
  EXPECT_EQ(early->err, "voxlet failed\n");
  EXPECT_EQ(early->out, "");
  EXPECT_FALSE(fs::exists(file("x.json")));

  ASSERT_EQ(voxlet({"--install-assets", "--out", file("i.json")}).exit_code, 0);
  // What a run reports of itself (time, memory) differs from run to run.
  const auto words_of = [&](const std::string& path) {
    Json r = record(path);
    for (const char* key : {"process_seconds", "total_seconds", "process_peak_rss_bytes"}) {
      EXPECT_TRUE(r["runs"][0].contains(key));
      r["runs"][0].erase(key);
    }
    return r;
  };
  ASSERT_EQ(voxlet({"--transcribe", "--audio", file("speech.wav"), "--out", file("alone-whole.json")}).exit_code, 0);
  ASSERT_EQ(voxlet({"--transcribe", "--audio", file("speech.wav"), "--utterance-offsets", "0,20000,41000", "--out",
                    file("alone-split.json")})
                .exit_code,
            0);
  const Json whole = words_of(file("alone-whole.json"));
  const Json split = words_of(file("alone-split.json"));
  EXPECT_GE(whole["runs"][0]["utterances"].size(), 2u);
  EXPECT_NE(whole, split);

  for (const std::string workers : {"1", "3"}) {
    SCOPED_TRACE(workers);
    std::string requests;
    std::vector<std::string> expected_lines;
    const auto request = [&](const std::string& audio, const std::string& out, const std::string& extra) {
      requests += "{\"audio\":\"" + audio + "\",\"out\":\"" + file(out) + "\"" + extra + "}\n";
    };
    request(file("speech.wav"), "s1.json", "");
    request(file("speech.wav"), "s2.json", ",\"utterance_offsets\":[0,20000,41000]");
    request(file("missing.wav"), "s3.json", "");
    request(file("speech.wav"), "s4.json", "");
    requests.pop_back();  // the last request needs no line break
    auto served = serve(requests, workers);
    ASSERT_TRUE(served) << served.error().detail;
    EXPECT_EQ(served->exit_code, 0) << served->err;
    EXPECT_EQ(served->err, "");
    // One answer a request, in the order the transcriptions end.
    std::vector<std::string> lines;
    std::istringstream in(served->out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "{\"ok\":false,\"out\":\"" + file("s3.json") + "\"}",
                         "{\"ok\":true,\"out\":\"" + file("s1.json") + "\"}",
                         "{\"ok\":true,\"out\":\"" + file("s2.json") + "\"}",
                         "{\"ok\":true,\"out\":\"" + file("s4.json") + "\"}",
                     }));
    EXPECT_EQ(words_of(file("s1.json")), whole);
    EXPECT_EQ(words_of(file("s4.json")), whole);
    EXPECT_EQ(words_of(file("s2.json")), split);
    const Json failure = record(file("s3.json"));
    EXPECT_EQ(failure["status"], "error");
    EXPECT_EQ(failure["runs"], Json::array());
    for (const char* out : {"s1.json", "s2.json", "s3.json", "s4.json"}) fs::remove(file(out));
  }

  // A malformed request ends the server: what ran before it is answered,
  // nothing after it is read.
  for (const std::string& bad : std::vector<std::string>{"not json", "{\"audio\":\"speech.wav\",\"out\":\"" + file("r.json") + "\"}",
                                "{\"audio\":\"" + file("speech.wav") + "\",\"out\":\"" + file("r.json") +
                                    "\",\"utterance_offsets\":[5]}"}) {
    SCOPED_TRACE(bad);
    auto served = serve("{\"audio\":\"" + file("speech.wav") + "\",\"out\":\"" + file("first.json") + "\"}\n" + bad +
                            "\n{\"audio\":\"" + file("speech.wav") + "\",\"out\":\"" + file("after.json") + "\"}\n",
                        "1");
    ASSERT_TRUE(served) << served.error().detail;
    EXPECT_EQ(served->exit_code, 1);
    EXPECT_EQ(served->err, "voxlet failed\n");
    EXPECT_EQ(served->out, "{\"ok\":true,\"out\":\"" + file("first.json") + "\"}\n");
    EXPECT_EQ(words_of(file("first.json")), whole);
    EXPECT_FALSE(fs::exists(file("r.json")));
    EXPECT_FALSE(fs::exists(file("after.json")));
    fs::remove(file("first.json"));
  }
}

}  // namespace
