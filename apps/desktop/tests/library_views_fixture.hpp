// A shell core with a real storage root, its writer lock and real private
// diagnostics, for driving the library commands through the dispatcher.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diagnostic.hpp"
#include "library_fixture.hpp"
#include "library_reader.hpp"
#include "shell_harness.hpp"
#include "storage.hpp"
#include "writer_lock.hpp"

namespace desktop::library_test_support {

namespace fs = std::filesystem;
using namespace ::library_test;

// The keys of a reply, in the order they were written.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class LibraryApp {
 public:
  explicit LibraryApp(bool with_storage = true) {
    if (!with_storage) return;
    auto root = session_core::storage::StorageRoot::create(tmp.path(), "/nonexistent-resources");
    EXPECT_TRUE(root);
    **shell.state.storage_context->lock() = StorageContext::from(tmp.path(), "/nonexistent-resources");
    auto lock = session_core::retention::AppDataWriterLock::acquire(*root);
    EXPECT_TRUE(lock);
    **shell.state.storage_coordination->lock() =
        std::make_shared<session_core::retention::AppDataWriterLock>(std::move(*lock));
  }

  testing::Answer invoke(const std::string& name, const Json& body = Json::object()) {
    return shell.invoke(name, body);
  }
  testing::Answer snapshot(const Json& body = Json::object()) { return invoke("library_snapshot", body); }
  // The row handle of `id` in a fresh snapshot.
  std::string row_handle(const std::string& id) {
    auto listed = snapshot();
    EXPECT_TRUE(listed.ok) << listed.error_text();
    for (const auto& row : listed.value["rows"]) {
      if (row["meetingId"] == id) return row["handle"];
    }
    ADD_FAILURE() << "no row for " << id;
    return "";
  }

  // A transcript-ready meeting with one turn.
  void meeting(const std::string& id, std::uint64_t created, const std::string& text = "hello there") {
    LibraryMeeting m(tmp, id, created);
    m.set_turns({{text}});
    m.write();
  }
  fs::path dir(const std::string& id) const { return tmp.meetings() / id; }

  std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> coordination() {
    return (**shell.state.storage_coordination->lock())->coordination();
  }
  std::shared_ptr<library_reader::LibraryReader> reader() { return **shell.state.library_reader.lock(); }

  // The texts of every diagnostic file written so far.
  std::vector<std::string> diagnostics() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(tmp.path() / "diagnostics", ec)) {
      out.push_back(meeting_test::read_file(entry.path()));
    }
    return out;
  }

  TempRoot tmp;
  testing::ShellHarness shell{wired_handlers(), true,
                              [](const fs::path& dir, std::string_view code, std::string_view detail) {
                                (void)session_core::diagnostic::write_private_diagnostic(dir, code, detail);
                              }};
};

}  // namespace desktop::library_test_support
