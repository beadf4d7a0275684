// A shell core with a real storage root, its writer lock and real private
// diagnostics, for driving the library commands through the dispatcher.
#pragma once

#include <filesystem>
#include <memory>

#include "diagnostic.hpp"
#include "library_fixture.hpp"
#include "library_reader.hpp"
#include "retention.hpp"
#include "shell_harness.hpp"
#include "storage.hpp"

namespace desktop::library_test_support {

namespace fs = std::filesystem;
using namespace ::library_test;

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
