// Stand-ins at the two platform seams of the lock and export commands: a
// device-owner check that answers what the test says (and can act while its
// "prompt" is up), and an opener that records what it was asked to show.
// Test builds only; the program asks polkit and xdg-open.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "default_opener.hpp"
#include "library_views_fixture.hpp"
#include "locked_actions.hpp"

namespace desktop::library_test_support {

class ScriptedConfirmation final : public ConfirmsOperator {
 public:
  ConfirmationOutcome confirm(std::string_view reason) override {
    {
      std::lock_guard lock(mutex_);
      reasons_.emplace_back(reason);
    }
    if (while_prompting) while_prompting();
    return answer;
  }
  bool available() override { return can_confirm; }

  std::vector<std::string> reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
  }

  ConfirmationOutcome answer = ConfirmationOutcome::Confirmed;
  bool can_confirm = true;
  // Runs on the command's thread while the owner would be looking at the prompt.
  std::function<void()> while_prompting;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> reasons_;
};

class RecordingOpener final : public Opener {
 public:
  bool open(const std::filesystem::path& path) override {
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
    }
    if (while_opening) while_opening();
    return true;
  }
  std::vector<std::filesystem::path> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::function<void()> while_opening;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
};

// A library app whose confirmation and opener are the stand-ins above.
struct LockingApp : LibraryApp {
  LockingApp() {
    shell.state.operator_confirmation = confirmation;
    shell.state.default_opener = opener;
  }
  std::shared_ptr<ScriptedConfirmation> confirmation = std::make_shared<ScriptedConfirmation>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

  // The row handle of `id` in a fresh snapshot.
  std::string row(const std::string& id) {
    auto listed = snapshot();
    EXPECT_TRUE(listed.ok);
    for (const auto& r : listed.value["rows"]) {
      if (r["meetingId"] == id) return r["handle"];
    }
    ADD_FAILURE() << "no row for " << id;
    return "";
  }
  testing::Answer lock(const std::string& handle) { return invoke("lock_meeting", Json{{"handle", handle}}); }
  testing::Answer unlock(const std::string& handle) { return invoke("unlock_meeting", Json{{"handle", handle}}); }
  testing::Answer authorize(const std::string& handle, const std::string& action) {
    return invoke("authorize_locked_action", Json{{"handle", handle}, {"action", action}});
  }
  testing::Answer open_note(const std::string& handle, const Json& token = nullptr) {
    return invoke("library_open_note", Json{{"handle", handle}, {"lockToken", token}});
  }
  testing::Answer export_meeting(const std::string& handle, const Json& token = nullptr) {
    return invoke("library_export_meeting", Json{{"handle", handle}, {"lockToken", token}});
  }
  fs::path lock_file(const std::string& id) const { return dir(id) / "meeting-lock.json"; }
};

}  // namespace desktop::library_test_support
