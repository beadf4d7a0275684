/*
 * Checks the desktop error layer in three parts: how a CommandError becomes JSON, the registry of
 * codes with their user-facing sentences and recovery classes, and error_text for several error
 * types. The registry test checks every entry three ways: against a literal table kept here,
 * through find, and through CommandError::registered. Adding, renaming or rewording a code
 * therefore means updating the table, the total of 26 and the per-class counts together.
 */
#include "error_codes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace desktop::error_codes {
namespace {

// A plain-sentence error has no code. The expected string shows "code" written as null and placed
// before "message", so the key order of to_json is part of what the front end receives.
TEST(CommandError, PlainSentenceSerialisesWithNullCodeFirst) {
  EXPECT_EQ(session_core::json::write_compact(CommandError::from("No recording is ready to stop.").to_json()).value(),
            R"({"code":null,"message":"No recording is ready to stop."})");
}

TEST(CommandError, CodedSerialisesTheCodeString) {
  // The sentence given to coded must match the registry word for word, because the test then
  // requires registered("view-stale") to compare equal to this error.
  const auto error = CommandError::coded("view-stale", "That view is no longer current. Reopen it and try again.");
  EXPECT_EQ(session_core::json::write_compact(error.to_json()).value(),
            R"({"code":"view-stale","message":"That view is no longer current. Reopen it and try again."})");
  EXPECT_EQ(CommandError::registered("view-stale"), error);
}

TEST(ErrorCodeRegistry, HoldsExactlyTheTwentySixCodesWithTheirSentencesAndClasses) {
  // A literal copy of every code's sentence. The loop below requires each registry entry to match
  // it exactly, so rewording a message in the registry alone fails here.
  const std::map<std::string_view, std::string_view> sentences = {
      {"view-stale", "That view is no longer current. Reopen it and try again."},
      {"library-unavailable", "The local library is unavailable. Reopen the app and try again."},
      {"preview-library-unavailable", "The local Preview library is unavailable. Reopen the app and try again."},
      {"meeting-library-unavailable", "The local meeting library is unavailable. Reopen the app and try again."},
      {"transcript-unavailable", "The local transcript is unavailable. Reopen the meeting and try again."},
      {"transcript-changed", "That transcript changed. Reopen the meeting and try again."},
      {"vocabulary-check-unsafe",
       "Murlo could not safely check this transcript against local vocabulary. Nothing changed. Reopen the meeting "
       "and try again."},
      {"vocabulary-read-failed",
       "Your saved vocabulary could not be read. Nothing changed. Reopen the meeting and try again."},
      {"vocabulary-unavailable", "Vocabulary is unavailable. Reopen the meeting and try again."},
      {"meeting-action-in-use", "Another action is using this meeting. Reopen it and try again."},
      {"transcript-changed-retry", "The transcript changed. Reopen the meeting and try again."},
      {"speaker-correction-unavailable", "Speaker correction is unavailable. Reopen the meeting and try again."},
      {"speaker-group-unavailable", "That speaker group is no longer available. Reopen the meeting and try again."},
      {"retry-quality-evidence-changed",
       "Recording-quality evidence changed while opening this retry. Reopen the meeting and try again."},
      {"retry-device-evidence-changed",
       "Recording-device evidence changed while opening this retry. Reopen the meeting and try again."},
      {"retry-pause-evidence-changed",
       "Pause evidence changed while opening this retry. Reopen the meeting and try again."},
      {"retry-candidate-changed", "The retry candidate changed. Reopen the meeting and try again."},
      {"retained-audio-unavailable", "Retained audio is unavailable. Reopen Library and try again."},
      {"recording-deletion-unavailable", "Recording deletion is unavailable. Reopen Library and try again."},
      {"audio-retention-unavailable", "Audio retention details are unavailable. Reopen Library and try again."},
      {"meeting-changed-unavailable", "This meeting changed or is no longer available. Reopen it and try again."},
      {"meeting-action-in-progress", "Another action for this meeting is in progress. Reopen Library and try again."},
      {"recording-deletion-failed", "Recording deletion could not complete. Reopen Library and try again."},
      {"transcript-deletion-unavailable", "Transcript deletion is unavailable. Reopen Library and try again."},
      {"transcript-deletion-failed", "Transcript deletion could not complete. Reopen Library and try again."},
      {"meeting-deletion-unavailable", "Meeting deletion is unavailable. Reopen Library and try again."},
  };
  // The 26 here equals the number of entries in the sentences table above. ASSERT stops the test
  // on a wrong count before the loop runs.
  ASSERT_EQ(registry().size(), 26u);
  std::set<std::string_view> seen;
  std::map<RecoveryClass, int> per_class;
  for (const auto& entry : registry()) {
    EXPECT_FALSE(entry.code.empty());
    // std::set::insert sets .second to false for a code already inserted, which is how a duplicate
    // is caught.
    EXPECT_TRUE(seen.insert(entry.code).second) << "duplicate " << entry.code;
    // This is ASSERT rather than EXPECT because sentences.at on the next line would throw for a
    // code missing from the table.
    ASSERT_TRUE(sentences.contains(entry.code)) << entry.code;
    EXPECT_EQ(entry.message, sentences.at(entry.code));
    // find must return the address of the registry's own entry, so the check compares pointers,
    // not values.
    EXPECT_EQ(find(entry.code), &entry);
    EXPECT_EQ(CommandError::registered(entry.code).message, entry.message);
    ++per_class[entry.recovery];
  }
  // The three counts, 1 + 3 + 22, add up to the 26 entries, so every entry belongs to one of these
  // three classes.
  EXPECT_EQ(per_class[RecoveryClass::ViewStale], 1);
  EXPECT_EQ(per_class[RecoveryClass::LibraryUnavailable], 3);
  EXPECT_EQ(per_class[RecoveryClass::SelectedMeeting], 22);
  // An unknown code yields nullptr, not a default entry.
  EXPECT_EQ(find("not-a-code"), nullptr);
}

}  // namespace
}  // namespace desktop::error_codes

namespace desktop {
namespace {

// error_text accepts a std::error_code, a JsonError, a StorageError and a plain string, and must
// add nothing to each one's own text.
TEST(ErrorText, PassesEachErrorsOwnDisplayTextThroughUnchanged) {
  // For a std::error_code the expected text is the standard library's message for
  // errc::no_such_file_or_directory.
  EXPECT_EQ(error_text(std::make_error_code(std::errc::no_such_file_or_directory)), "No such file or directory");
  EXPECT_EQ(error_text(session_core::json::JsonError{"trailing characters"}), "trailing characters");
  const auto traversal = session_core::storage::StorageError::of(session_core::storage::StorageError::Traversal);
  // A storage error's text must equal session_core::storage::display of the same error, and the
  // next line pins that display text as well.
  EXPECT_EQ(error_text(traversal), session_core::storage::display(traversal));
  EXPECT_EQ(error_text(traversal), "application data path contains traversal");
  EXPECT_EQ(error_text("a sentence."), "a sentence.");
}

}  // namespace
}  // namespace desktop
