/*
 * Tests the capture-ownership receipt and the orphan recovery built on it. Receipts are checked in
 * memory by validate, turned into a fixed JSON text and parsed back, and stored once with
 * write_ownership_receipt. Recovery is first driven through a scripted ProcessInspector and a
 * recording GroupSignaler, so each outcome of recover_owned_group_and_wait can be forced. The
 * later tests run the same paths with SystemProcessInspector, SystemGroupSignaler and real child
 * processes. Boot-time pinning is tested between the two, because the system inspector takes start
 * times from the pinned boot time.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "json.hpp"
#include "ownership.hpp"
#include "process_group_fixture.hpp"
#include "runtime.hpp"
#include "runtime_test_support.hpp"
#include "spawn.hpp"

namespace {

using namespace session_core::supervision;
using session_core::json::Json;
namespace spawn = session_core::spawn;
using namespace std::chrono_literals;

// Sixty-four lower-case hex characters is the digest shape validate accepts. The upper-case and
// 63-character cases below each break this shape in one way.
const std::string kDigest(64, 'a');

// Path and digest are fixed so helpers differ only in pid and start time. The default start 1000
// is nonzero, and the "zero start time" case shows validate refuses zero.
ProcessIdentity identity(std::uint32_t pid, std::uint64_t start = 1000) {
  return ProcessIdentity{pid, start, "/opt/murlo/bin/thing", std::string(64, 'b')};
}

// Every build digest is filled with kDigest so a table case changes only the field it names. The
// tests put the group leader first and pass its pid as group; the "no group leader" case shows
// that some child's pid must equal the group.
OwnershipReceipt receipt_of(std::vector<ProcessIdentity> children, std::int32_t group) {
  OwnershipReceipt r;
  r.process_group_id = group;
  r.application_build_sha256 = kDigest;
  r.worker_build_sha256 = kDigest;
  r.tap_build_sha256 = kDigest;
  r.children = std::move(children);
  return r;
}

// Each case starts from the same valid receipt (children 700 and 701, group 700), applies one
// change and states whether validate must still accept it.
TEST(OwnershipReceipt, ValidateTable) {
  struct Case {
    std::string name;
    std::function<void(OwnershipReceipt&)> change;
    bool valid;
  };
  // The last case stays valid: validate does not check the platform pid range.
  // SystemProcessInspector::inspect refuses such a pid later, as ErrorsEndTheRecovery shows.
  std::vector<Case> cases = {
      {"as recorded", [](OwnershipReceipt&) {}, true},
      {"group 0", [](OwnershipReceipt& r) { r.process_group_id = 0; }, false},
      {"group -5", [](OwnershipReceipt& r) { r.process_group_id = -5; }, false},
      {"upper-case digest", [](OwnershipReceipt& r) { r.tap_build_sha256 = std::string(64, 'A'); }, false},
      {"63 characters", [](OwnershipReceipt& r) { r.worker_build_sha256 = std::string(63, 'a'); }, false},
      {"no children", [](OwnershipReceipt& r) { r.children.clear(); }, false},
      {"no group leader", [](OwnershipReceipt& r) { r.children.erase(r.children.begin()); }, false},
      {"same pid twice", [](OwnershipReceipt& r) { r.children[1].pid = r.children[0].pid; }, false},
      {"relative path", [](OwnershipReceipt& r) { r.children[1].executable_path = "bin/thing"; }, false},
      {"zero start time", [](OwnershipReceipt& r) { r.children[1].start_time_epoch_seconds = 0; }, false},
      {"zero pid", [](OwnershipReceipt& r) { r.children[1].pid = 0; }, false},
      {"child digest upper", [](OwnershipReceipt& r) { r.children[0].executable_sha256 = std::string(64, 'B'); }, false},
      {"pid above the platform range", [](OwnershipReceipt& r) { r.children[1].pid = 3000000000u; }, true},
  };
  // A fresh receipt per case keeps one case's change from leaking into the next.
  for (const Case& c : cases) {
    OwnershipReceipt r = receipt_of({identity(700), identity(701)}, 700);
    c.change(r);
    EXPECT_EQ(r.validate(), c.valid) << c.name;
  }
}

// The writer emits a fixed pretty-printed layout with two-space indent, schema first and children
// last. The reader accepts any key order but refuses wrong types, values out of range, unknown or
// missing keys and other schemas, all with one shared message.
TEST(OwnershipReceipt, StoredFormRoundTripsAndReadingIsStrict) {
  OwnershipReceipt r = receipt_of({identity(700), identity(701, 1001)}, 700);
  const std::string bytes = ownership_receipt_bytes(r);
  // The prefix pins the key order and indent; the search for pid 701 checks that child fields sit
  // at six spaces in order.
  EXPECT_TRUE(bytes.starts_with("{\n  \"schema\": \"capture-ownership/1\",\n  \"process_group_id\": 700,\n"));
  EXPECT_TRUE(bytes.ends_with("\n  ]\n}"));
  EXPECT_NE(bytes.find("      \"pid\": 701,\n      \"start_time_epoch_seconds\": 1001,\n"), std::string::npos);
  auto back = parse_ownership_receipt(bytes);
  ASSERT_TRUE(back);
  // Writing the parsed receipt again must give identical bytes, so parsing loses nothing the
  // writer emits.
  EXPECT_EQ(ownership_receipt_bytes(*back), bytes);

  // Another key order still reads.
  Json doc = *session_core::json::parse_strict(bytes);
  // The keys are copied in another order and written compact, so acceptance cannot rest on the
  // layout or the key order.
  Json reordered = Json::object();
  for (const char* key : {"children", "tap_build_sha256", "schema", "worker_build_sha256", "process_group_id",
                          "application_build_sha256"}) {
    reordered[key] = doc[key];
  }
  EXPECT_TRUE(parse_ownership_receipt(*session_core::json::write_compact(reordered)));

  // Each change keeps the JSON well formed but breaks one reader rule. The pid must be a
  // non-negative integer below 4294967296 (2^32). The group must fit int32, so 2147483648 is one
  // above the range and -2147483649 one below. An integral float such as 700.0 still counts as the
  // wrong type.
  std::vector<std::pair<std::string, std::function<void(Json&)>>> refused = {
      {"negative pid", [](Json& d) { d["children"][0]["pid"] = -1; }},
      {"pid above 32 bits", [](Json& d) { d["children"][0]["pid"] = 4294967296ull; }},
      {"pid as a float", [](Json& d) { d["children"][0]["pid"] = 700.0; }},
      {"group above int32", [](Json& d) { d["process_group_id"] = 2147483648ll; }},
      {"group below int32", [](Json& d) { d["process_group_id"] = -2147483649ll; }},
      {"negative start", [](Json& d) { d["children"][0]["start_time_epoch_seconds"] = -3; }},
      {"path not text", [](Json& d) { d["children"][0]["executable_path"] = 1; }},
      {"unknown key", [](Json& d) { d["note"] = "x"; }},
      {"unknown child key", [](Json& d) { d["children"][0]["ppid"] = 1; }},
      {"missing key", [](Json& d) { d.erase("tap_build_sha256"); }},
      {"schema", [](Json& d) { d["schema"] = "capture-ownership/2"; }},
  };
  // Each change starts from an untouched copy of doc, so refusals never stack.
  for (auto& [name, change] : refused) {
    Json changed = doc;
    change(changed);
    auto r2 = parse_ownership_receipt(*session_core::json::write_compact(changed));
    ASSERT_FALSE(r2) << name;
    EXPECT_EQ(session_core::storage::display(r2.error()), "capture ownership receipt is malformed") << name;
  }
  // A second, empty children key is inserted before the first, so a duplicate key must be refused
  // even though the rest is valid.
  std::string twice = bytes;
  twice.insert(twice.find("\"children\""), "\"children\": [],\n  ");
  EXPECT_FALSE(parse_ownership_receipt(twice));
  // Dropping the final brace leaves truncated JSON.
  EXPECT_FALSE(parse_ownership_receipt(bytes.substr(0, bytes.size() - 1)));
  // Several rules break at once here: the group is written as 1e3, every digest is empty and there
  // are no children.
  EXPECT_FALSE(parse_ownership_receipt(R"({"schema":"capture-ownership/1","process_group_id":1e3,)"
                                       R"("application_build_sha256":"","worker_build_sha256":"",)"
                                       R"("tap_build_sha256":"","children":[]})"));
}

// The invalid receipt has one child, pid 700, under group 701. No child is the group leader, so it
// is refused before any file appears. The valid one is written once; a second write reports
// already_exists and does not overwrite.
TEST(OwnershipReceipt, WrittenOnceAndOnlyWhenValid) {
  runtime_test::TempDir dir;
  const auto path = dir / "ownership.json";
  OwnershipReceipt invalid = receipt_of({identity(700)}, 701);
  auto refused = write_ownership_receipt(path, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(session_core::storage::display(refused.error()), "capture ownership receipt is invalid");
  EXPECT_FALSE(std::filesystem::exists(path));

  OwnershipReceipt valid = receipt_of({identity(700)}, 700);
  ASSERT_TRUE(write_ownership_receipt(path, valid));
  EXPECT_EQ(runtime_test::read_file(path), ownership_receipt_bytes(valid));
  auto again = write_ownership_receipt(path, valid);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().already_exists());
}

// Paths compare by component, so doubled slashes, a "." component and a trailing slash still
// match. A renamed last component, another digest or a start time one second later each break
// equality.
TEST(OwnershipReceipt, IdentityEqualityComparesPathsByComponent) {
  ProcessIdentity a = identity(5);
  ProcessIdentity b = a;
  b.executable_path = "/opt//murlo/./bin/thing/";
  EXPECT_EQ(a, b);
  b.executable_path = "/opt/murlo/bin/thing2";
  EXPECT_FALSE(a == b);
  b = a;
  b.executable_sha256 = std::string(64, 'B');
  EXPECT_FALSE(a == b);
  b = a;
  b.start_time_epoch_seconds += 1;
  EXPECT_FALSE(a == b);
}

// --- Recovery against fakes ------------------------------------------------

// Answers from a per-pid script: each inspection takes the next observation,
// the last one repeating. Records every call.
class ScriptedInspector final : public ProcessInspector {
 public:
  // Observations are queued per pid. A pid with no entry reads as absent, so cases script only the
  // processes that are alive.
  std::map<std::uint32_t, std::deque<ProcessObservation>> script;
  // Mutable so the const inspect can log each pid asked for, in call order; ErrorsEndTheRecovery
  // reads it to prove nothing was inspected.
  mutable std::vector<std::uint32_t> calls;
  session_core::storage::IoResult<ProcessObservation> inspect(std::uint32_t pid) const override {
    calls.push_back(pid);
    auto it = script.find(pid);
    // A pid missing from the script and an empty queue both answer absent.
    if (it == script.end() || it->second.empty()) return ProcessObservation::absent();
    ProcessObservation next = it->second.front();
    // The last observation is never popped, so it repeats for every later look. This is how
    // "helper stays" keeps a process alive until the deadline. The cast is needed because inspect
    // is const and script is not mutable.
    if (it->second.size() > 1) const_cast<std::deque<ProcessObservation>&>(it->second).pop_front();
    return next;
  }
};

// Records each group it is asked to terminate and runs on_signal before answering. It returns fail
// when that is set, so tests can see whether a signal went out and how a signaling error
// propagates.
class RecordingSignaler final : public GroupSignaler {
 public:
  mutable std::vector<std::int32_t> groups;
  std::optional<session_core::storage::IoError> fail;
  std::function<void()> on_signal;
  session_core::storage::IoResult<void> terminate(std::int32_t group) const override {
    groups.push_back(group);
    if (on_signal) on_signal();
    if (fail) return std::unexpected(*fail);
    return {};
  }
};

// Shorthand for a live observation of the given identity seen in the given process group.
ProcessObservation live(const ProcessIdentity& id, pid_t group) { return ProcessObservation::live(id, group); }

// The receipt holds worker pid 700 (start 1000) and helper pid 701 (start 1001) under group 700.
// later_start and other_binary are the helper with one identity field changed, modelling the pid
// now held by a different process.
TEST(OrphanRecovery, OutcomesAgainstFakes) {
  const ProcessIdentity worker = identity(700);
  const ProcessIdentity helper = identity(701, 1001);
  const OwnershipReceipt receipt = receipt_of({worker, helper}, 700);
  ProcessIdentity later_start = helper;
  later_start.start_time_epoch_seconds += 1;
  ProcessIdentity other_binary = helper;
  other_binary.executable_sha256 = std::string(64, 'c');

  struct Case {
    std::string name;
    std::map<std::uint32_t, std::deque<ProcessObservation>> script;
    std::chrono::milliseconds timeout;
    RecoveryCompletion expected;
    bool signalled;
  };
  // The cases pin these outcomes. Nothing live gives NothingRunning with no signal. A verified
  // live member in group 700 gets one terminate call for the group, then Terminated if all vanish
  // before the timeout, or StillRunning when the timeout is 0ms. A mismatched or unavailable
  // identity, or a member outside the group, gives Uncertain before any signal. A mismatch seen
  // after the signal also gives Uncertain.
  std::vector<Case> cases = {
      {"nothing alive", {}, 50ms, RecoveryCompletion::NothingRunning, false},
      {"leader gone, helper exits after the signal",
       {{701, {live(helper, 700), ProcessObservation::absent()}}}, 750ms, RecoveryCompletion::Terminated, true},
      {"both alive, both exit", {{700, {live(worker, 700), ProcessObservation::absent()}},
                                 {701, {live(helper, 700), ProcessObservation::absent()}}},
       750ms, RecoveryCompletion::Terminated, true},
      {"helper stays", {{701, {live(helper, 700)}}}, 0ms, RecoveryCompletion::StillRunning, true},
      {"pid reused by a later process", {{701, {live(later_start, 700)}}}, 750ms, RecoveryCompletion::Uncertain,
       false},
      {"executable differs", {{700, {live(worker, 700)}}, {701, {live(other_binary, 700)}}}, 750ms,
       RecoveryCompletion::Uncertain, false},
      {"identity unavailable", {{700, {ProcessObservation::unavailable()}}}, 750ms, RecoveryCompletion::Uncertain,
       false},
      {"verified process left the recorded group", {{701, {live(helper, 9999)}}}, 750ms,
       RecoveryCompletion::Uncertain, false},
      {"pid taken by another process while waiting",
       {{701, {live(helper, 700), live(later_start, 700)}}}, 750ms, RecoveryCompletion::Uncertain, true},
  };
  // Inspector and signaler are rebuilt per case, so queues and recorded groups never carry over.
  for (Case& c : cases) {
    ScriptedInspector inspector;
    inspector.script = c.script;
    RecordingSignaler signaler;
    auto r = recover_owned_group_and_wait(receipt, inspector, signaler, c.timeout);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name << ": " << completion_text(*r);
    // Checked for every case, so each Uncertain before the signal also proves that nothing was
    // signaled.
    EXPECT_EQ(!signaler.groups.empty(), c.signalled) << c.name;
    if (c.signalled) {
      EXPECT_EQ(signaler.groups, std::vector<std::int32_t>{700}) << c.name;  // once, SIGTERM only
    }
  }
}

// Errors come back as errors, not as a completion. An invalid receipt stops before any inspection,
// and a failed terminate passes its errno through unchanged.
TEST(OrphanRecovery, ErrorsEndTheRecovery) {
  const OwnershipReceipt receipt = receipt_of({identity(700), identity(701)}, 700);
  RecordingSignaler signaler;
  ScriptedInspector inspector;

  OwnershipReceipt invalid = receipt;
  invalid.process_group_id = 0;
  auto r = recover_owned_group(invalid, inspector, signaler);
  ASSERT_FALSE(r);
  EXPECT_EQ(session_core::storage::display(r.error()), "capture ownership receipt is malformed");
  // No pid was inspected, so the receipt is validated before any process is looked at.
  EXPECT_TRUE(inspector.calls.empty());

  // Pid 700 live in group 700 makes recovery reach the signaler, whose EPERM then becomes the
  // result.
  inspector.script[700] = {live(identity(700), 700)};
  signaler.fail = session_core::storage::IoError::from_errno(EPERM);
  auto failed = recover_owned_group(receipt, inspector, signaler);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_errno(EPERM));

  // A recorded pid beyond the platform range fails the system inspection.
  SystemProcessInspector system;
  auto range = system.inspect(3000000000u);
  ASSERT_FALSE(range);
  EXPECT_EQ(session_core::storage::display(range.error()), "process identifier exceeds the platform range");
  // Zero has its own refusal, separate from the upper range check.
  auto zero = system.inspect(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(session_core::storage::display(zero.error()), "process identifier must be positive");
}

// --- The Linux layer against real processes --------------------------------

using test_support::OwnGroupProcess;

// Single-child receipt whose group id is the leader's own pid, the smallest shape validate
// accepts.
OwnershipReceipt receipt_for(const ProcessIdentity& leader) {
  return receipt_of({leader}, static_cast<std::int32_t>(leader.pid));
}

// Path and digest must agree with /proc/self/exe, and the group with getpgrp. The start time must
// be at most now and less than an hour old, which allows for a test process started recently.
TEST(SystemInspection, OwnProcessIdentityComesFromProc) {
  SystemProcessInspector inspector;
  auto seen = inspector.inspect(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->kind, ProcessObservation::Live);
  ASSERT_TRUE(seen->identity);
  EXPECT_EQ(seen->identity->executable_path, std::filesystem::read_symlink("/proc/self/exe").string());
  auto digest = session_core::runtime::sha256_file("/proc/self/exe");
  ASSERT_TRUE(digest);
  EXPECT_EQ(seen->identity->executable_sha256, *digest);
  EXPECT_EQ(seen->process_group_id, ::getpgrp());
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(seen->identity->start_time_epoch_seconds, now);
  EXPECT_GT(seen->identity->start_time_epoch_seconds + 3600, now);
  // The same process inspected twice is the same identity.
  auto again = inspector.inspect(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(again && again->identity);
  EXPECT_EQ(*again->identity, *seen->identity);
}

// The boot time is fixed once per boot id: a later btime under the same boot
// (the wall clock was stepped) changes nothing; another boot replaces it.
TEST(BootClock, PinnedOncePerBootId) {
  runtime_test::TempDir dir;
  const auto pin = dir / std::string(kBootClockFileName);
  struct Step {
    std::string boot_id;
    std::uint64_t btime;
    std::uint64_t expected;
  };
  // The expected column shows that, under one boot id, neither a larger nor a smaller btime moves
  // the pin. The first btime seen for a new boot id is kept from then on.
  const std::vector<Step> steps = {
      {"boot-a", 1'700'000'000, 1'700'000'000},
      {"boot-a", 1'700'000'007, 1'700'000'000},  // clock stepped forward
      {"boot-a", 1'699'999'990, 1'700'000'000},  // and back
      {"boot-b", 1'700'100'000, 1'700'100'000},
      {"boot-b", 1'700'100'003, 1'700'100'000},
  };
  for (const auto& step : steps) {
    auto pinned = pinned_boot_time(pin, step.boot_id, step.btime);
    ASSERT_TRUE(pinned) << session_core::storage::display(pinned.error());
    EXPECT_EQ(*pinned, step.expected) << step.boot_id << " " << step.btime;
  }
  // The pin file ends up with owner read and write only, and no other permission bits.
  EXPECT_EQ(std::filesystem::status(pin).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A pin that is not a private file, or does not read, is taken afresh.
  for (const auto& [bytes, mode] : std::vector<std::pair<std::string, mode_t>>{
           {R"({"boot_id":"boot-b","boot_time_epoch_seconds":5})", 0644}, {"not json", 0600}}) {
    // The old pin is removed so write_file can create it with the given mode. A 0644 pin with a
    // matching boot id, and a 0600 pin that does not parse, must both be ignored and replaced by
    // the btime passed in.
    std::filesystem::remove(pin);
    runtime_test::write_file(pin, bytes, mode);
    auto pinned = pinned_boot_time(pin, "boot-b", 1'700'200'000);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(*pinned, 1'700'200'000u);
  }
  // An empty boot id is refused rather than pinned.
  EXPECT_FALSE(pinned_boot_time(pin, "", 1));
}

// A recorded process must read as the same one after the wall clock was
// stepped: with a pin, its start time counts from the pinned boot time, not
// from btime as read now.
TEST(SystemInspection, StartTimeCountsFromThePinnedBootTime) {
  runtime_test::TempDir dir;
  const auto pin = dir / std::string(kBootClockFileName);
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto plain = SystemProcessInspector().inspect(self);
  ASSERT_TRUE(plain && plain->identity);
  SystemProcessInspector pinned_inspector(pin);
  auto first = pinned_inspector.inspect(self);
  ASSERT_TRUE(first && first->identity);
  ASSERT_TRUE(std::filesystem::exists(pin));

  // Pretend the clock was stepped by 7 s since the pin was taken.
  const std::string boot_id = [] {
    std::string id = runtime_test::read_file("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }();
  // An existing pin under the same boot id wins over the btime passed, so btime 0 just reads back
  // the pin the inspector took.
  auto current = pinned_boot_time(pin, boot_id, 0);
  ASSERT_TRUE(current);
  std::filesystem::remove(pin);
  // Re-pinning 7 seconds later shifts the start time read through pinned_inspector by exactly 7.
  // This shows the start time is the pinned boot time plus the process's offset since boot.
  ASSERT_TRUE(pinned_boot_time(pin, boot_id, *current + 7));
  auto stepped = pinned_inspector.inspect(self);
  ASSERT_TRUE(stepped && stepped->identity);
  EXPECT_EQ(stepped->identity->start_time_epoch_seconds, first->identity->start_time_epoch_seconds + 7);
  // And the pin holds for every later look.
  auto again = pinned_inspector.inspect(self);
  ASSERT_TRUE(again && again->identity);
  EXPECT_EQ(*again->identity, *stepped->identity);
}

// Full round trip against a real sleeping process. Its identity is inspected, written as a receipt
// and parsed back, and recovery with the real signaler must end it within 750ms.
TEST(SystemRecovery, TerminatesALiveGroupOfOurs) {
  OwnGroupProcess sleeper({"/bin/sleep", "60"});
  SystemProcessInspector inspector;
  auto seen = inspector.inspect(static_cast<std::uint32_t>(sleeper.pid()));
  ASSERT_TRUE(seen && seen->identity);
  // The receipt as it lies on disk, read back.
  auto receipt = parse_ownership_receipt(ownership_receipt_bytes(receipt_for(*seen->identity)));
  ASSERT_TRUE(receipt);

  auto r = recover_owned_group_and_wait(*receipt, inspector, SystemGroupSignaler{}, 750ms);
  ASSERT_TRUE(r) << session_core::storage::display(r.error());
  EXPECT_EQ(*r, RecoveryCompletion::Terminated);
  sleeper.join();
  // After join, kill with signal 0 fails with ESRCH, so no process with that pid remains.
  EXPECT_EQ(::kill(sleeper.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A recorded start one second later, or a different digest, must not match the live sleeper.
// Recovery then answers Uncertain, and the sleeper is confirmed still live after each variant.
TEST(SystemRecovery, AReusedPidIsLeftRunning) {
  OwnGroupProcess sleeper({"/bin/sleep", "60"});
  SystemProcessInspector inspector;
  auto seen = inspector.inspect(static_cast<std::uint32_t>(sleeper.pid()));
  ASSERT_TRUE(seen && seen->identity);

  for (int variant = 0; variant < 2; ++variant) {
    ProcessIdentity recorded = *seen->identity;
    if (variant == 0) recorded.start_time_epoch_seconds += 1;  // another process under the same pid
    if (variant == 1) recorded.executable_sha256 = std::string(64, 'e');
    auto r = recover_owned_group_and_wait(receipt_for(recorded), inspector, SystemGroupSignaler{}, 750ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, RecoveryCompletion::Uncertain) << variant;
    auto still = inspector.inspect(static_cast<std::uint32_t>(sleeper.pid()));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->kind, ProcessObservation::Live) << variant;
  }
}

// The shell ignores SIGTERM, so with a 100ms deadline recovery must give StillRunning once the
// deadline passes.
TEST(SystemRecovery, AProcessIgnoringTermIsStillRunningAtTheDeadline) {
  OwnGroupProcess stubborn({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}, true);
  SystemProcessInspector inspector;
  auto seen = inspector.inspect(static_cast<std::uint32_t>(stubborn.pid()));
  ASSERT_TRUE(seen && seen->identity);
  auto r = recover_owned_group_and_wait(receipt_for(*seen->identity), inspector, SystemGroupSignaler{}, 100ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, RecoveryCompletion::StillRunning);
}

// Terminating a group that has already exited counts as success. The ids 1, 0 and -1 are refused
// with InvalidInput.
TEST(SystemSignaler, GoneGroupCountsAsDeliveredAndBroadcastIdsAreRefused) {
  OwnGroupProcess brief({"/bin/true"});
  brief.join();
  SystemGroupSignaler signaler;
  EXPECT_TRUE(signaler.terminate(brief.pid()));
  for (std::int32_t group : {1, 0, -1}) {
    auto r = signaler.terminate(group);
    ASSERT_FALSE(r) << group;
    EXPECT_EQ(r.error().kind, session_core::storage::IoError::InvalidInput);
  }
  // The exited pid then reads as Absent, not as an error.
  SystemProcessInspector inspector;
  auto gone = inspector.inspect(static_cast<std::uint32_t>(brief.pid()));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->kind, ProcessObservation::Absent);
}

}  // namespace
