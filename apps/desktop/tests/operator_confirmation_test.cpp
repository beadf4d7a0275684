// The polkit confirmation against scripts standing in for pkcheck and
// pkaction (the real ones need a system bus and an agent with a person at
// it), and the policy file that declares its actions.
#include "operator_confirmation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

fs::path write_script(const fs::path& path, const std::string& body) {
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body;
  }
  ::chmod(path.c_str(), 0700);
  return path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DeviceOwnerConfirmation, PkcheckExitStatusesMapToTheThreeOutcomes) {
  TempDir tmp("murlo-polkit");
  struct Case {
    std::string body;
    ConfirmationOutcome expected;
  };
  const Case cases[] = {
      {"exit 0\n", ConfirmationOutcome::Confirmed},
      {"exit 1\n", ConfirmationOutcome::Declined},     // not authorized (wrong password)
      {"exit 3\n", ConfirmationOutcome::Declined},     // the prompt was dismissed
      {"exit 2\n", ConfirmationOutcome::Unavailable},  // no agent could ask
      {"exit 126\n", ConfirmationOutcome::Unavailable},  // polkit unreachable
      {"exit 127\n", ConfirmationOutcome::Unavailable},  // the action is not registered
      {"kill -KILL $$\n", ConfirmationOutcome::Unavailable},
  };
  for (const auto& c : cases) {
    const fs::path args = tmp.path() / "args";
    fs::remove(args);
    const fs::path pkcheck = write_script(tmp.path() / "pkcheck", "echo \"$@\" > '" + args.string() + "'\n" + c.body);
    DeviceOwnerConfirmation confirmation(PolkitPrograms{pkcheck.string(), "/nonexistent"});
    EXPECT_EQ(confirmation.confirm(kRemoveLockReason), c.expected) << c.body;
    // The subject is this process, named with its start time and user.
    const std::regex expected("--action-id org\\.murlo\\.desktop\\.remove-meeting-lock --process " +
                              std::to_string(::getpid()) + ",[0-9]+," + std::to_string(::getuid()) +
                              " --allow-user-interaction\n");
    EXPECT_TRUE(std::regex_match(read_text(args), expected)) << read_text(args);
  }
}

TEST(DeviceOwnerConfirmation, EachReasonAsksItsOwnActionAndNothingElseIsAsked) {
  TempDir tmp("murlo-polkit");
  const fs::path args = tmp.path() / "args";
  const fs::path pkcheck = write_script(tmp.path() / "pkcheck", "echo \"$2\" >> '" + args.string() + "'\nexit 0\n");
  DeviceOwnerConfirmation confirmation(PolkitPrograms{pkcheck.string(), "/nonexistent"});
  for (auto kind : {LockedActionKind::Open, LockedActionKind::Export, LockedActionKind::Playback}) {
    EXPECT_EQ(confirmation.confirm(reason_for(kind)), ConfirmationOutcome::Confirmed);
  }
  EXPECT_EQ(confirmation.confirm("delete every meeting"), ConfirmationOutcome::Unavailable);
  EXPECT_EQ(read_text(args),
            "org.murlo.desktop.open-locked-meeting\norg.murlo.desktop.export-locked-meeting\n"
            "org.murlo.desktop.play-locked-meeting\n");
}

TEST(DeviceOwnerConfirmation, WithoutPolkitNothingCanBeConfirmed) {
  DeviceOwnerConfirmation missing(PolkitPrograms{"/nonexistent/pkcheck", "/nonexistent/pkaction"});
  EXPECT_EQ(missing.confirm(kOpenReason), ConfirmationOutcome::Unavailable);
  EXPECT_FALSE(missing.available());
}

TEST(DeviceOwnerConfirmation, AvailableOnlyWhenPolkitKnowsEveryAction) {
  TempDir tmp("murlo-polkit");
  const fs::path knows_all = write_script(tmp.path() / "all", "exit 0\n");
  EXPECT_TRUE(DeviceOwnerConfirmation(PolkitPrograms{"/nonexistent", knows_all.string()}).available());
  // polkit answers, but one action was never installed.
  const fs::path misses_one =
      write_script(tmp.path() / "some", "[ \"$2\" = org.murlo.desktop.play-locked-meeting ] && exit 1\nexit 0\n");
  EXPECT_FALSE(DeviceOwnerConfirmation(PolkitPrograms{"/nonexistent", misses_one.string()}).available());
}

// The program's table and the installed policy must agree: an action the
// file does not declare is "not registered" and every prompt would answer
// unavailable.
TEST(PolkitPolicy, DeclaresEachReasonAsItsOwnActionForTheUsersOwnPassword) {
  const std::string policy = read_text(MURLO_POLKIT_POLICY);
  ASSERT_FALSE(policy.empty());
  const std::regex action_re(R"re(<action id="([^"]+)">\s*<description>[^<]+</description>\s*<message>([^<]+)</message>\s*<defaults>\s*<allow_any>auth_self</allow_any>\s*<allow_inactive>auth_self</allow_inactive>\s*<allow_active>auth_self</allow_active>\s*</defaults>\s*</action>)re");
  std::vector<std::pair<std::string, std::string>> declared;
  for (std::sregex_iterator it(policy.begin(), policy.end(), action_re), end; it != end; ++it) {
    declared.emplace_back((*it)[1], (*it)[2]);
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& action : kPolkitActions) expected.emplace_back(action.action_id, action.reason);
  EXPECT_EQ(declared, expected);
}

}  // namespace
}  // namespace desktop
