// The note projector as the library uses it: admitted from a packaged
// resource directory (the build's, with a catalog note model added), run as
// a real child with the stand-in bridge, and shown by the library note view.
#include <gtest/gtest.h>

#include <cstdlib>

#include "library_views_fixture.hpp"
#include "note_package_fixture.hpp"

namespace desktop {
namespace {

using library_test_support::LibraryApp;
using ::library_test::LibraryMeeting;
using note_package_test::NotePackage;
namespace fs = std::filesystem;
namespace npp = session_core::note_projector_process;

const fs::path kInterpreter = MURLO_TEST_NOTE_INTERPRETER;
const fs::path kSources = MURLO_TEST_NOTE_SOURCES;

std::string sha(const std::string& bytes) { return session_core::digest::sha256_hex(bytes); }

class NoteProjectorLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // The build's resource directory, whole, with the note model added to its
    // catalog and the runtime manifest's pin of the catalog moved along.
    const fs::path packaged = kInterpreter.parent_path().parent_path();
    fs::copy(packaged, package.resources(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    Json catalog = Json::parse(test_support::read_file(package.resources() / "model-catalog.json"));
    catalog["note_models"] = Json::array({package.note_model_json()});
    const std::string catalog_text = *session_core::json::write_pretty(catalog) + "\n";
    test_support::write_file(package.resources() / "model-catalog.json", catalog_text, 0644);
    Json manifest = Json::parse(test_support::read_file(package.resources() / "app-runtime.json"));
    manifest["model_catalog"]["sha256"] = sha(catalog_text);
    test_support::write_file(package.resources() / "app-runtime.json",
                             *session_core::json::write_pretty(manifest) + "\n", 0644);
    use_bridge(test_support::read_file(kSources / "note_bridge.py"));

    **app.shell.state.storage_context->lock() = StorageContext::from(app.tmp.path(), package.resources());
    app.shell.state.note_install_dir = fs::read_symlink("/proc/self/exe").parent_path();
  }

  void use_bridge(const std::string& source) {
    package.write_manifests({"runtime/python3", sha(test_support::read_file(package.resources() / "runtime/python3"))},
                            package.put("note/note_bridge.py", source),
                            package.put("note/note_validator.py", test_support::read_file(kSources / "note_validator.py")));
  }

  // m1: a ready meeting whose note lists one claim quoting both turns; m2: a
  // transcript-only meeting.
  void meetings() {
    LibraryMeeting m(app.tmp, "m1", 100);
    m.set_turns({{"Caf\u00E9 opens Monday"}, {"We ship Friday"}});
    const std::string note_json =
        R"({"claims":[{"type":"decision","text":"Ship on Friday","quotes":["ship Friday","\u00e9 opens"]}]})";
    const std::string note_md = "# Ship on Friday\n";
    meeting_test::make_dir(m.dir() / "notes");
    meeting_test::write_file(m.dir() / "notes" / (sha(note_json) + ".json"), note_json);
    meeting_test::write_file(m.dir() / "notes" / (sha(note_md) + ".md"), note_md);
    m.record().lifecycle = session_core::meeting::MeetingLifecycle::Ready;
    m.record().artifacts.current_note = session_core::meeting::NoteRevisionRef{
        session_core::meeting::ArtifactRef{"notes/" + sha(note_json) + ".json", sha(note_json)},
        session_core::meeting::ArtifactRef{"notes/" + sha(note_md) + ".md", sha(note_md)},
        m.record().artifacts.current_transcript->sha256};
    m.write();
    app.meeting("m2", 200);
  }

  Json open_note(const std::string& id) {
    auto snapshot = app.snapshot(Json{{"rebuild", true}});
    EXPECT_TRUE(snapshot.ok) << snapshot.error_text();
    for (const auto& row : snapshot.value["rows"]) {
      if (row["meetingId"] != id) continue;
      auto view = app.invoke("library_open_note", Json{{"handle", row["handle"]}, {"lockToken", nullptr}});
      EXPECT_TRUE(view.ok) << view.error_text();
      return view.value;
    }
    ADD_FAILURE() << "no row for " << id << ": " << snapshot.value.dump();
    return Json();
  }

  NotePackage package;
  LibraryApp app;
};

TEST_F(NoteProjectorLibrary, TheNoteViewShowsTheStandInBridgesClaims) {
  package.install_note_model(app.tmp.path());
  meetings();
  const Json view = open_note("m1");
  EXPECT_EQ(view["state"], "note") << view.dump();
  ASSERT_EQ(view["claims"].size(), 1u) << view.dump();
  EXPECT_EQ(view["claims"][0]["claim"], "Ship on Friday");
  EXPECT_EQ(view["claims"][0]["claimType"], "decision");
  // Scalar offsets: "é opens" is [3, 10) of "Café opens Monday".
  EXPECT_EQ(view["claims"][0]["spans"].dump(),
            R"([{"sourceTurnIndex":0,"start":3,"end":10,"text":"é opens"},{"sourceTurnIndex":1,"start":3,"end":14,"text":"ship Friday"}])");
  EXPECT_TRUE(**app.shell.state.note_projector.lock()) << "an admitted projector is kept";
  EXPECT_EQ(open_note("m2")["state"], "transcript-only");
}

TEST_F(NoteProjectorLibrary, WithoutTheNoteModelNothingIsAdmittedAndTranscriptsShowAsBefore) {
  meetings();
  EXPECT_EQ(open_note("m2")["state"], "transcript-only");
  EXPECT_EQ(open_note("m1")["state"], "saved-note-unreadable");
  EXPECT_FALSE(**app.shell.state.note_projector.lock()) << "a refusal is not kept";

  // Installed later: the next rebuild admits it.
  package.install_note_model(app.tmp.path());
  EXPECT_EQ(open_note("m1")["state"], "note");
}

TEST_F(NoteProjectorLibrary, AFailedProjectionIsTracedOnlyUnderTheSwitch) {
  package.install_note_model(app.tmp.path());
  meetings();
  std::string bridge = test_support::read_file(kSources / "note_bridge.py");
  const std::string tail = "    _write_line(result)\n    return 0\n";
  bridge.replace(bridge.rfind(tail), tail.size(), "    _write_line(result)\n    return 1\n");
  use_bridge(bridge);

  // The library model decides what a failed projection means for the
  // library (today: the rebuilt library is unavailable); the projector's
  // part is the trace line, and only under the switch.
  auto rebuild = [&] { return app.snapshot(Json{{"rebuild", true}}).value["state"]; };
  ::unsetenv("MURLO_NOTE_TRACE");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rebuild(), "unavailable");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ASSERT_EQ(::setenv("MURLO_NOTE_TRACE", "", 1), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rebuild(), "unavailable");
  const std::string traced = ::testing::internal::GetCapturedStderr();
  ::unsetenv("MURLO_NOTE_TRACE");
  EXPECT_EQ(traced, "[note-trace] unavailable at child did not exit cleanly (status, deadline, or stderr overflow)\n");
}

}  // namespace
}  // namespace desktop
