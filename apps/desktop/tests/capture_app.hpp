// Test support for the recording road run through the whole application: a
// start-up as the product runs it but with the background transcription
// executor held back (so a committed meeting's request stays queued), the
// page body of "start_meeting", a resource directory whose `tapwell` is the
// capture helper on scripted legs, and a fixture with a private scratch
// directory and the speech helper's assets installed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "app_test_support.hpp"
#include "capture_task.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "spawn.hpp"
#include "startup.hpp"

namespace desktop_test_support {

// Start-up as the product runs it, except that the background transcription
// executor is not started.
class HeldBackExecutor final : public desktop::RuntimeServices {
 public:
  void start_transcription_queue_executor(desktop::ApplicationState&, const fs::path&,
                                          const desktop::RuntimeIdentity&) override {}
};

// The application with the executor held back; at its end it waits for the
// capture tasks it started.
class CaptureApp : public DesktopApp {
 public:
  CaptureApp(const fs::path& data_dir, const fs::path& resource_dir)
      : DesktopApp(data_dir, resource_dir, std::chrono::seconds(60), std::make_shared<HeldBackExecutor>()) {}
  ~CaptureApp() { EXPECT_TRUE(desktop::wait_for_capture_tasks(std::chrono::seconds(60))); }

  // Polls the snapshot (as the pages do) until `done` holds; gives up with a
  // failure after `bound`.
  session_core::json::Json wait_until(const std::function<bool(const session_core::json::Json&)>& done,
                                      std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      session_core::json::Json snap = snapshot();
      if (done(snap)) return snap;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the snapshot did not get there: " << snap.dump();
        return snap;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  session_core::json::Json wait_for_capture(std::string_view capture,
                                            std::chrono::seconds bound = std::chrono::seconds(60)) {
    return wait_until([&](const session_core::json::Json& s) { return s["capture"] == capture; }, bound);
  }
  // A recording command that must be accepted, leaving the capture at `capture_after`.
  void command(const std::string& name, std::string_view capture_after) {
    auto [ok, answer] = call(name);
    EXPECT_TRUE(ok) << name << ": " << answer.dump();
    EXPECT_EQ(answer["capture"], capture_after) << name;
  }
};

// The body a page sends with "start_meeting".
inline session_core::json::Json start_body() {
  return {{"retentionDays", 7},
          {"attestation", {{"participantsConsented", true}, {"headphones", true}, {"operatorAlone", true}}},
          {"journeyTiming", {{"t0EpochMs", 1000}, {"t1EpochMs", 2000}, {"t2EpochMs", 3000}}}};
}

// Waits until the helper has written audio past the header of both partial
// files, so that a stop right after it finalises legs that hold samples.
inline ::testing::AssertionResult wait_for_audio_on_both_legs(const fs::path& meeting_dir,
                                                             std::chrono::seconds bound = std::chrono::seconds(60)) {
  constexpr std::uintmax_t kHeaderBytes = 44;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::error_code mic_error, system_error;
    const auto mic = fs::file_size(meeting_dir / "capture/.mic.wav.partial", mic_error);
    const auto system = fs::file_size(meeting_dir / "capture/.system.wav.partial", system_error);
    if (!mic_error && !system_error && mic > kHeaderBytes && system > kHeaderBytes) {
      return ::testing::AssertionSuccess();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "no audio reached both partial files in " << meeting_dir;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A test of the whole application on a private scratch directory (below the
// generated resources, removed at the end), with the speech helper's assets
// installed as the application would.
class CaptureAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the application does from start-up on.
    session_core::spawn::ignore_sigpipe();
    ASSERT_FALSE(generated_resources().empty()) << "MURLO_TEST_RESOURCE_DIR is not set";
    scratch_dir_.emplace(generated_resources().parent_path() / "capture-test-scratch");
    scratch_ = scratch_dir_->path();
    install_speech_assets(generated_resources(), scratch_);
  }

  // A resource directory whose `tapwell` is the capture helper with scripted
  // legs (no sound server), its digest in the manifest; empty, with a failure
  // recorded, when that helper was not built.
  fs::path scripted_resources() {
    const fs::path scripted = MURLO_TAPWELL_SCRIPTED;
    if (!fs::is_regular_file(scripted)) {
      ADD_FAILURE() << "no scripted capture helper at " << scripted;
      return {};
    }
    const fs::path resources = scratch_ / "resources";
    link_tree(generated_resources(), resources);
    const fs::path tapwell = resources / "bin" / "tapwell";
    replace_file(tapwell, read_file(scripted));
    fs::permissions(tapwell, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    edit_manifest(resources, [&](session_core::json::Json& manifest) {
      manifest["tap"]["sha256"] = session_core::digest::sha256_hex(read_file(tapwell));
    });
    return resources;
  }

  std::optional<ScratchDir> scratch_dir_;
  fs::path scratch_;
};

}  // namespace desktop_test_support
