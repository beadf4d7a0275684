// The bootstrap loader run by the packaged interpreter with hand-made
// descriptors 100-102: each refusal ends the child with status 1 and its
// text on standard error, before any bridge code runs.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "note_package_fixture.hpp"
#include "note_projector_process.hpp"
#include "spawn.hpp"

namespace {

using namespace note_package_test;
namespace spawn = session_core::spawn;

// Path of the interpreter that runs the loader, fixed when the test is built.
const fs::path kInterpreter = MURLO_TEST_NOTE_INTERPRETER;

// Result of one loader run; status stays -1 unless the child exited normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class NoteBootstrapLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime is only listed in the manifest and never executed, so any content works.
    runtime_ = package.put("runtime/python3", "not run", 0755);
    // Stub bridge that writes its arguments to a "ran" file under the root it is given and returns
    // 2, so a test can tell whether it ran and which status it produced.
    bridge_ = package.put("note/b.py",
                          "import os\n"
                          "def main_from_fds(m, b, v, root, parent, generator_fd=None):\n"
                          "    open(os.path.join(root, 'ran'), 'w').write(repr((m, b, v, parent, generator_fd)))\n"
                          "    return 2\n");
    validator_ = package.put("note/v.py", "# validator\n");
  }

  std::string manifest(const npp::RuntimeManifestResource& bridge) const {
    // Both trailing arguments are left empty here; the "model" case below fills the last one to
    // make a project manifest that must be refused.
    return npp::canonical_manifest("project", runtime_, bridge, validator_, {}, {});
  }

  // Runs the loader with the manifest text on 100, the bridge on 101 (or a
  // pipe) and the validator on 102.
  Outcome run(const std::string& manifest_text, const std::string& role = "project", bool bridge_is_pipe = false) {
    package.put("m.json", manifest_text);
    auto open = [&](const std::string& relative) {
      return session_core::fsx::open_at(AT_FDCWD, (package.resources() / relative).string(), O_RDONLY);
    };
    // Each resource is opened read-only from the resources tree and handed to the child as an
    // inherited descriptor.
    auto m = open("m.json");
    auto b = open("note/b.py");
    auto v = open("note/v.py");
    // Only used when bridge_is_pipe is set, so that descriptor 101 is a pipe instead of a regular
    // file.
    auto pipe_for_bridge = spawn::make_pipe();
    auto out = spawn::make_pipe();
    auto err = spawn::make_pipe();
    EXPECT_TRUE(m && b && v && pipe_for_bridge && out && err);
    spawn::Command command;
    command.program = kInterpreter.string();
    // The flags start Python in isolated mode without site, environment settings, user site or
    // bytecode writing; the loader then gets the test's own pid, the storage root and the role as
    // arguments.
    command.args = {"-I", "-S", "-E", "-s", "-B", "-c", std::string(npp::bootstrap_loader_text()),
                    std::to_string(::getpid()), package.storage().string(), role};
    // An empty base environment keeps the test's own variables out of the child.
    command.base_environment = std::vector<std::string>{};
    command.fds = {{1, out->write.get()},
                   {2, err->write.get()},
                   {100, m->get()},
                   {101, bridge_is_pipe ? pipe_for_bridge->read.get() : b->get()},
                   {102, v->get()}};
    auto child = spawn::start(command);
    EXPECT_TRUE(child);
    // The parent's write ends are closed so the reads below can finish once the child closes its
    // copies.
    out->write.reset();
    err->write.reset();
    Outcome outcome;
    outcome.out = *session_core::fsx::read_up_to(out->read.get(), 1 << 20);
    outcome.err = *session_core::fsx::read_up_to(err->read.get(), 1 << 20);
    auto status = child->wait();
    outcome.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return outcome;
  }

  NotePackage package;
  npp::RuntimeManifestResource runtime_, bridge_, validator_;
};

TEST_F(NoteBootstrapLoader, EachRefusalHasItsText) {
  const std::string good = manifest(bridge_);
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string changed = good;
    // Only the first match is changed, so each case alters exactly one spot of the good manifest.
    changed.replace(changed.find(from), from.size(), to);
    return changed;
  };
  // Same digest in upper case: it has the right value but the wrong form, so it must fail as a bad
  // digest rather than a mismatch.
  std::string upper_digest = bridge_.sha256;
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string manifest;
    std::string role;
    bool pipe;
    std::string text;
  };
  // Each case breaks one thing in an otherwise valid run and names the refusal text it expects.
  const Case cases[] = {
      {"a capital role", good, "Project", false, "bad role"},
      {"an escape", replace("note-runtime/1", "note-runtime\\/1"), "project", false, "manifest escape"},
      {"schema twice", replace("{\n  \"schema\"", "{\n  \"schema\": \"note-runtime/1\",\n  \"schema\""), "project",
       false, "duplicate manifest field"},
      {"a project manifest with a model", npp::canonical_manifest("project", runtime_, bridge_, validator_, {},
                                                                   {{"note-generator-config", std::string(64, 'a')}}),
       "project", false, "bad project manifest"},
      {"a doubled slash", manifest({"note//b.py", bridge_.sha256}), "project", false, "bad resource path"},
      {"an inner dot part", manifest({"note/./b.py", bridge_.sha256}), "project", false, "bad resource path"},
      {"an upper-case digest", manifest({bridge_.relative_path, upper_digest}), "project", false, "bad resource digest"},
      {"a trailing line feed", good + "\n", "project", false, "noncanonical manifest"},
      {"another bridge digest", manifest({bridge_.relative_path, std::string(64, 'b')}), "project", false,
       "inherited digest mismatch"},
      {"a pipe for the bridge", good, "project", true, "unsafe inherited resource"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.manifest, c.role, c.pipe);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("RuntimeError: " + c.text), std::string::npos) << outcome.err;
    // The missing "ran" file shows the refusal came before the bridge was called.
    EXPECT_FALSE(fs::exists(package.storage() / "ran"));
  }
}

TEST_F(NoteBootstrapLoader, TheBridgeGetsItsDescriptorsAndItsReturnIsTheStatus) {
  const Outcome outcome = run(manifest(bridge_));
  EXPECT_EQ(outcome.status, 2) << outcome.err;
  // The bridge receives the descriptor numbers 100-102, the pid passed as the parent and None
  // because no generator descriptor is given.
  EXPECT_EQ(test_support::read_file(package.storage() / "ran"), "(100, 101, 102, " + std::to_string(::getpid()) + ", None)");
}

}  // namespace
