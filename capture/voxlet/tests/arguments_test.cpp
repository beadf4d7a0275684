#include <gtest/gtest.h>

#include "arguments.hpp"

namespace {

using voxlet::Command;
using voxlet::HelperError;
using voxlet::parse_arguments;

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
  };
  for (const Case& c : cases) {
    auto parsed = parse_arguments(c.args);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind, HelperError::Kind::Usage);
    EXPECT_EQ(parsed.error().text, c.text);
  }
}

TEST(VoxletArguments, OptionsComeInAnyOrderAndLaterValuesWin) {
  auto parsed = parse_arguments({"--out", "/first.json", "--locale", "fr-FR", "--audio", "/x.WAV",
                                 "--transcribe", "--out", "/second.json", "--locale", "--odd"});
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->command, Command::Transcribe);
  EXPECT_EQ(parsed->output, "/second.json");
  EXPECT_EQ(parsed->locale, "--odd");
  EXPECT_EQ(parsed->audio, "/x.WAV");

  auto defaults = parse_arguments({"--install-assets", "--out", "/r.json"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->command, Command::InstallAssets);
  EXPECT_EQ(defaults->locale, "en-US");
  EXPECT_FALSE(defaults->audio);
}

}  // namespace
