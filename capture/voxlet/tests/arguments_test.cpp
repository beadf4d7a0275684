/*
 * Checks parse_arguments against the voxlet command-line grammar. Each malformed argument vector
 * must fail with a Usage error whose text is one exact fixed line. Each well-formed vector must
 * yield the command, output path, locale, audio path, utterance offsets and worker count it names.
 * Case tables share one loop per test, so a new grammar rule becomes a new row. Every test builds
 * its own vectors, and no state is shared.
 */
#include <gtest/gtest.h>

#include "arguments.hpp"

namespace {

using voxlet::Command;
using voxlet::HelperError;
using voxlet::parse_arguments;

// The rows also fix which check wins when several apply. An empty vector reports the missing
// command and --out first. Two commands count as too many even when they are the same flag. A
// trailing --out with no value gets the absolute-path text rather than the "required" text.
TEST(VoxletArguments, GrammarErrorsCarryTheirUsageText) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{}, "command and --out are required"},
      {{"--capabilities", "--install-assets", "--out", "/r.json"}, "exactly one command is required"},
      {{"--capabilities", "--capabilities", "--out", "/r.json"}, "exactly one command is required"},
      {{"--capabilities"}, "command and --out are required"},
      {{"--out", "/r.json"}, "command and --out are required"},
      {{"--capabilities", "--out", "r.json"}, "--out requires an absolute path"},
      {{"--capabilities", "--out"}, "--out requires an absolute path"},
      {{"--capabilities", "--out", "/r.json", "--locale"}, "--locale requires a BCP-47 identifier"},
      {{"--capabilities", "--locale", "", "--out", "/r.json"}, "--locale requires a BCP-47 identifier"},
      // "--out" is taken as the locale, so the path is left over.
      {{"--capabilities", "--locale", "--out", "/r.json"}, "unrecognized arguments"},
      {{"--capabilities", "--audio", "/a.wav", "--out", "/r.json"}, "--audio is only accepted by --transcribe"},
      {{"--transcribe", "--out", "/r.json"}, "--transcribe requires --audio"},
      {{"--transcribe", "--audio", "a.wav", "--out", "/r.json"}, "--audio requires an absolute WAV path"},
      {{"--Capabilities", "--out", "/r.json"}, "unrecognized arguments"},
      {{"--capabilities", "--utterance-offsets", "0", "--out", "/r.json"},
       "--utterance-offsets is only accepted by --transcribe"},
  };
  // ASSERT_FALSE stops the test at the first row that parses, so parsed.error() is never read from
  // a successful result.
  for (const Case& c : cases) {
    auto parsed = parse_arguments(c.args);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind, HelperError::Kind::Usage);
    EXPECT_EQ(parsed.error().text, c.text);
  }
}

// The utterance plan: sample offsets from 0, each above the one before.
TEST(VoxletArguments, UtteranceOffsetsStartAtZeroAndIncrease) {
  const std::vector<std::string> base = {"--transcribe", "--audio", "/a.wav", "--out", "/r.json"};
  // Each rejected value breaks one rule: empty list, a first offset other than 0, a repeated
  // offset, a decreasing one, non-digits, an empty field, a trailing comma, a signed zero,
  // exponent notation, and a 19-digit offset.
  for (const std::string bad : {"", "5,10", "0,10,10", "0,20,10", "0,x", "0,,5", "0,", "-0", "0,1e3",
                                "0,1234567890123456789"}) {
    auto args = base;
    args.insert(args.end(), {"--utterance-offsets", bad});
    auto parsed = parse_arguments(args);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text, "--utterance-offsets requires increasing sample offsets from 0") << bad;
  }
  // --utterance-offsets as the last argument has no value; only the failure is checked here, not
  // its text.
  auto last = base;
  last.push_back("--utterance-offsets");
  EXPECT_FALSE(parse_arguments(last));

  auto args = base;
  args.insert(args.end(), {"--utterance-offsets", "0,16000,32160"});
  auto parsed = parse_arguments(args);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->utterance_offsets, (std::vector<std::uint64_t>{0, 16000, 32160}));
  // Without the option the offsets stay empty (no value at all), which is distinct from a
  // one-utterance plan of "0".
  EXPECT_FALSE(parse_arguments(base)->utterance_offsets);
}

TEST(VoxletArguments, OptionsComeInAnyOrderAndLaterValuesWin) {
  // Options may come in any order, and a repeated option keeps its last value. --locale takes the
  // next token even when it starts with dashes, so "--odd" becomes the locale. An upper-case .WAV
  // extension is accepted.
  auto parsed = parse_arguments({"--out", "/first.json", "--locale", "fr-FR", "--audio", "/x.WAV",
                                 "--transcribe", "--out", "/second.json", "--locale", "--odd"});
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->command, Command::Transcribe);
  EXPECT_EQ(parsed->output, "/second.json");
  EXPECT_EQ(parsed->locale, "--odd");
  EXPECT_EQ(parsed->audio, "/x.WAV");

  // With no --locale the locale is en-US, and with no --audio the audio stays absent.
  auto defaults = parse_arguments({"--install-assets", "--out", "/r.json"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->command, Command::InstallAssets);
  EXPECT_EQ(defaults->locale, "en-US");
  EXPECT_FALSE(defaults->audio);
}

// The serving command: its answers go where each request says, so it takes
// no record path, and only it takes a worker count.
TEST(VoxletArguments, ServingTakesAWorkerCountAndNoRecordPath) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // --workers takes only a plain decimal count from 1 to 64. A leading zero, a sign or trailing
  // text are refused with the same text as an out-of-range count. With no command at all, the
  // missing command and --out check wins over the workers rule.
  const Case cases[] = {
      {{"--serve", "--out", "/r.json"}, "--out is not accepted by --serve"},
      {{"--serve", "--audio", "/a.wav"}, "--audio is only accepted by --transcribe"},
      {{"--serve", "--utterance-offsets", "0"}, "--utterance-offsets is only accepted by --transcribe"},
      {{"--serve", "--transcribe", "--audio", "/a.wav", "--out", "/r.json"}, "exactly one command is required"},
      {{"--transcribe", "--audio", "/a.wav", "--out", "/r.json", "--workers", "2"},
       "--workers is only accepted by --serve"},
      {{"--capabilities", "--out", "/r.json", "--workers", "2"}, "--workers is only accepted by --serve"},
      {{"--serve", "--workers"}, "--workers requires a count from 1 to 64"},
      {{"--serve", "--workers", "0"}, "--workers requires a count from 1 to 64"},
      {{"--serve", "--workers", "65"}, "--workers requires a count from 1 to 64"},
      {{"--serve", "--workers", "-1"}, "--workers requires a count from 1 to 64"},
      {{"--serve", "--workers", "4x"}, "--workers requires a count from 1 to 64"},
      {{"--serve", "--workers", "004"}, "--workers requires a count from 1 to 64"},
      {{"--workers", "2"}, "command and --out are required"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_arguments(c.args);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind, HelperError::Kind::Usage);
    EXPECT_EQ(parsed.error().text, c.text);
  }

  // --serve alone parses, with 1 worker and locale en-US. In the second call the later --workers 4
  // beats the earlier 64, and en_US is kept as given rather than normalised.
  auto plain = parse_arguments({"--serve"});
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->command, Command::Serve);
  EXPECT_EQ(plain->workers, 1u);
  EXPECT_EQ(plain->locale, "en-US");
  auto four = parse_arguments({"--locale", "en_US", "--workers", "64", "--serve", "--workers", "4"});
  ASSERT_TRUE(four) << four.error().text;
  EXPECT_EQ(four->workers, 4u);
  EXPECT_EQ(four->locale, "en_US");
}

}  // namespace
