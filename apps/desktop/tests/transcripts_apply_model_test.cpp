// The start-up restore against the shell core's own application model.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "app_model.hpp"
#include "role_mutex.hpp"
#include "transcript_projection.hpp"
#include "transcripts_fixture.hpp"

namespace {

using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;

desktop::RestoredTranscriptProjection sample() {
  auto projection =
      desktop::parse_transcript_projection_with(transcripts_test::compact(transcripts_test::sample_transcript()),
                                                std::nullopt);
  return {"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", projection->turns, std::string(64, 'c'), projection->warnings};
}

TEST(ApplyRestoredTranscriptToAppModel, SnapshotShowsTheRestoredTranscript) {
  desktop::AppModel model;
  model.reducer.startup = StartupState::Checking;
  ASSERT_TRUE(desktop::apply_restored_transcript_projection(model, sample()));
  const desktop::AppSnapshot snapshot = model.snapshot();
  EXPECT_EQ(snapshot.capture, CaptureState::TranscriptReady);
  EXPECT_EQ(snapshot.meeting_id, "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b");
  ASSERT_EQ(snapshot.turns.size(), 4u);
  EXPECT_TRUE(snapshot.turns[2]["withheld"].get<bool>());
  EXPECT_EQ(snapshot.current_transcript_sha256, std::string(64, 'c'));
}

TEST(ApplyRestoredTranscriptToAppModel, RecordingModelIsLeftAsItWas) {
  desktop::AppModel model;
  model.reducer.startup = StartupState::Checking;
  model.reducer.capture = CaptureState::Recording;
  auto refused = desktop::apply_restored_transcript_projection(model, sample());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid capture transition from Recording to TranscriptReady");
  EXPECT_EQ(model.reducer.capture, CaptureState::Recording);
  EXPECT_TRUE(model.turns.empty());
  EXPECT_FALSE(model.meeting_id);
}

// The library reader slot as the application state holds it.
struct LibraryState {
  desktop::RoleMutex<std::optional<std::string>> library_reader{"library reader lock",
                                                                std::optional<std::string>("reader")};
};

TEST(LibraryInvalidation, DropsTheCachedReaderUnlessTheLockIsPoisoned) {
  LibraryState state;
  EXPECT_FALSE(desktop::with_preview_library_invalidated(state));
  EXPECT_EQ(**state.library_reader.lock(), std::nullopt);

  LibraryState poisoned;
  try {
    auto guard = poisoned.library_reader.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(desktop::with_preview_library_invalidated(poisoned));
  EXPECT_EQ(poisoned.library_reader.unguarded(), "reader");
}

}  // namespace
