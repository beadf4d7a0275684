// The note bridge child, run for real: the packaged interpreter copy, the
// loader, the stand-in bridge and validator, and bridges that misbehave.
#include "note_projector_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "note_package_fixture.hpp"
#include "spawn.hpp"

namespace {

using namespace note_package_test;
using session_core::note_projection::ProjectionCancellation;
using session_core::note_projection::ProjectRequest;
using npp::NoteProjectorFailure;

const fs::path kInterpreter = MURLO_TEST_NOTE_INTERPRETER;
const fs::path kSources = MURLO_TEST_NOTE_SOURCES;

std::string sha(const std::string& bytes) { return session_core::digest::sha256_hex(bytes); }

// This uses the Linux /proc link to the running test binary; its directory is the install
// directory the verifier pins by default.
fs::path own_directory() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::string stand_in() { return test_support::read_file(kSources / "note_bridge.py"); }

// Only the first occurrence is replaced. If `from` is absent, the test records a failure and the
// text comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The stand-in bridge with `prefix` run first inside main_from_fds and
// `suffix` replacing its final "return 0".
std::string bridge_variant(const std::string& prefix, const std::string& suffix = "    return 0\n") {
  // The prefix goes right after the def line, so it must be indented by four spaces; rfind picks
  // the last "_write_line(result)/return 0" pair, and the default suffix puts back the same
  // return.
  std::string source = test_support::read_file(kSources / "note_bridge.py");
  const std::string head = "def main_from_fds(manifest_fd, bridge_fd, validator_fd, storage_root, parent_pid, generator_fd=None):\n";
  source.replace(source.find(head), head.size(), head + prefix);
  const std::string tail = "    _write_line(result)\n    return 0\n";
  source.replace(source.rfind(tail), tail.size(), "    _write_line(result)\n" + suffix);
  return source;
}

class NoteProjectorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kInterpreter)) << kInterpreter;
    runtime_ = package.copy("runtime/python3", kInterpreter, 0755);
    use_bridge(test_support::read_file(kSources / "note_bridge.py"));
    write_meeting();
  }

  // Each call writes a new bridge and validator and rewrites both manifests with runtime_'s saved
  // digest, so the pinned digests always follow the latest bridge source.
  void use_bridge(const std::string& source) {
    package.write_manifests(runtime_, package.put("note/note_bridge.py", source),
                            package.copy("note/note_validator.py", kSources / "note_validator.py", 0644));
  }

  // meetings/m1: meeting.json naming the note, the note's two files and the
  // transcript; the note lists one claim quoting across the two-byte "é".
  void write_meeting() {
    const fs::path dir = package.storage() / "meetings" / "m1";
    // Every directory on the way to the meeting files is 0700, like the storage root, before any
    // file is written.
    NotePackage::make_dir(dir / "notes", 0700);
    NotePackage::make_dir(dir / "transcript", 0700);
    ::chmod((package.storage() / "meetings").c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    // The first turn is gated, and texts() leaves it out: the expected locators count "Café opens
    // Monday" as turn 0, so the bridge's numbering skips gated turns.
    transcript_ = *session_core::json::write_pretty(Json{
        {"schema", "capture-transcript/1"},
        {"turns", Json::array({Json{{"text", "withheld words"}, {"gated", true}}, Json{{"text", "Caf\u00E9 opens Monday"}},
                               Json{{"text", "We ship Friday"}}})}});
    note_json_ = R"({"claims":[{"type":"decision","text":"Ship on Friday","quotes":["ship Friday","\u00e9 opens"]}]})";
    note_md_ = "# Ship on Friday\n";
    // Each artifact file is named by the sha256 of its own contents.
    test_support::write_file(dir / "transcript" / (sha(transcript_) + ".json"), transcript_);
    test_support::write_file(dir / "notes" / (sha(note_json_) + ".json"), note_json_);
    test_support::write_file(dir / "notes" / (sha(note_md_) + ".md"), note_md_);
    // meeting.json names the current note by its two digests; a request naming another note digest
    // is refused as ArtifactChanged.
    const Json record = Json{
        {"artifacts",
         Json{{"current_note", Json{{"json", Json{{"sha256", sha(note_json_)}}}, {"markdown", Json{{"sha256", sha(note_md_)}}}}}}}};
    test_support::write_file(dir / "meeting.json", record.dump());
  }

  ProjectRequest request() const { return ProjectRequest::make("m1", sha(note_json_), sha(note_md_), sha(transcript_)); }
  std::vector<std::string> texts() const { return {"Caf\u00E9 opens Monday", "We ship Friday"}; }

  std::shared_ptr<npp::ProcessNoteProjector> projector(npp::DriveLimits limits = {},
                                                       fs::path install = own_directory()) {
    // The verifier pins the install directory and the resource directory together; the trace
    // callback locks because the tests also read trace_ under trace_mutex_.
    auto verifier = std::make_shared<npp::PinnedExecutableVerifier>(std::move(install), package.resources());
    return std::make_shared<npp::ProcessNoteProjector>(
        package.storage(), package.project_manifest(), verifier,
        [this](std::string_view line) {
          std::lock_guard lock(trace_mutex_);
          trace_.emplace_back(line);
        },
        limits);
  }
  npp::Result<std::string> run(npp::DriveLimits limits = {}, fs::path install = own_directory()) {
    const ProjectionCancellation nobody;
    // The token is never cancelled, and the raw result line comes back unparsed.
    return projector(limits, std::move(install))->project_with_cancellation(request(), nobody);
  }
  std::vector<std::string> traces() {
    std::lock_guard lock(trace_mutex_);
    return trace_;
  }
  // No child of ours is left, reaped or not: the bridge's group is gone.
  static bool no_children_left() {
    // waitpid(-1, WNOHANG) gives -1 with ECHILD only when there are no children at all; a running
    // child gives 0 and an unreaped one gives its pid.
    errno = 0;
    return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
  }

  NotePackage package;
  npp::RuntimeManifestResource runtime_;
  std::string transcript_, note_json_, note_md_;
  std::mutex trace_mutex_;
  std::vector<std::string> trace_;
};

TEST_F(NoteProjectorProcess, TheStandInBridgeProjectsVerifiedClaimsWithScalarOffsets) {
  // On success the projector writes no trace line at all.
  auto claims = projector()->project(request(), texts());
  ASSERT_TRUE(claims) << (traces().empty() ? "" : traces().front());
  ASSERT_EQ(claims->size(), 1u);
  const auto& claim = (*claims)[0];
  EXPECT_EQ(claim.text, "Ship on Friday");
  ASSERT_EQ(claim.locators.size(), 2u);
  // "é opens" starts at scalar 3 of "Café opens Monday" (byte 3 too, but it
  // ends at scalar 10, byte 11).
  EXPECT_EQ(claim.locators[0], (session_core::note_projection::ProjectedLocator{0, 3, 10, sha("\u00E9 opens")}));
  EXPECT_EQ(claim.locators[1], (session_core::note_projection::ProjectedLocator{1, 3, 14, sha("ship Friday")}));
  EXPECT_TRUE(traces().empty());
  EXPECT_TRUE(no_children_left());

  // A note the meeting does not name any more: a refusal, not a line of claims.
  auto other = request();
  other.note_json_sha256 = sha("another note");
  auto refused = projector()->project(other, texts());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, session_core::note_projection::NoteProjectionError::Kind::ArtifactChanged);
}

TEST_F(NoteProjectorProcess, TheChildGetsNoNetworkNoEnvironmentAndOnlyItsDescriptors) {
  // The probe runs before any real work and writes its findings under the storage root, which is
  // where the test then reads them back.
  use_bridge(bridge_variant(
      "    import socket, errno as E\n"
      "    probe = []\n"
      "    for family, kind in ((socket.AF_INET, socket.SOCK_STREAM), (socket.AF_UNIX, socket.SOCK_STREAM)):\n"
      "        try:\n"
      "            socket.socket(family, kind).close()\n"
      "            probe.append('open')\n"
      "        except OSError as e:\n"
      "            probe.append(E.errorcode.get(e.errno, str(e.errno)))\n"
      "    fds = []\n"
      "    for n in range(4096):\n"
      "        try:\n"
      "            os.fstat(n)\n"
      "            fds.append(n)\n"
      "        except OSError:\n"
      "            pass\n"
      "    env = open('/proc/self/environ', 'rb').read()\n"
      "    with open(os.path.join(storage_root, 'probe.json'), 'w') as f:\n"
      "        json.dump({'socket': probe, 'fds': fds, 'environ': env.decode(), 'pgid': os.getpgid(0), 'pid': os.getpid()}, f)\n"));
  ASSERT_TRUE(run()) << (traces().empty() ? "" : traces().front());
  const Json probe = Json::parse(test_support::read_file(package.storage() / "probe.json"));
  // Both an internet and a Unix-domain stream socket fail with EACCES.
  EXPECT_EQ(probe["socket"], Json::array({"EACCES", "EACCES"}));
  // Apart from standard input, output and error, only descriptors 100, 101 and 102 are open among
  // the first 4096.
  EXPECT_EQ(probe["fds"], Json::array({0, 1, 2, 100, 101, 102}));
  EXPECT_EQ(probe["environ"], "");
  // The child leads its own process group, which differs from the test's group.
  EXPECT_EQ(probe["pgid"], probe["pid"]);
  EXPECT_NE(probe["pid"].get<int>(), ::getpgid(0));
}

TEST_F(NoteProjectorProcess, EachCheckedStageFailsWithItsTraceAndLeavesNoChild) {
  struct Case {
    const char* name;
    std::string bridge;
    npp::DriveLimits limits;
    std::string trace;  // the first trace line expected; empty: success
  };
  // The 1,500 ms limit is shorter than the sleeps in the cases that use it; the sleep of 5 s
  // outlasts it, so those cases fail within the 20-second check.
  const npp::DriveLimits short_result{std::chrono::milliseconds(10'000), std::chrono::milliseconds(1'500)};
  const std::string stderr_bytes = "    os.write(2, b'e' * %d)\n";
  auto errs = [&](int n) {
    char line[64];
    std::snprintf(line, sizeof line, stderr_bytes.c_str(), n);
    return std::string(line);
  };
  const Case cases[] = {
      {"16384 bytes of standard error", bridge_variant(errs(16384)), {}, ""},
      {"16385 bytes of standard error", bridge_variant(errs(16385)), {}, "unavailable at"},
      {"a correct result with status 1", bridge_variant("", "    return 1\n"), {},
       "unavailable at child did not exit cleanly (status, deadline, or stderr overflow)"},
      {"a result followed by more output", bridge_variant("", "    _write_line(result)\n    return 0\n"), {},
       "unavailable at result read"},
      {"a late result",
       replaced(stand_in(), "    _write_line(result)\n    return 0\n",
                "    import time; time.sleep(5)\n    _write_line(result)\n    return 0\n"),
       short_result, "unavailable at result wait"},
      {"a child that does not exit", bridge_variant("", "    os.close(1)\n    import time; time.sleep(30)\n"),
       short_result, "unavailable at child did not exit cleanly (status, deadline, or stderr overflow)"},
      {"a process left behind in the group",
       bridge_variant("", "    if os.fork() == 0:\n        os.close(1); os.close(2)\n        import time; time.sleep(30); os._exit(0)\n    return 0\n"),
       {},
       "unavailable at child did not exit cleanly (status, deadline, or stderr overflow)"},
      {"a ready line with protocol 2",
       replaced(stand_in(), "\"protocol\": 1", "\"protocol\": 2"), {}, "ready frame rejected: {\"schema\""},
      {"a ready line with a second operation",
       replaced(stand_in(), "[\"note.project\"]", "[\"note.project\", \"note.generate\"]"), {},
       "ready frame rejected: "},
      // The reader threads are stopped through their event and joined, even
      // when a process outside the group keeps the output open.
      {"an escaped process holding the output",
       bridge_variant("", "    if os.fork() == 0:\n        os.setsid()\n        import time; time.sleep(4); os._exit(0)\n    return 0\n"),
       short_result, "unavailable at result wait"},
      {"a child that exits right after ready",
       replaced(stand_in(), "    command = json.loads", "    os._exit(0)\n    command = json.loads"),
       {}, "unavailable at"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The trace is cleared between cases so each one checks its own first line.
      std::lock_guard lock(trace_mutex_);
      trace_.clear();
    }
    use_bridge(c.bridge);
    const auto started = std::chrono::steady_clock::now();
    auto line = run(c.limits);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.trace.empty()) {
      EXPECT_TRUE(line) << (traces().empty() ? "" : traces().front());
    } else {
      ASSERT_FALSE(line);
      EXPECT_EQ(line.error(), NoteProjectorFailure::Unavailable);
      ASSERT_FALSE(traces().empty());
      EXPECT_TRUE(traces().front().starts_with(c.trace)) << traces().front();
    }
    EXPECT_TRUE(no_children_left());
    // Every case must end within 20 s, even those whose children would sleep for 30 s.
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

TEST_F(NoteProjectorProcess, ABridgeLateForReadyIsStoppedAtTenSeconds) {
  // An 11 s sleep before ready outlasts the 10 s ready deadline of the default limits.
  use_bridge(bridge_variant("    import time; time.sleep(11)\n"));
  const auto started = std::chrono::steady_clock::now();
  auto line = run();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(line);
  ASSERT_FALSE(traces().empty());
  EXPECT_EQ(traces().front(), "unavailable at ready wait (deadline or child exit)");
  // The trace shows the deadline ended it; the upper bound only leaves room
  // for a loaded machine.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_TRUE(no_children_left());
}

TEST_F(NoteProjectorProcess, ChangedFilesAndAForeignInstallAreRefusedBeforeAnyBridgeCodeRuns) {
  // The marker file exists only if bridge code ran, so each refusal below also proves that no
  // bridge code ran.
  const std::string marker = "    open(os.path.join(storage_root, 'ran'), 'w').close()\n";
  use_bridge(bridge_variant(marker));
  const auto ran = package.storage() / "ran";
  const ProjectionCancellation nobody;
  const npp::PinnedExecutableVerifier verifier(own_directory(), package.resources());
  auto drive = [&](const npp::VerifiedRuntime& runtime) {
    return npp::drive_bridge_child(runtime, package.storage(), verifier, "project", npp::bridge_command_line(request()),
                                   {}, nobody, [this](std::string_view line) { trace_.emplace_back(line); });
  };

  // A byte of the bridge flipped after pinning.
  {
    // verify_manifest pins the files as they are now; drive_bridge_child is then used directly
    // with that pinned runtime.
    auto runtime = npp::verify_manifest(package.project_manifest(), "project");
    ASSERT_TRUE(runtime);
    std::string bytes = test_support::read_file(package.resources() / "note/note_bridge.py");
    // The low bit of the second-to-last byte is flipped after pinning, so the digests no longer
    // match at spawn.
    bytes[bytes.size() - 2] ^= 1;
    test_support::write_file(package.resources() / "note/note_bridge.py", bytes, 0644);
    EXPECT_FALSE(drive(*runtime));
    ASSERT_EQ(trace_.size(), 1u);
    EXPECT_EQ(trace_.back(), "unavailable at runtime changed before spawn");
    EXPECT_FALSE(fs::exists(ran));
  }
  // The interpreter replaced after pinning (a new file under the old name).
  use_bridge(bridge_variant(marker));
  {
    auto runtime = npp::verify_manifest(package.project_manifest(), "project");
    ASSERT_TRUE(runtime);
    const fs::path python = package.resources() / "runtime/python3";
    // Copy and rename put the same bytes at the same name, yet admission refuses it, so the check
    // covers the file's identity and not just its contents.
    fs::copy_file(python, python.string() + ".new");
    fs::rename(python.string() + ".new", python);
    EXPECT_FALSE(drive(*runtime));
    EXPECT_EQ(trace_.back(), "unavailable at interpreter admission");
    EXPECT_FALSE(fs::exists(ran));
  }
  // A generate-role runtime driven in the project role.
  {
    // A generate runtime carries a generator descriptor, which the project role refuses.
    auto generate = npp::verify_manifest(package.generate_manifest(), "generate");
    ASSERT_TRUE(generate);
    EXPECT_FALSE(drive(*generate));
    EXPECT_EQ(trace_.back(), "unavailable at project role with a generator descriptor");
    EXPECT_FALSE(fs::exists(ran));
  }
  // The program running from somewhere else than its install directory.
  runtime_ = package.copy("runtime/python3", kInterpreter, 0755);
  use_bridge(bridge_variant(marker));
  {
    trace_.clear();
    // The install directory named here is the temporary directory, not where the test binary runs.
    EXPECT_FALSE(run({}, package.resources().parent_path()));
    ASSERT_FALSE(traces().empty());
    EXPECT_EQ(traces().back(), "unavailable at interpreter admission");
    EXPECT_FALSE(fs::exists(ran));
  }
  // With the true install directory the same package is admitted and the bridge code runs.
  ASSERT_TRUE(run());
  EXPECT_TRUE(fs::exists(ran));
}

TEST_F(NoteProjectorProcess, AChildThatIsNotThePinnedInterpreterIsNotBound) {
  // A script in the interpreter's place: the kernel runs the real python for
  // it, so /proc/<pid>/exe is not the pinned file.
  runtime_ = package.put("runtime/python3", "#!" + fs::canonical(kInterpreter).string() + "\n", 0755);
  use_bridge(bridge_variant("    import time; time.sleep(30)\n"));
  const auto started = std::chrono::steady_clock::now();
  auto line = run();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), NoteProjectorFailure::Unavailable);
  EXPECT_TRUE(traces().empty()) << traces().front();  // a failed binding writes no line
  EXPECT_TRUE(no_children_left());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(NoteProjectorProcess, CancellationAndBadRequestsEndBeforeTheChild) {
  ProjectionCancellation cancelled;
  // A token cancelled before the call ends as Cancelled without spawning a child.
  cancelled.cancel();
  EXPECT_EQ(projector()->project_with_cancellation(request(), cancelled).error(), NoteProjectorFailure::Cancelled);
  auto bad = request();
  // A meeting id with ".." ends as Unavailable, and so does a storage root at 0750; the mode is
  // put back so the later steps run.
  bad.meeting_id = "../m1";
  const ProjectionCancellation nobody;
  EXPECT_EQ(projector()->project_with_cancellation(bad, nobody).error(), NoteProjectorFailure::Unavailable);
  ::chmod(package.storage().c_str(), 0750);
  EXPECT_EQ(projector()->project_with_cancellation(request(), nobody).error(), NoteProjectorFailure::Unavailable);
  ::chmod(package.storage().c_str(), 0700);
  EXPECT_TRUE(traces().empty());

  // Cancelled while the child is getting ready: Cancelled, no line, no child.
  use_bridge(bridge_variant("    import time; time.sleep(30)\n"));
  ProjectionCancellation later;
  // The cancel comes 300 ms in, while the bridge sleeps 30 s before ready.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    later.cancel();
  });
  auto line = projector()->project_with_cancellation(request(), later);
  canceller.join();
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error(), NoteProjectorFailure::Cancelled);
  EXPECT_TRUE(traces().empty());
  EXPECT_TRUE(no_children_left());
}

TEST(NoteProcessStartTime, ALiveChildKeepsItsRecordAndBadIdsAreErrors) {
  const npp::SystemProcessStartTimeInspector inspector;
  // Reading this process's start time twice gives the same value.
  auto self = npp::observed_start_time(inspector, ::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, *npp::observed_start_time(inspector, ::getpid()));
  // Zero and -1 are each refused with an error, each with its own message.
  EXPECT_EQ(inspector.start_time(0).error(), "process identifier must be positive");
  EXPECT_EQ(inspector.start_time(-1).error(), "process identifier exceeds the platform range");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // Once the child is reaped, the lookup still succeeds but holds no value: a process that is gone
  // is not an error.
  auto gone = inspector.start_time(child);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

}  // namespace

namespace {

// The resource directory the build assembles: its project manifest verifies
// and the stand-in bridge projects from it, but its catalog has no note
// model, so nothing is admitted.
TEST_F(NoteProjectorProcess, ThePackagedRuntimeProjectsButIsNotAdmittedWithoutACatalogNoteModel) {
  // This is the interpreter's grandparent directory, the resource directory the build assembles.
  // Its generate manifest does not verify.
  const fs::path resources = kInterpreter.parent_path().parent_path();
  const fs::path project = resources / std::string(npp::kProjectManifestName);
  ASSERT_TRUE(npp::verify_manifest(project, "project"));
  auto generate = npp::verify_manifest(resources / std::string(npp::kGenerateManifestName), "generate");
  EXPECT_FALSE(generate);
  // With the fixture's catalog the packaged runtime is not admissible.
  EXPECT_FALSE(npp::note_projector_admissible(package.root(), [&] { return std::optional(package.catalog()); },
                                              project, resources / std::string(npp::kGenerateManifestName)));

  auto verifier = std::make_shared<npp::PinnedExecutableVerifier>(own_directory(), resources);
  // The trace callback may be null here.
  const npp::ProcessNoteProjector packaged(package.storage(), project, verifier, nullptr);
  auto claims = packaged.project(request(), texts());
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->size(), 1u);
}

}  // namespace

namespace {

// Ready and result in one write: the result comes from the bytes the ready
// reader had already taken past its line.
TEST_F(NoteProjectorProcess, AResultInTheSameWriteAsTheReadyLineIsKept) {
  // This bridge reads the manifest through its descriptor to compute the digest, sends ready and a
  // second line in a single write, reads one command line, and exits without writing anything
  // more.
  use_bridge(
      "import hashlib, json, os, sys\n"
      "def main_from_fds(m, b, v, root, ppid, generator_fd=None):\n"
      "    digest = hashlib.sha256(os.pread(m, os.fstat(m).st_size, 0)).hexdigest()\n"
      "    ready = json.dumps({'schema': 'note-bridge-event/1', 'event': 'ready', 'protocol': 1, 'role': 'project',\n"
      "                        'manifest_sha256': digest, 'operations': ['note.project']}, separators=(',', ':'))\n"
      "    os.write(1, (ready + '\\n{\"carried\":true}\\n').encode())\n"
      "    sys.stdin.buffer.readline()\n"
      "    return 0\n");
  auto line = run();
  ASSERT_TRUE(line) << (traces().empty() ? "" : traces().front());
  // The result is exactly the line written after ready, with its line feed.
  EXPECT_EQ(*line, "{\"carried\":true}\n");
}

}  // namespace

namespace {

// The program started from a copy of its binary outside its install
// directory: the copy runs this same test with the install directory named,
// and its projection must be refused at interpreter admission.
TEST_F(NoteProjectorProcess, ACopyOfTheProgramOutsideItsInstallIsRefused) {
  // When the variable is set, this process is the copy, and the variable names the real install
  // directory.
  if (const char* install = std::getenv("MURLO_TEST_NOTE_INSTALL_DIR")) {
    EXPECT_NE(own_directory(), fs::path(install));
    auto line = run({}, install);
    ASSERT_FALSE(line);
    ASSERT_FALSE(traces().empty());
    EXPECT_EQ(traces().front(), "unavailable at interpreter admission");
    return;
  }
  // The copy lives under the temporary directory, outside the install directory.
  const fs::path copy = package.resources().parent_path() / "elsewhere" / "note_projector_tests";
  NotePackage::make_dir(copy.parent_path());
  fs::copy_file("/proc/self/exe", copy);
  ::chmod(copy.c_str(), 0755);
  session_core::spawn::Command command;
  command.program = copy.string();
  // The copy runs only this test, and the variable sends it into the branch above.
  command.args = {"--gtest_filter=NoteProjectorProcess.ACopyOfTheProgramOutsideItsInstallIsRefused"};
  command.set = {{"MURLO_TEST_NOTE_INSTALL_DIR", own_directory().string()}};
  auto null = session_core::spawn::open_null(O_WRONLY);
  ASSERT_TRUE(null);
  // The copy's standard output goes to the null device.
  command.fds = {{1, null->get()}};
  auto child = session_core::spawn::start(command);
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  // An exit status of 0 means every check in the copy passed, the refusal at interpreter admission
  // included.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the copy's own check failed";
  // The installed program itself is admitted with the same package.
  EXPECT_TRUE(run());
}

}  // namespace
