// The pieces of start-up that need no resource directory: the speech helper's
// record and bounded runs, the stored engine preference, the engine snapshot,
// the model-setup options and the start-up endings on a bare state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "engine_preference.hpp"
#include "model_settings.hpp"
#include "startup.hpp"
#include "transcription_engine.hpp"
#include "voxlet.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
using voxlet::CapabilityState;

// Owns a uniquely named scratch directory under the system temp directory for one test and deletes
// it with everything in it when the test's scope ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six trailing X characters in the buffer it is given, so the pattern has
    // to live in a mutable string whose data() is passed in.
    std::string pattern = (fs::temp_directory_path() / "startup-units-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload of remove_all reports failure instead of throwing, which keeps the
    // destructor from throwing during cleanup.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates the file fresh, so the mode asked for is the one it ends up with. The path is removed
// first because O_EXCL fails on an existing file. fchmod then sets the exact bits, because open's
// mode is masked by the umask: 0660 under a 022 umask would otherwise come out as 0640. The
// ASSERTs return only from this helper, not from the calling test.
void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
  fs::remove(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// Returns the whole file as raw bytes. A missing or unreadable file yields an empty string,
// because the stream fails and the two iterators compare equal.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr std::string_view kReadyRecord =
    R"({"schema":"voxlet-capability/1","state":"ready","locale":"en-US","os_version":"Debian 12","asset_identity":"os-managed"})";

// ---------------------------------------------------------------------------
// The capability record

struct RecordCase {
  // Labels the failing case in assertion output.
  std::string name;
  std::string bytes;
  // The capability state parse is expected to report for these bytes.
  CapabilityState state;
  // The expected reason; nullopt means the parsed capability has no reason at all.
  std::optional<std::string> reason;
};

// Spells out the parser's rules. Ready must carry no reason or a null one. Assets-required needs a
// reason, and an empty one is enough. A wrong schema, locale (compared case-sensitively), asset
// identity or an empty os_version gives the unsupported reason. An extra key, a missing key, a
// repeated key, a wrong type, trailing bytes or a non-object gives the invalid-record reason.
TEST(VoxletRecord, EachRecordGivesItsCapability) {
  const std::string base = R"("schema":"voxlet-capability/1","locale":"en-US","os_version":"Debian 12","asset_identity":"os-managed")";
  const std::string invalid(voxlet::kInvalidRecord);
  const std::string unsupported(voxlet::kUnsupportedRecord);
  const std::vector<RecordCase> cases = {
      {"ready without reason", "{" + base + R"(,"state":"ready"})", CapabilityState::Ready, std::nullopt},
      {"ready with null reason", "{" + base + R"(,"state":"ready","reason":null})", CapabilityState::Ready,
       std::nullopt},
      {"ready with reason", "{" + base + R"(,"state":"ready","reason":"x"})", CapabilityState::Unavailable,
       unsupported},
      {"assets-required without reason", "{" + base + R"(,"state":"assets-required"})",
       CapabilityState::Unavailable, unsupported},
      {"assets-required with empty reason", "{" + base + R"(,"state":"assets-required","reason":""})",
       CapabilityState::AssetsRequired, ""},
      {"unavailable with reason", "{" + base + R"(,"state":"unavailable","reason":"No recogniser."})",
       CapabilityState::Unavailable, "No recogniser."},
      {"installing is not a record state", "{" + base + R"(,"state":"installing","reason":"x"})",
       CapabilityState::Unavailable, unsupported},
      {"other region",
       R"({"schema":"voxlet-capability/1","state":"ready","locale":"en-GB","os_version":"D","asset_identity":"os-managed"})",
       CapabilityState::Unavailable, unsupported},
      {"other letter case",
       R"({"schema":"voxlet-capability/1","state":"ready","locale":"en-us","os_version":"D","asset_identity":"os-managed"})",
       CapabilityState::Unavailable, unsupported},
      {"empty os version",
       R"({"schema":"voxlet-capability/1","state":"ready","locale":"en-US","os_version":"","asset_identity":"os-managed"})",
       CapabilityState::Unavailable, unsupported},
      {"other schema",
       R"({"schema":"voxlet-capability/2","state":"ready","locale":"en-US","os_version":"D","asset_identity":"os-managed"})",
       CapabilityState::Unavailable, unsupported},
      {"other asset identity",
       R"({"schema":"voxlet-capability/1","state":"ready","locale":"en-US","os_version":"D","asset_identity":"app"})",
       CapabilityState::Unavailable, unsupported},
      {"seventh key", "{" + base + R"(,"state":"ready","extra":1})", CapabilityState::Unavailable, invalid},
      {"no os version", R"({"schema":"voxlet-capability/1","state":"ready","locale":"en-US","asset_identity":"os-managed"})",
       CapabilityState::Unavailable, invalid},
      {"repeated key", "{" + base + R"(,"state":"ready","state":"ready"})", CapabilityState::Unavailable, invalid},
      {"number for a text", R"({"schema":"voxlet-capability/1","state":"ready","locale":"en-US","os_version":12,"asset_identity":"os-managed"})",
       CapabilityState::Unavailable, invalid},
      {"trailing bytes", std::string(kReadyRecord) + " x", CapabilityState::Unavailable, invalid},
      {"not an object", "[]", CapabilityState::Unavailable, invalid},
  };
  // One directory and one file name are reused for every case; write_file replaces the file each
  // time.
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path record = dir.path() / "record.json";
    write_file(record, c.bytes);
    // The second argument is the locale the record must match, which is why en-GB and en-us are
    // rejected.
    const voxlet::Capability cap = voxlet::parse(record, "en-US");
    EXPECT_EQ(cap.state, c.state) << c.name;
    EXPECT_EQ(cap.reason, c.reason) << c.name;
    // Whatever the record says, the result carries the requested locale and the os-managed
    // identity.
    EXPECT_EQ(cap.locale, "en-US") << c.name;
    EXPECT_EQ(cap.asset_identity, "os-managed") << c.name;
    // Only records accepted as written keep their os_version. Every unsupported or invalid case
    // comes back with an empty one, while the genuine unavailable record still reports Debian 12.
    EXPECT_EQ(cap.os_version.empty(), c.state == CapabilityState::Unavailable && c.reason != "No recogniser.")
        << c.name;
  }
}

// Checks the file rules before any parsing: at most 16384 bytes, owner-only permissions, a regular
// file, and no symlink, even one pointing at a valid 0600 record.
TEST(VoxletRecord, OnlyAPrivateRegularFileOfAtMost16KiBIsRead) {
  TempDir dir;
  const fs::path record = dir.path() / "record.json";
  const std::string invalid(voxlet::kInvalidRecord);
  // Padding with white space keeps the record valid at any size.
  const auto padded = [](std::size_t size) {
    std::string bytes(kReadyRecord);
    bytes.append(size - bytes.size(), ' ');
    return bytes;
  };
  write_file(record, padded(16384));
  EXPECT_EQ(voxlet::parse(record, "en-US").state, CapabilityState::Ready);
  write_file(record, padded(16385));
  EXPECT_EQ(voxlet::parse(record, "en-US").reason, invalid);
  // Each mode adds exactly one bit beyond owner read/write: group read, other read, group write.
  // Any one of them alone is enough for refusal.
  for (mode_t mode : {0640, 0604, 0660}) {
    write_file(record, kReadyRecord, mode);
    EXPECT_EQ(voxlet::parse(record, "en-US").reason, invalid) << std::oct << mode;
  }
  write_file(record, kReadyRecord, 0600);
  // The link targets the valid 0600 file just written, so the refusal can only come from the link
  // itself.
  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(record, link);
  EXPECT_EQ(voxlet::parse(link, "en-US").reason, invalid);
  EXPECT_EQ(voxlet::parse(dir.path() / "missing.json", "en-US").reason, invalid);
  EXPECT_EQ(voxlet::parse(dir.path(), "en-US").reason, invalid);
  // Creating the FIFO must succeed, or the next check would test a missing path instead of a
  // non-regular file.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(voxlet::parse(dir.path() / "fifo", "en-US").reason, invalid);
}

// ---------------------------------------------------------------------------
// Bounded runs of the helper

// A stand-in helper: writes `record` to the --out path with the given mode,
// after `delay`, then exits with `status`.
fs::path fake_helper(const fs::path& dir, std::string_view record, std::string_view delay = "0", int status = 0) {
  const fs::path script = dir / "voxlet";
  // Saves the full argument list to the args file so a test can check how the helper was invoked;
  // echo joins the arguments with single spaces.
  std::string text = "#!/bin/sh\necho \"$@\" > \"" + (dir / "args").string() + "\"\n";
  // Scans the arguments for --out and takes the next one as the output path; the inner shift skips
  // the value, the outer one the flag.
  text += "out=\nwhile [ $# -gt 0 ]; do case \"$1\" in --out) out=\"$2\"; shift;; esac; shift; done\n";
  text += "sleep " + std::string(delay) + "\n";
  // With an empty record nothing is written, which simulates a helper that exits without output.
  // umask 077 makes the written record 0600, which the parser requires.
  if (!record.empty()) text += "umask 077\nprintf '%s' '" + std::string(record) + "' > \"$out\"\n";
  text += "exit " + std::to_string(status) + "\n";
  // Mode 0700 makes the script executable by the owner so it can be started as the helper.
  write_file(script, text, 0700);
  return script;
}

// Counts only direct entries whose name begins with the prefix; the run tests use it to prove the
// helper's temporary output was removed from the data root.
std::size_t files_named(const fs::path& dir, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) ++n;
  }
  return n;
}

// A scratch directory for the stand-in helper and the data root it is given.
class VoxletRun : public ::testing::Test {
 protected:
  // create_directory returns false if the directory already exists; the ASSERT in SetUp stops the
  // test before any helper runs.
  void SetUp() override { ASSERT_TRUE(fs::create_directory(root)); }

  // Declared before root because members initialize in declaration order: root is built from dir's
  // path, and reversing the two would read an unbuilt TempDir.
  TempDir dir;
  const fs::path root = dir.path() / "root";
};

// The record passes through a temporary output file under root; after a successful probe, no file
// with the capability prefix may remain.
TEST_F(VoxletRun, ProbeReadsTheRecordAndRemovesItsOutput) {
  const voxlet::Capability cap = voxlet::probe(fake_helper(dir.path(), kReadyRecord), root, "en-US");
  EXPECT_EQ(cap.state, CapabilityState::Ready);
  EXPECT_EQ(cap.reason, std::nullopt);
  EXPECT_EQ(cap.os_version, "Debian 12");
  EXPECT_EQ(files_named(root, ".voxlet-capability-"), 0u);
}

// Maps each kind of child failure to its own reason. Exit 0 with no record gives an invalid
// record, a non-zero exit gives probe-unavailable, and a helper that cannot be started gives
// not-checked.
TEST_F(VoxletRun, EachFailureOfTheChildBecomesACapability) {
  using namespace std::chrono_literals;

  // Exit 0 without a record.
  EXPECT_EQ(voxlet::probe(fake_helper(dir.path(), ""), root, "en-US").reason, voxlet::kInvalidRecord);
  // A failing child.
  EXPECT_EQ(voxlet::probe(fake_helper(dir.path(), kReadyRecord, "0", 1), root, "en-US").reason,
            voxlet::kProbeUnavailable);
  // A helper that cannot be started.
  EXPECT_EQ(voxlet::probe(dir.path() / "no-such-helper", root, "en-US").reason, voxlet::kProbeNotChecked);

  // Past the bound: killed, not waited for.
  const auto started = std::chrono::steady_clock::now();
  // The script sleeps 30 seconds against a 300 ms bound; finishing well under 10 seconds shows the
  // child is killed rather than waited out.
  const voxlet::Capability late = voxlet::probe(fake_helper(dir.path(), kReadyRecord, "30"), root, "en-US", 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(late.state, CapabilityState::Unavailable);
  EXPECT_EQ(late.reason, voxlet::kProbeUnavailable);

  // A timed-out install reports Failed rather than Unavailable, with the assets-not-prepared
  // reason, and still carries the requested locale.
  const voxlet::Capability install =
      voxlet::install_assets(fake_helper(dir.path(), kReadyRecord, "30"), root, "en-US", 300ms);
  EXPECT_EQ(install.state, CapabilityState::Failed);
  EXPECT_EQ(install.reason, voxlet::kAssetsNotPrepared);
  EXPECT_EQ(install.locale, "en-US");
  // The shorter ".voxlet-" prefix covers the temporary outputs of both probe and install, so
  // neither run leaves a file behind.
  EXPECT_EQ(files_named(root, ".voxlet-"), 0u);
}

// starts_with is used because the output path continues past the ".voxlet-install-" prefix with a
// per-run suffix.
TEST_F(VoxletRun, InstallPassesItsModeAndReadsTheRecord) {
  const voxlet::Capability cap = voxlet::install_assets(fake_helper(dir.path(), kReadyRecord), root, "en-US");
  EXPECT_EQ(cap.state, CapabilityState::Ready);
  const std::string args = read_file(dir.path() / "args");
  EXPECT_TRUE(args.starts_with("--install-assets --locale en-US --out " + (root / ".voxlet-install-").string()))
      << args;
}

// ---------------------------------------------------------------------------
// The stored engine preference

class PreferenceStore : public ::testing::Test {
 protected:
  // The storage root can only be built once its create call succeeds, so it is held in an optional
  // and filled in here.
  void SetUp() override {
    auto created = session_core::storage::StorageRoot::create(dir.path() / "data", dir.path() / "resources");
    ASSERT_TRUE(created);
    root.emplace(*created);
  }
  // The one file where the engine preference is stored, under the root's profile directory.
  fs::path file() const { return root->path() / "profile" / "transcription-engine.json"; }
  TempDir dir;
  std::optional<session_core::storage::StorageRoot> root;
};

// A missing file is a successful load with no preference, not an error.
TEST_F(PreferenceStore, NoFileMeansNoPreference) {
  auto loaded = load_transcription_engine_preference(*root);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, std::nullopt);
}

// The stored form is compact JSON with schema before selected, the file is exactly owner
// read/write, and a second store overwrites the first.
TEST_F(PreferenceStore, StoreWritesTheCompactRecordAndLoadReadsItBack) {
  ASSERT_TRUE(store_transcription_engine_preference(*root, TranscriptionEngine::AppleNative));
  EXPECT_EQ(read_file(file()), R"({"schema":"transcription-engine-preference/1","selected":"apple-native"})");
  EXPECT_EQ((fs::status(file()).permissions() & fs::perms::mask), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_transcription_engine_preference(*root).value(), std::optional(TranscriptionEngine::AppleNative));
  ASSERT_TRUE(store_transcription_engine_preference(*root, TranscriptionEngine::Whisper));
  EXPECT_EQ(read_file(file()), R"({"schema":"transcription-engine-preference/1","selected":"whisper"})");
}

// Loading accepts keys in any order, a two-element array, and the object form of the variant. A
// wrong letter case, an extra or missing key, another schema, a duplicate key or non-JSON is
// refused.
TEST_F(PreferenceStore, EachStoredFormIsReadOrRefused) {
  struct Case {
    std::string bytes;
    std::optional<TranscriptionEngine> engine;  // none: refused
    // The error message must contain this text; an empty part matches any message because find("")
    // returns 0.
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {R"({"selected":"whisper","schema":"transcription-engine-preference/1"})", TranscriptionEngine::Whisper, ""},
      {R"(["transcription-engine-preference/1","apple-native"])", TranscriptionEngine::AppleNative, ""},
      {R"({"schema":"transcription-engine-preference/1","selected":{"whisper":null}})", TranscriptionEngine::Whisper,
       ""},
      {R"({"schema":"transcription-engine-preference/1","selected":"Whisper"})", std::nullopt, "unknown variant"},
      {R"({"schema":"transcription-engine-preference/1","selected":"whisper","extra":1})", std::nullopt, "extra"},
      {R"({"schema":"transcription-engine-preference/1"})", std::nullopt, "selected"},
      {R"({"schema":"transcription-engine-preference/2","selected":"whisper"})", std::nullopt,
       "the stored transcription engine preference is invalid"},
      {R"({"schema":"transcription-engine-preference/1","selected":"whisper","selected":"whisper"})", std::nullopt,
       ""},
      {R"(["transcription-engine-preference/1"])", std::nullopt, "expected 2 elements"},
      {"not json", std::nullopt, ""},
  };
  // No store has run yet, so the profile directory must be created by hand; write_file does not
  // create parents.
  fs::create_directories(file().parent_path());
  for (const auto& c : cases) {
    write_file(file(), c.bytes);
    auto loaded = load_transcription_engine_preference(*root);
    if (c.engine) {
      ASSERT_TRUE(loaded) << c.bytes << ": " << loaded.error();
      EXPECT_EQ(*loaded, c.engine) << c.bytes;
    } else {
      ASSERT_FALSE(loaded) << c.bytes;
      EXPECT_NE(loaded.error().find(c.error_part), std::string::npos) << c.bytes << ": " << loaded.error();
    }
  }
}

TEST_F(PreferenceStore, OversizedFileOrLinkIsRefusedAndAStoreKeepsTheLink) {
  fs::create_directories(file().parent_path());
  std::string big(R"({"schema":"transcription-engine-preference/1","selected":"whisper"})");
  // Pads a valid record with spaces to 4097 bytes; after pop_back it is 4096 bytes and loads, so
  // the limit is 4096.
  big.append(4097 - big.size(), ' ');
  write_file(file(), big);
  EXPECT_FALSE(load_transcription_engine_preference(*root));
  big.pop_back();
  write_file(file(), big);
  EXPECT_TRUE(load_transcription_engine_preference(*root));

  fs::remove(file());
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  write_file(elsewhere, R"({"schema":"transcription-engine-preference/1","selected":"whisper"})");
  // The link points at a valid record outside the profile, so only the link itself can cause the
  // refusals below.
  fs::create_symlink(elsewhere, file());
  auto loaded = load_transcription_engine_preference(*root);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "application data path is a symlink");
  auto stored = store_transcription_engine_preference(*root, TranscriptionEngine::AppleNative);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "application data path is a symlink");
  // The refused store must not write through the link: the target still holds whisper.
  EXPECT_EQ(read_file(elsewhere), R"({"schema":"transcription-engine-preference/1","selected":"whisper"})");
}

// ---------------------------------------------------------------------------
// The engine snapshot

TEST(EngineSnapshot, ChangeIsAllowedOnlyWhenNothingBlocksIt) {
  // One row of the table: the startup and capture states, the two blocking flags, and the two
  // answers the snapshot should give.
  struct Case {
    StartupState startup;
    CaptureState capture;
    bool blocking;
    bool sitting;
    bool operation_active;
    bool can_change;
  };
  // An operation is active while Checking, Retrying or blocking. Change is also refused on
  // ServiceTimeout, while recording, or while a sitting is active; it is allowed in Ready with
  // Idle and in ModelRequired with a ready transcript.
  const std::vector<Case> cases = {
      {StartupState::Ready, CaptureState::Idle, false, false, false, true},
      {StartupState::ModelRequired, CaptureState::TranscriptReady, false, false, false, true},
      {StartupState::Checking, CaptureState::Idle, false, false, true, false},
      {StartupState::Retrying, CaptureState::Idle, false, false, true, false},
      {StartupState::ServiceTimeout, CaptureState::Idle, false, false, false, false},
      {StartupState::Ready, CaptureState::Recording, false, false, false, false},
      {StartupState::Ready, CaptureState::Idle, true, false, true, false},
      {StartupState::Ready, CaptureState::Idle, false, true, false, false},
  };
  for (const auto& c : cases) {
    EngineSnapshotFacts facts;
    // Every row uses the same unavailable capability, so only the listed facts differ between
    // rows.
    facts.capability = voxlet::unavailable("en-US", "No.");
    facts.startup = c.startup;
    facts.capture = c.capture;
    facts.blocking = c.blocking;
    facts.sitting_active = c.sitting;
    const auto snapshot = build_engine_snapshot(facts);
    // stored_name labels the row by its startup state in the failure output.
    EXPECT_EQ(snapshot.operation_active, c.operation_active) << session_core::reducer::stored_name(c.startup);
    EXPECT_EQ(snapshot.can_change, c.can_change) << session_core::reducer::stored_name(c.startup);
  }
}

// Checks the snapshot's JSON fields: Apple mirrors the capability's state, reason and locale.
// Whisper shows download-required with its message until whisper_available is set.
TEST(EngineSnapshot, EnginesShowTheCapabilityAndTheModel) {
  EngineSnapshotFacts facts;
  facts.capability = voxlet::unavailable("en-US", "");
  facts.capability.state = CapabilityState::AssetsRequired;
  facts.selected = TranscriptionEngine::Whisper;
  auto snapshot = build_engine_snapshot(facts);
  EXPECT_EQ(snapshot.to_json().dump(),
            R"({"selected":"whisper","canChange":false,"operationActive":false,)"
            R"("apple":{"state":"assets-required","reason":"","locale":"en-US"},)"
            R"("whisper":{"state":"download-required","reason":"Download a speech model to use Whisper transcription."}})");
  // Once a model is available, Whisper becomes ready with no reason; clearing the selection yields
  // no selected engine.
  facts.whisper_available = true;
  facts.capability.state = CapabilityState::Ready;
  facts.capability.reason.reset();
  facts.selected.reset();
  snapshot = build_engine_snapshot(facts);
  EXPECT_EQ(snapshot.whisper.state, "ready");
  EXPECT_EQ(snapshot.whisper.reason, std::nullopt);
  EXPECT_EQ(snapshot.apple.state, "ready");
  EXPECT_EQ(snapshot.selected, std::nullopt);
}

// A freshly built state starts with an en-US capability marked as not checked yet and no engine
// chosen.
TEST(EngineState, StartsUncheckedWithNothingSelected) {
  ApplicationState state({});
  auto engine = state.transcription_engine.lock();
  ASSERT_TRUE(engine);
  EXPECT_EQ((*engine)->capability, voxlet::unavailable("en-US", "Apple Speech has not been checked yet."));
  EXPECT_EQ((*engine)->selected, std::nullopt);
}

// ---------------------------------------------------------------------------
// Endings

TEST(StartupEndings, FailureKindsReachTheirTargets) {
  // One row: the starting state, whether this is a restart, the failure kind, the state expected
  // afterward, and the expected error text.
  struct Case {
    StartupState from;
    bool restart;
    StartupFailureKind kind;
    StartupState to;
    std::string error;
  };
  // Installation failures go to RuntimeMissing on a first run and to ReinstallRequired on a
  // restart. Timeouts go to ServiceTimeout either way, and Diagnostic from Retrying goes to
  // DiagnosticWritten. ShellRendered, or Checking with restart set, cannot move.
  const std::vector<Case> cases = {
      {StartupState::Checking, false, StartupFailureKind::Installation, StartupState::RuntimeMissing, "t"},
      {StartupState::Retrying, true, StartupFailureKind::Installation, StartupState::ReinstallRequired, "t"},
      {StartupState::Checking, false, StartupFailureKind::Timeout, StartupState::ServiceTimeout, "t"},
      {StartupState::Retrying, true, StartupFailureKind::Timeout, StartupState::ServiceTimeout, "t"},
      {StartupState::Retrying, true, StartupFailureKind::Diagnostic, StartupState::DiagnosticWritten, "t"},
      // A refused move keeps the state and says so.
      {StartupState::ShellRendered, false, StartupFailureKind::Diagnostic, StartupState::ShellRendered,
       "The installation check stopped in an invalid state."},
      {StartupState::Checking, true, StartupFailureKind::Installation, StartupState::Checking,
       "The installation check stopped in an invalid state."},
  };
  for (const auto& c : cases) {
    ApplicationState state({});
    // The lock result is a temporary that ends with this statement, so nothing from it is held
    // when finish_startup_failure locks again.
    state.model.lock().value()->reducer.startup = c.from;
    finish_startup_failure(state, c.restart, c.kind, "t");
    auto model = state.model.lock();
    EXPECT_EQ((*model)->reducer.startup, c.to);
    // The startup message is the same for every outcome; only the state and the error show whether
    // the move happened.
    EXPECT_EQ((*model)->startup_message, "Startup needs attention.");
    EXPECT_EQ((*model)->error, c.error);
  }
}

// The catalog's models become "choose" options, keeping each model's id, title, detail and byte
// sizes in catalog order, and an earlier error is cleared.
TEST(StartupEndings, ModelSelectionListsTheCatalogModels) {
  session_core::model_store::TranscriptModel a{"small", "r1", "Small", "Fast", 10, 20, {}};
  session_core::model_store::TranscriptModel b{"large", "r2", "Large", "Slow", 30, 40, {}};
  ApplicationState state({});
  state.model.lock().value()->reducer.startup = StartupState::Retrying;
  state.model.lock().value()->error = "old";
  finish_model_selection(state, true, {a, b}, std::nullopt);
  {
    // Held inside its own block so the lock is released before the second finish_model_selection
    // call, which needs it again.
    auto model = state.model.lock();
    EXPECT_EQ((*model)->reducer.startup, StartupState::ModelRequired);
    EXPECT_EQ((*model)->startup_message, "Choose the speech model to keep on this Mac.");
    EXPECT_EQ((*model)->error, std::nullopt);
    EXPECT_EQ((*model)->model_setup.to_json().dump(),
              R"({"state":"choose","options":[)"
              R"({"id":"small","title":"Small","detail":"Fast","downloadBytes":10,"installedBytes":20},)"
              R"({"id":"large","title":"Large","detail":"Slow","downloadBytes":30,"installedBytes":40}],)"
              R"("selectedModelId":null,"downloadedBytes":0,"totalBytes":0,"error":null})");
  }
  // From model-required no move is allowed: the setup is replaced, the refusal noted.
  finish_model_selection(state, true, {a}, std::string("broken"));
  // ModelRequired cannot move again, so the setup still becomes failed with the given error, while
  // the top-level error records that the move was refused.
  auto model = state.model.lock();
  EXPECT_EQ((*model)->model_setup.state, "failed");
  EXPECT_EQ((*model)->model_setup.error, "broken");
  EXPECT_EQ((*model)->error, "The model setup retry stopped in an invalid state.");
}

// A transition is refused while another exclusive operation is set. An accepted one leaves no
// exclusive operation behind, and an invalid move gets a message naming both states.
TEST(StartupEndings, TransitionGuardRefusesWhileAnotherOperationDecides) {
  AppModel model;
  model.reducer.exclusive_operation = session_core::reducer::ExclusiveOperation::CaptureTransition;
  EXPECT_EQ(transition_startup(model, StartupState::Checking).error(),
            "another exclusive operation is already active");
  model.reducer.exclusive_operation.reset();
  EXPECT_TRUE(transition_startup(model, StartupState::Checking));
  EXPECT_EQ(model.reducer.exclusive_operation, std::nullopt);
  EXPECT_EQ(transition_startup(model, StartupState::Retrying).error(),
            "invalid startup transition from Checking to Retrying");
}

}  // namespace
}  // namespace desktop
