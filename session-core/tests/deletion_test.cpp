// Transcript deletion, permanent deletion, the Trash and the retention pass
// on real storage roots.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "deletion_fixture.hpp"
#include "library_capacity.hpp"
#include "meeting_deletion.hpp"
#include "meeting_trash.hpp"
#include "operation_fixture.hpp"
#include "operation_store.hpp"
#include "retention_pass.hpp"
#include "transcript_deletion.hpp"
#include "transcription_queue.hpp"

namespace session_core::retention {
// Google Test looks for PrintTo by argument-dependent lookup in the type's own namespace, so a
// failed comparison of outcome vectors prints each entry as "meeting-id:kind". The kind is cast to
// int so the enum prints as its number.
inline void PrintTo(const RetentionOutcome& o, std::ostream* os) {
  *os << o.meeting_id << ":" << static_cast<int>(o.kind);
}
}  // namespace session_core::retention

namespace {

using namespace deletion_test;
namespace td = session_core::transcript_deletion;
namespace md = session_core::meeting_deletion;
namespace mt = session_core::meeting_trash;
namespace retention = session_core::retention;
namespace tq = session_core::transcription_queue;
using meeting::MeetingLifecycle;

// Renders a std::expected for assertion messages. A value gives "success"; an error gives the text
// its display overload produces, so a failed ASSERT shows why the call was refused.
template <typename T, typename E>
std::string show(const std::expected<T, E>& r) {
  if (r) return "success";
  return display(r.error());
}
// When E is ManualAudioDeletionError, partial ordering picks this more specialised overload over
// the generic one, and the error is rendered with retention::debug instead of display.
template <typename T>
std::string show(const std::expected<T, retention::ManualAudioDeletionError>& r) {
  return r ? "success" : retention::debug(r.error());
}

// Collects the names of files under root/diagnostics that contain `code` anywhere in their name.
std::set<std::string> diagnostics_named(const fs::path& root, std::string_view code) {
  std::set<std::string> out;
  // This directory_iterator overload takes an error_code, so a missing diagnostics directory gives
  // the end iterator and an empty set instead of throwing. "No diagnostic written yet" therefore
  // reads as empty.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / "diagnostics", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find(code) != std::string::npos) out.insert(name);
  }
  return out;
}

// --- transcript deletion ------------------------------------------------------

TEST(TranscriptDeletion, RemovesTranscriptAndNotesAndLeavesEverythingElseByteIdentical) {
  // A fresh library per test, so no receipt, lease or organization row carries over between tests.
  Library lib;
  // The note is included so the deletion must remove notes/ as well. The assertions below show
  // this fixture yields four inventory entries, the third being notes/old/revision.md.
  TranscribedMeeting m(lib.temp, "meeting-t", /*with_note=*/true);
  // A directory outside transcript/ and notes/ must pass through the deletion untouched. The byte
  // comparison after the call checks that.
  make_dir(m.dir() / "speaker-suggestions");
  write_file(m.dir() / "speaker-suggestions/s.json", "{}");
  auto before = snapshot_tree(m.dir());

  // The record's lifecycle goes from Ready (kept in the receipt as prior_lifecycle) back to
  // Captured, because only the transcript products are removed.
  auto r = td::delete_meeting_transcript(lib.root, lib.coordination, m.id());
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ(*r, td::TranscriptDeletionOutcome::Removed);

  auto record = meeting::load_meeting(m.dir());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->lifecycle, MeetingLifecycle::Captured);
  EXPECT_FALSE(record->artifacts.current_transcript);
  EXPECT_FALSE(record->artifacts.current_note);
  // No storage operation may stay pending once the receipt reaches Removed; otherwise later
  // operations on the meeting would be refused as nonterminal.
  EXPECT_FALSE(record->pending_storage_operation);
  EXPECT_FALSE(present(m.dir() / "transcript"));
  EXPECT_FALSE(present(m.dir() / "notes"));
  // The staging directory only exists while the removal is in flight. Its absence shows the
  // removal ran to the end and did not stop after staging.
  EXPECT_FALSE(present(m.dir() / "deletion/transcript-deletion-staged"));
  auto receipt = td::load_receipt(m.dir() / "deletion/transcript-deletion.json");
  ASSERT_TRUE(receipt) << show(receipt);
  EXPECT_EQ(receipt->state, td::TranscriptDeletionState::Removed);
  EXPECT_TRUE(receipt->notes_directory);
  EXPECT_EQ(receipt->prior_lifecycle, MeetingLifecycle::Ready);
  // Four artifacts: index 2 keeps the full nested relative name, not just the file name.
  ASSERT_EQ(receipt->artifacts.size(), 4u);
  EXPECT_EQ(receipt->artifacts[2].relative_name, "notes/old/revision.md") << "nested names keep their components";

  auto after = snapshot_tree(m.dir());
  // Every file outside transcript/, notes/ and meeting.json must be byte-identical. after[name]
  // default-inserts an empty string, so a file that vanished also fails the comparison.
  for (const auto& [name, bytes] : before) {
    if (name.starts_with("transcript/") || name.starts_with("notes/") || name == "meeting.json") continue;
    EXPECT_EQ(after[name], bytes) << name;
  }
  // Completion is answered from storage alone (root and id), without a coordination object.
  auto done = td::transcript_deletion_completed(lib.root, m.id());
  ASSERT_TRUE(done) << show(done);
  EXPECT_TRUE(*done);

  // A second request confirms and changes nothing.
  const auto mtime = fs::last_write_time(m.dir() / "meeting.json");
  const auto frozen = snapshot_tree(m.dir());
  // A repeat request on a Removed receipt answers AlreadyRemoved instead of failing, so a retried
  // UI action is harmless.
  auto again = td::delete_meeting_transcript(lib.root, lib.coordination, m.id());
  ASSERT_TRUE(again) << show(again);
  EXPECT_EQ(*again, td::TranscriptDeletionOutcome::AlreadyRemoved);
  EXPECT_EQ(snapshot_tree(m.dir()), frozen);
  EXPECT_EQ(fs::last_write_time(m.dir() / "meeting.json"), mtime);
}

TEST(TranscriptDeletion, UnsafeEntriesAndPendingWorkAreRefusedBeforeAnyReceipt) {
  // plant puts one hostile entry into the meeting directory; kind and text are the refusal
  // expected for it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    td::TranscriptDeletionError::Kind kind;
    std::string text;
  };
  // Loose files and links report UnsafeEntry, while a world-readable subdirectory is reported
  // through the Meeting kind as invalid private storage. The two are caught by different checks.
  const std::vector<Case> cases = {
      {"0644 file", [](const fs::path& d) { write_file(d / "transcript/loose", "x", 0644); },
       td::TranscriptDeletionError::UnsafeEntry, "meeting storage contains an entry that is not a regular private file"},
      {"symlink", [](const fs::path& d) { ASSERT_EQ(::symlink("/etc/passwd", (d / "transcript/link").c_str()), 0); },
       td::TranscriptDeletionError::UnsafeEntry, "meeting storage contains an entry that is not a regular private file"},
      {"0755 subdirectory", [](const fs::path& d) { make_dir(d / "transcript/sub", 0755); },
       td::TranscriptDeletionError::Meeting, "private meeting storage is invalid"},
  };
  for (const auto& c : cases) {
    // Each case gets its own library, so a refusal in one case cannot leave state that the next
    // case trips over.
    Library lib;
    TranscribedMeeting m(lib.temp, "meeting-u");
    c.plant(m.dir());
    // A refusal must happen before anything is written, so the whole tree is compared, not just
    // the receipt's absence.
    const auto before = snapshot_tree(m.dir());
    auto r = td::delete_meeting_transcript(lib.root, lib.coordination, m.id());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(display(r.error()), c.text) << c.name;
    EXPECT_FALSE(present(m.dir() / "deletion/transcript-deletion.json")) << c.name;
    EXPECT_EQ(snapshot_tree(m.dir()), before) << c.name;
  }
  {
    Library lib;
    TranscribedMeeting m(lib.temp, "meeting-p");
    // Marks an audio deletion in flight on the record, with the retention state to match. A
    // transcript deletion started now would race that operation on the same directory.
    m.m().record().pending_storage_operation = meeting::PendingStorageOperation::AudioDeletion;
    m.m().record().retention.state = meeting::AudioState::Deleting;
    // Persists the edited record so the deletion reads it from disk.
    m.write();
    auto r = td::delete_meeting_transcript(lib.root, lib.coordination, m.id());
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "meeting has a nonterminal product operation");
    EXPECT_FALSE(present(m.dir() / "deletion/transcript-deletion.json"));
  }
}

TEST(TranscriptDeletion, InventoryHolds4096FilesAndRefusesOneMore) {
  // With 4095 extra files the receipt lists 4096 artifacts, so this fixture adds one entry of its
  // own. With 4096 extra it would be 4097, one over the limit.
  for (int extra : {4095, 4096}) {
    Library lib;
    TranscribedMeeting m(lib.temp, "meeting-big", false, extra);
    auto r = td::delete_meeting_transcript(lib.root, lib.coordination, m.id());
    if (extra == 4095) {
      ASSERT_TRUE(r) << show(r);
      auto receipt = td::load_receipt(m.dir() / "deletion/transcript-deletion.json");
      ASSERT_TRUE(receipt);
      EXPECT_EQ(receipt->artifacts.size(), 4096u);
    } else {
      // Too many entries is refused before any receipt, and the transcript stays, so an oversized
      // meeting is left as it was.
      ASSERT_FALSE(r);
      EXPECT_EQ(display(r.error()),
                "meeting storage holds more entries than a transcript inventory may describe");
      EXPECT_FALSE(present(m.dir() / "deletion/transcript-deletion.json"));
      EXPECT_TRUE(present(m.dir() / "transcript"));
    }
  }
}

// A removal interrupted half-way leaves a staged tree that is a subset of the
// inventory; resuming finishes instead of refusing for ever. A file that is
// not in the inventory (or changed) still stops the resume.
TEST(TranscriptDeletion, StagedReceiptAcceptsAPartlyRemovedStagingTree) {
  // The same interrupted removal is resumed twice: once with only files removed from staging, once
  // with a file rewritten.
  for (bool tamper : {false, true}) {
    Library lib;
    TranscribedMeeting m(lib.temp, "meeting-s", true, 3);
    // Throwing from the step hook unwinds the deletion right after the staged receipt is on disk,
    // leaving the state a crash at that point would leave.
    auto crash_at_staged = [&](std::string_view step) {
      if (step == "receipt-staged-written") throw std::runtime_error("stop");
    };
    EXPECT_THROW((void)td::delete_meeting_transcript(lib.root, lib.coordination, m.id(), crash_at_staged),
                 std::runtime_error);
    const fs::path staging = m.dir() / "deletion/transcript-deletion-staged";
    ASSERT_TRUE(present(staging / "transcript"));
    // Removing some staged files, including the whole notes subtree, mimics a removal that got
    // part way through. What stays is a subset of the inventory.
    fs::remove(staging / "transcript/extra-0");
    fs::remove_all(staging / "notes");
    // Writes bytes under transcript/extra-1 in staging that do not match its inventory entry, so
    // the resume cannot show the staged tree still belongs to the receipt.
    if (tamper) write_file(staging / "transcript/extra-1", "changed");
    // The stopped call left its lease's coordination broken, as a crash would
    // have left nothing; the resume runs as a fresh process would.
    session_core::meeting_coordination::MeetingStorageCoordination fresh;
    // The resume goes through the same public entry point; the staged receipt on disk is what
    // routes it to completion instead of a new deletion.
    auto r = td::delete_meeting_transcript(lib.root, fresh, m.id());
    if (!tamper) {
      ASSERT_TRUE(r) << show(r);
      EXPECT_EQ(*r, td::TranscriptDeletionOutcome::InterruptedRemovalCompleted);
      EXPECT_FALSE(present(staging));
      EXPECT_TRUE(*td::transcript_deletion_completed(lib.root, m.id()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, td::TranscriptDeletionError::MalformedReceipt);
      // A refused resume stops before removing anything more, so the mismatching file is still
      // there to inspect.
      EXPECT_TRUE(present(staging / "transcript/extra-1")) << "nothing further is removed";
    }
  }
}

TEST(TranscriptDeletion, CompletionAnswersAndStartupReconciliation) {
  Library lib;
  TranscribedMeeting done(lib.temp, "meeting-done");
  // A finished deletion, for comparison with a meeting never deleted and one whose deletion
  // stopped.
  ASSERT_TRUE(td::delete_meeting_transcript(lib.root, lib.coordination, done.id()));
  TranscribedMeeting never(lib.temp, "meeting-never");
  // A meeting with no receipt and an id with no directory both answer false rather than an error.
  EXPECT_FALSE(*td::transcript_deletion_completed(lib.root, never.id()));
  EXPECT_FALSE(*td::transcript_deletion_completed(lib.root, "no-such-meeting"));
  EXPECT_TRUE(*td::transcript_deletion_completed(lib.root, done.id()));

  TranscribedMeeting stopped(lib.temp, "meeting-stopped");
  // The throw after "record-rewritten" leaves a receipt that is not yet Removed, which completion
  // reports as not completed.
  EXPECT_THROW((void)td::delete_meeting_transcript(lib.root, lib.coordination, stopped.id(),
                                                   [](std::string_view s) {
                                                     if (s == "record-rewritten") throw std::runtime_error("stop");
                                                   }),
               std::runtime_error);
  EXPECT_FALSE(*td::transcript_deletion_completed(lib.root, stopped.id())) << "deleting is not completed";
  // A stray file in meetings/ must neither be finished nor quarantined by start-up reconciliation.
  write_file(lib.temp.meetings() / ".DS_Store", "x");
  // The throw left lib.coordination unusable, as the comment on stop_deletion_after describes, so
  // reconciliation runs with a fresh one, as a new process would.
  session_core::meeting_coordination::MeetingStorageCoordination fresh;
  auto finished = td::reconcile_pending_transcript_deletions(lib.root, fresh);
  ASSERT_TRUE(finished) << show(finished);
  // Only the interrupted meeting is finished. The already completed one is not listed again.
  EXPECT_EQ(finished->finished, std::vector<std::string>{"meeting-stopped"});
  EXPECT_TRUE(finished->quarantined.empty());
  EXPECT_TRUE(*td::transcript_deletion_completed(lib.root, stopped.id()));

  // A "removed" receipt while the record names a transcript again is malformed.
  auto r = meeting::load_meeting(done.dir());
  auto record = *r;
  // Points the record back at a transcript while the receipt still says Removed. The two disagree,
  // and completion must not answer true for them.
  record.lifecycle = MeetingLifecycle::TranscriptReady;
  // An artifact reference whose name and 64-hex-character digest have the shape of a transcript
  // file.
  record.artifacts.current_transcript = ArtifactRef{"transcript/" + std::string(64, 'a') + ".json", std::string(64, 'a')};
  ASSERT_TRUE(meeting::write_meeting(done.dir(), record));
  auto bad = td::transcript_deletion_completed(lib.root, done.id());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, td::TranscriptDeletionError::MalformedReceipt);
}

// --- permanent deletion -------------------------------------------------------

// Stops a deletion of `id` right after `step`, as a crash there would. The
// stop leaves its coordination's sequence lock poisoned, so it has its own.
void stop_deletion_after(Library& lib, const std::string& id, std::string_view step) {
  // A local coordination absorbs the damage the throw leaves, so the caller's library coordination
  // stays usable for later calls.
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  EXPECT_THROW((void)td::delete_meeting_transcript(lib.root, coordination, id,
                                                   [&](std::string_view s) {
                                                     // Only the named step throws; every earlier step
                                                     // runs as in a real deletion.
                                                     if (s == step) throw std::runtime_error("stop");
                                                   }),
               std::runtime_error)
      << id << " at " << step;
}

// Runs a fresh deletion of `id` whose step hook changes the meeting right
// after `step`; the deletion must then fail as malformed.
void delete_changing_after(Library& lib, const std::string& id, std::string_view at,
                           const std::function<void()>& change) {
  // The hook changes the meeting mid-deletion, after the inventory was taken. Comparing against
  // the inventory must then fail.
  auto r = td::delete_meeting_transcript(lib.root, lib.coordination, id, [&](std::string_view step) {
    if (step == at) change();
  });
  ASSERT_FALSE(r) << id;
  EXPECT_EQ(r.error().kind, td::TranscriptDeletionError::MalformedReceipt) << id << ": " << show(r);
}

// Start-up finishes what it can; a meeting whose deletion cannot be finished
// (a file changed or a notes directory appeared between the inventory and
// the staging, or a receipt its own reader refuses) is quarantined alone:
// its receipt stays as written, nothing more is removed, and the next
// start-up tries again.
TEST(TranscriptDeletion, ADeletionThatCannotBeFinishedIsQuarantinedAloneAndTriedAgain) {
  Library lib;
  TranscribedMeeting notes(lib.temp, "meeting-notes-appeared");
  // A notes directory that did not exist at inventory time appears before staging; the deletion
  // cannot show it is part of what it agreed to remove.
  delete_changing_after(lib, notes.id(), "receipt-deleting-written", [&] { make_dir(notes.dir() / "notes"); });
  TranscribedMeeting changed(lib.temp, "meeting-transcript-changed");
  delete_changing_after(lib, changed.id(), "receipt-deleting-written", [&] {
    // The transcript file is found through the record and rewritten, so its bytes no longer match
    // the inventory digest.
    const fs::path file = changed.dir() / meeting::load_meeting(changed.dir())->artifacts.current_transcript->relative_path;
    write_file(file, "changed after the inventory");
  });
  // A receipt as an earlier build could write it, naming a transcript digest
  // that none of its artifacts has: its own reader refuses it.
  TranscribedMeeting refused(lib.temp, "meeting-receipt-refused");
  // The deletion stops with a Deleting receipt on disk, which is then edited by hand below.
  stop_deletion_after(lib, refused.id(), "receipt-deleting-written");
  const fs::path refused_receipt = refused.dir() / "deletion/transcript-deletion.json";
  auto value = session_core::json::parse_strict(read_file(refused_receipt));
  ASSERT_TRUE(value);
  (*value)["source_transcript_sha256"] = std::string(64, 'b');
  ASSERT_EQ(::unlink(refused_receipt.c_str()), 0);
  write_file(refused_receipt, *session_core::json::write_pretty(*value));
  ASSERT_FALSE(td::load_receipt(refused_receipt));
  // And one that a crash interrupted, which start-up finishes.
  TranscribedMeeting stopped(lib.temp, "meeting-stopped");
  stop_deletion_after(lib, stopped.id(), "record-rewritten");

  // The three meetings whose deletions cannot be finished. Each must be quarantined by itself
  // without stopping the others.
  const std::vector<std::string> damaged = {notes.id(), changed.id(), refused.id()};
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const auto& id : damaged) before[id] = snapshot_tree(lib.temp.meetings() / id);
  // Two start-ups in a row show quarantine is not sticky. The second start-up tries the damaged
  // meetings again and quarantines them again, while the stopped meeting, finished the first time,
  // is not listed again.
  for (int start = 1; start <= 2; ++start) {
    session_core::meeting_coordination::MeetingStorageCoordination fresh;
    auto reconciled = td::reconcile_pending_transcript_deletions(lib.root, fresh);
    ASSERT_TRUE(reconciled) << "start " << start << ": " << show(reconciled);
    EXPECT_EQ(reconciled->finished,
              start == 1 ? std::vector<std::string>{"meeting-stopped"} : std::vector<std::string>{})
        << "start " << start;
    std::set<std::string> quarantined;
    for (const auto& q : reconciled->quarantined) {
      // Every quarantine reason is MalformedReceipt, whether the damage is a changed file, a new
      // directory or a refused receipt.
      EXPECT_EQ(q.error.kind, td::TranscriptDeletionError::MalformedReceipt) << q.meeting_id;
      quarantined.insert(q.meeting_id);
    }
    EXPECT_EQ(quarantined, std::set<std::string>(damaged.begin(), damaged.end())) << "start " << start;
    for (const auto& id : damaged) {
      // Quarantine leaves each damaged meeting byte for byte as it was, so nothing a later look
      // could use is removed.
      EXPECT_EQ(snapshot_tree(lib.temp.meetings() / id), before[id]) << id << " changed at start " << start;
    }
  }
  // The interrupted deletion next to the quarantined ones still completes.
  EXPECT_TRUE(*td::transcript_deletion_completed(lib.root, stopped.id()));
}

// The export folder holds plaintext copies of the transcript and the note:
// a transcript deletion removes it whole, without following a link in it,
// and a deletion a crash left before its record was cleared removes it again.
TEST(TranscriptDeletion, TheExportFolderLeavesWithTheTranscript) {
  Library lib;
  // A directory outside the meeting that a link inside the export points at. If the removal
  // followed the link, kept.md would be gone.
  const fs::path outside = lib.temp.path() / "outside";
  make_dir(outside);
  write_file(outside / "kept.md", "not the meeting's");
  // Builds an export folder with plaintext copies, an archive, a nested directory and a link to a
  // directory outside the meeting.
  auto exported = [&](const TranscribedMeeting& m) {
    make_dir(m.dir() / "export");
    make_dir(m.dir() / "export/receipts");
    write_file(m.dir() / "export/transcript.md", "the whole plaintext transcript");
    write_file(m.dir() / "export/note.md", "the generated points");
    write_file(m.dir() / "export/export.zip", "PK");
    ASSERT_EQ(::symlink(outside.c_str(), (m.dir() / "export/receipts/link").c_str()), 0);
  };
  TranscribedMeeting fresh(lib.temp, "meeting-exported", /*with_note=*/true);
  exported(fresh);
  // A side directory that is neither transcript, notes nor export; the deletion must leave it
  // alone.
  make_dir(fresh.dir() / "side");
  write_file(fresh.dir() / "side/your-notes.txt", "the operator's own note");
  auto r = td::delete_meeting_transcript(lib.root, lib.coordination, fresh.id());
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ(*r, td::TranscriptDeletionOutcome::Removed);
  EXPECT_FALSE(present(fresh.dir() / "export"));
  EXPECT_EQ(read_file(outside / "kept.md"), "not the meeting's") << "a link in the export is not followed";
  EXPECT_EQ(read_file(fresh.dir() / "side/your-notes.txt"), "the operator's own note");
  auto receipt = td::load_receipt(fresh.dir() / "deletion/transcript-deletion.json");
  ASSERT_TRUE(receipt) << show(receipt);
  // The receipt is read as raw JSON and counted at seven top-level fields. A loadable receipt
  // alone would not show that none were dropped.
  EXPECT_EQ(session_core::json::parse_strict(read_file(fresh.dir() / "deletion/transcript-deletion.json"))->size(), 7u)
      << "the receipt keeps its fields";

  // A crash after "removed" was written, before the record was cleared, and
  // an export back in place: start-up's resumption removes it again.
  TranscribedMeeting stopped(lib.temp, "meeting-stopped");
  // Stops after the Removed receipt is written but before the record is cleared, so resumption
  // still has to clear the record.
  stop_deletion_after(lib, stopped.id(), "receipt-removed-written");
  // The export comes back after the stop. Resumption removes it again instead of trusting the
  // earlier removal.
  exported(stopped);
  // The stop left lib.coordination unusable, so start-up runs with a new coordination.
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  auto reconciled = td::reconcile_pending_transcript_deletions(lib.root, coordination);
  ASSERT_TRUE(reconciled) << show(reconciled);
  EXPECT_EQ(reconciled->finished, std::vector<std::string>{"meeting-stopped"});
  EXPECT_FALSE(present(stopped.dir() / "export"));
  EXPECT_TRUE(*td::transcript_deletion_completed(lib.root, stopped.id()));
}

TEST(MeetingDeletion, InventoryOrderRemovalAndReceipt) {
  Library lib;
  FixtureMeeting m(lib.temp, "meeting-d");
  // Captures audio so the inventory holds the capture files next to the record files.
  m.capture();
  // An empty transcription-queue directory does not appear in the inventory, which lists files by
  // relative name.
  make_dir(m.dir() / "transcription-queue");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  // An organization row that removal must drop along with the directory.
  lib.organization.set("meeting-d", {"Title", std::nullopt});
  auto inventory = md::take_inventory(m.dir());
  ASSERT_TRUE(inventory) << show(inventory);
  std::vector<std::string> names;
  for (const auto& e : *inventory) names.push_back(e.relative_name);
  // The expected names are in byte order, nested files ordered by their full relative path.
  EXPECT_EQ(names, (std::vector<std::string>{"attempt.json", "capture/mic.wav", "capture/session.json",
                                             "capture/system.wav", "meeting.json", "ownership.json"}));

  auto r = md::remove_meeting_directory(lib.root, lib.coordination, lib.organization, "meeting-d", "Trash");
  ASSERT_TRUE(r) << show(r);
  EXPECT_EQ(*r, md::MeetingRemovalOutcome::Removed) << "\"Trash\" is not \"trash\": the live directory goes";
  EXPECT_FALSE(present(m.dir()));
  EXPECT_FALSE(lib.organization.row("meeting-d"));
  // The meeting receipt lives under deletions/, outside the meeting directory it describes, so it
  // outlives the directory.
  auto receipt = md::load_receipt(lib.temp.path() / "deletions/meeting-d.json");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->state, md::MeetingDeletionState::Removed);
  // The receipt records exactly the inventory taken before removal, in the same order.
  EXPECT_EQ(receipt->artifacts, *inventory);
  // A repeat with another location name answers AlreadyRemoved; the Removed receipt decides, not
  // the location.
  auto again = md::remove_meeting_directory(lib.root, lib.coordination, lib.organization, "meeting-d", "meetings");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, md::MeetingRemovalOutcome::AlreadyRemoved);
  // A Removed receipt is not pending, so the periodic listing does not report it.
  EXPECT_TRUE(md::pending_deletion_ids(lib.root)->empty());
}

TEST(MeetingDeletion, UnsafeEntriesAndBadIdsAreRefusedBeforeAnyReceipt) {
  // Three kinds of entry that are not regular private files: a named pipe, a link and a
  // world-readable file.
  for (const char* kind : {"fifo", "symlink", "0644"}) {
    Library lib;
    FixtureMeeting m(lib.temp, "meeting-x");
    ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
    const std::string k = kind;
    if (k == "fifo") {
      ASSERT_EQ(::mkfifo((m.dir() / "pipe").c_str(), 0600), 0);
    }
    if (k == "symlink") {
      // Even a relative link to a file inside the same meeting is refused; no link is accepted.
      ASSERT_EQ(::symlink("meeting.json", (m.dir() / "link").c_str()), 0);
    }
    if (k == "0644") write_file(m.dir() / "open.txt", "x", 0644);
    auto r = md::remove_meeting_directory(lib.root, lib.coordination, lib.organization, "meeting-x", "meetings");
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(display(r.error()), "meeting storage contains an entry that is not a regular private file") << kind;
    // A refusal writes no receipt under deletions/, so nothing is left that start-up would try to
    // finish.
    EXPECT_FALSE(present(lib.temp.path() / "deletions/meeting-x.json")) << kind;
    EXPECT_TRUE(present(m.dir() / "meeting.json")) << kind;
  }
  Library lib;
  // Ids that could leave meetings/ or name no single directory: parent, a 129-character name, a
  // path with a slash, and empty. All fail the identifier check before any path is built.
  for (const std::string& id : {std::string(".."), std::string(129, 'a'), std::string("a/b"), std::string()}) {
    auto r = md::remove_meeting_directory(lib.root, lib.coordination, lib.organization, id, "meetings");
    ASSERT_FALSE(r);
    EXPECT_EQ(display(r.error()), "meeting record is malformed: meeting identifier mismatch");
  }
}

TEST(MeetingDeletion, UnreadableReceiptOfAMeetingIsReportedOnceAtStartupAndStraysStaySilent) {
  Library lib;
  ::mkdir((lib.temp.path() / "deletions").c_str(), 0700);
  // An unreadable receipt with a meeting's name, next to a partial temporary file and a stray file
  // that must be ignored.
  write_file(lib.temp.path() / "deletions/meeting-q.json", "{not json");
  write_file(lib.temp.path() / "deletions/.meeting-q.json.tmp-1", "{");
  write_file(lib.temp.path() / "deletions/.DS_Store", "x");
  // A complete copy of a pending receipt left under a temporary name by an
  // interrupted write is not a receipt: it would keep the deletion pending for ever.
  md::MeetingDeletionReceipt copy{"meeting-gone", md::MeetingDeletionState::Staged, {}};
  write_file(lib.temp.path() / "deletions/.meeting-gone.json.tmp-2", *session_core::json::write_pretty(md::to_json(copy)));
  // The periodic listing finds no pending deletion: the unreadable receipt is not counted and the
  // temporary files are not receipts.
  auto ids = md::pending_deletion_ids(lib.root);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  EXPECT_TRUE(diagnostics_named(lib.temp.path(), "meeting_deletion_receipt_unreadable").empty())
      << "the 30-second pass stays silent";
  // Start-up reconciliation is the place that reports. It writes exactly one diagnostic, naming
  // meeting-q.json, and none for the temporary files or the stray file.
  auto done = md::reconcile_pending_meeting_deletions(lib.root, lib.coordination, lib.organization);
  ASSERT_TRUE(done) << show(done);
  const auto written = diagnostics_named(lib.temp.path(), "meeting_deletion_receipt_unreadable");
  ASSERT_EQ(written.size(), 1u);
  const std::string body = read_file(lib.temp.path() / "diagnostics" / *written.begin());
  EXPECT_NE(body.find("meeting-q.json"), std::string::npos) << body;
}

// With the unlink and the tree removal flushed before the receipt advances, a
// "removed" receipt beside a directory means the directory came back from
// outside: it is reported as finished and nothing is removed.
TEST(MeetingDeletion, RemovedReceiptBesideAPutBackDirectoryRemovesNothing) {
  Library lib;
  FixtureMeeting m(lib.temp, "meeting-back");
  make_dir(m.dir() / "transcription-queue");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  // A completed removal leaves a Removed receipt and no directory.
  ASSERT_TRUE(md::remove_meeting_directory(lib.root, lib.coordination, lib.organization, "meeting-back", "meetings"));
  // A directory appears again at the same name, with content the deletion never inventoried.
  make_dir(m.dir());
  write_file(m.dir() / "kept.txt", "outside");
  auto r = md::remove_meeting_directory(lib.root, lib.coordination, lib.organization, "meeting-back", "meetings");
  ASSERT_TRUE(r) << show(r);
  // The Removed receipt makes the call report completion without touching the new directory.
  EXPECT_EQ(*r, md::MeetingRemovalOutcome::InterruptedRemovalCompleted);
  EXPECT_EQ(read_file(m.dir() / "kept.txt"), "outside");
}

// --- the Trash ----------------------------------------------------------------

TEST(Trash, MoveKeepsOrganizationAndPurgeTimeSaturates) {
  // The purge time is the deletion time plus 2,592,000 seconds (30 days): 1,700,000,000 becomes
  // 1,702,592,000.
  EXPECT_EQ(mt::purge_after(1'700'000'000), 1'702'592'000u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // Near the top of the range the addition saturates at the maximum instead of wrapping to a small
  // time that would purge at once.
  EXPECT_EQ(mt::purge_after(max), max);
  // The same move runs once with a readable organization store and once with one that fails to
  // read.
  for (bool unreadable : {false, true}) {
    Library lib;
    FixtureMeeting m(lib.temp, "meeting-m");
    ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
    lib.organization.set("meeting-m", {"Weekly", "f-1"});
    // A store that cannot be read does not block the move; the receipt records the organization as
    // absent.
    lib.organization.unreadable = unreadable;
    const auto tree = snapshot_tree(m.dir());
    // Trashing at the maximum time also checks the saturated purge time written into the receipt.
    auto r = mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-m", max);
    ASSERT_TRUE(r) << show(r);
    EXPECT_EQ(*r, mt::TrashMoveOutcome::Trashed);
    EXPECT_FALSE(present(m.dir()));
    // The trashed tree is byte-identical to the live one; the move changes no file.
    EXPECT_EQ(snapshot_tree(lib.temp.path() / "trash/meeting-m"), tree);
    auto receipt = mt::load_receipt(lib.temp.path() / "trash/meeting-m.json");
    ASSERT_TRUE(receipt) << show(receipt);
    EXPECT_EQ(receipt->state, mt::TrashEntryState::Trashed);
    EXPECT_EQ(receipt->deleted_at_epoch_seconds, max);
    EXPECT_EQ(receipt->purge_after_epoch_seconds, max);
    if (unreadable) {
      EXPECT_FALSE(receipt->organization);
      // The absent organization is written as an explicit JSON null, not left out.
      EXPECT_NE(read_file(lib.temp.path() / "trash/meeting-m.json").find("\"organization\": null"), std::string::npos);
    } else {
      EXPECT_EQ(receipt->organization, (mt::TrashedOrganization{"Weekly", "f-1"}));
    }
    // A second move answers AlreadyTrashed from the existing receipt, whatever time it is given.
    auto again = mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-m", 5);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, mt::TrashMoveOutcome::AlreadyTrashed);
  }
}

TEST(Trash, AnOccupiedTrashLocationIsRefusedBeforeAnythingIsWritten) {
  Library lib;
  FixtureMeeting m(lib.temp, "meeting-o");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  lib.organization.set("meeting-o", {"Kept", std::nullopt});
  // A directory already at the trash location; the move must not overwrite or merge into it.
  make_dir(lib.temp.path() / "trash");
  make_dir(lib.temp.path() / "trash/meeting-o");
  auto r = mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-o", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(display(r.error()), "a meeting already occupies the trash location");
  EXPECT_FALSE(present(lib.temp.path() / "trash/meeting-o.json"));
  // The organization store was never asked to forget the row, so a refused move loses no title or
  // folder.
  EXPECT_EQ(lib.organization.forgets, 0);
  EXPECT_TRUE(lib.organization.row("meeting-o"));
  EXPECT_TRUE(present(m.dir() / "meeting.json"));
}

TEST(Trash, RestoreBringsBackTitleFolderAndWritesTheAudit) {
  Library lib;
  FixtureMeeting m(lib.temp, "meeting-r");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  lib.organization.set("meeting-r", {"Standup", "folder-9"});
  // Trashed at time 1000; the live organization row is dropped and kept in the receipt instead.
  ASSERT_TRUE(mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-r", 1000));
  EXPECT_FALSE(lib.organization.row("meeting-r"));
  // The listing reads the title from the receipt, since the organization row is gone.
  auto listed = mt::list_trash_entries(lib.root);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].title, std::optional<std::string>("Standup"));

  // Restore moves the directory back, reinstates the organization from the receipt and removes the
  // trash receipt. The call returns false in this case.
  auto r = mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, "meeting-r", 5000);
  ASSERT_TRUE(r) << show(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(meeting::load_meeting(m.dir()));
  EXPECT_EQ(lib.organization.row("meeting-r"), (MeetingOrganization{"Standup", "folder-9"}));
  EXPECT_FALSE(present(lib.temp.path() / "trash/meeting-r.json"));
  // The audit record is compared byte for byte: the purge time 2,593,000 is 1,000 plus the
  // 2,592,000-second retention.
  EXPECT_EQ(read_file(lib.temp.path() / "restores/meeting-r.json"),
            "{\n  \"schema\": \"meeting-restore/1\",\n  \"meeting_id\": \"meeting-r\",\n"
            "  \"trashed_at_epoch_seconds\": 1000,\n  \"purge_after_epoch_seconds\": 2593000,\n"
            "  \"restored_at_epoch_seconds\": 5000\n}");
  // With the trash receipt gone, a second restore finds no entry rather than restoring twice.
  auto second = mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, "meeting-r", 6000);
  ASSERT_FALSE(second);
  EXPECT_EQ(display(second.error()), "no such trash entry");
}

TEST(Trash, RestoreRefusalsAndTheLostOrganizationIsReported) {
  Library lib;
  FixtureMeeting m(lib.temp, "meeting-z");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  lib.organization.set("meeting-z", {"Z", std::nullopt});
  ASSERT_TRUE(mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-z", 10));
  // An empty directory at the live location is enough to refuse the restore; the receipt stays
  // Trashed.
  make_dir(m.dir());
  auto occupied = mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, "meeting-z", 20);
  ASSERT_FALSE(occupied);
  EXPECT_EQ(display(occupied.error()), "a meeting already exists at the restore destination");
  EXPECT_EQ(mt::load_receipt(lib.temp.path() / "trash/meeting-z.json")->state, mt::TrashEntryState::Trashed);
  // Removing the blocker lets the next restore through.
  ASSERT_EQ(::rmdir(m.dir().c_str()), 0);

  // The organization store now refuses to reinstate the row. The restore still succeeds, and the
  // lost title and folder are reported.
  lib.organization.fail_reinstate = true;
  auto r = mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, "meeting-z", 30);
  ASSERT_TRUE(r) << show(r);
  const auto lost = diagnostics_named(lib.temp.path(), "meeting_restore_organization_lost");
  ASSERT_EQ(lost.size(), 1u);
  // The diagnostic holds the lost title as a JSON string, so it can be put back by hand.
  EXPECT_NE(read_file(lib.temp.path() / "diagnostics" / *lost.begin()).find("\"Z\""), std::string::npos);
}

// A meeting that is back but does not load is not "already purged": the
// receipt and its snapshot stay for a retry. Only a meeting in neither place is.
TEST(Trash, AlreadyPurgedOnlyWhenNeitherDirectoryExists) {
  Library lib;
  FixtureMeeting m(lib.temp, "meeting-k");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  lib.organization.set("meeting-k", {"K", std::nullopt});
  ASSERT_TRUE(mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-k", 10));
  // The trashed record is corrupted, so the moved-back meeting cannot be loaded.
  write_file(lib.temp.path() / "trash/meeting-k/meeting.json", "{broken");
  // The failed restore has already moved the directory back: the receipt stays Restoring and the
  // live directory exists, so a retry can pick it up.
  auto broken = mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, "meeting-k", 20);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, mt::MeetingRestoreError::Meeting);
  EXPECT_EQ(mt::load_receipt(lib.temp.path() / "trash/meeting-k.json")->state, mt::TrashEntryState::Restoring);
  EXPECT_TRUE(present(m.dir()));

  // With the live directory gone as well, the meeting is in neither place. Only then is the
  // restore refused as already purged, and the receipt is dropped.
  fs::remove_all(m.dir());
  auto purged = mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, "meeting-k", 30);
  ASSERT_FALSE(purged);
  EXPECT_EQ(display(purged.error()), "this meeting was already purged and cannot be restored");
  EXPECT_FALSE(present(lib.temp.path() / "trash/meeting-k.json"));
}

TEST(Trash, ListingOrderAndPurgeAtExactlyTheDueTime) {
  Library lib;
  // Two meetings trashed at times 100 and 200.
  for (const auto& [id, at] : {std::pair<std::string, std::uint64_t>{"meeting-1", 100}, {"meeting-2", 200}}) {
    FixtureMeeting m(lib.temp, id);
    ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
    ASSERT_TRUE(mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, id, at));
  }
  // A stray file in the trash must not show up as an entry.
  write_file(lib.temp.path() / "trash/.DS_Store", "x");
  auto listed = mt::list_trash_entries(lib.root);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // meeting-2, trashed later, is listed first.
  EXPECT_EQ((*listed)[0].meeting_id, "meeting-2");
  EXPECT_EQ((*listed)[1].meeting_id, "meeting-1");

  // The exact due time of meeting-1 is its deletion time plus the retention period.
  const std::uint64_t due = 100 + mt::kTrashRetentionSeconds;
  // One second before the due time nothing is purged and the trashed directory stays.
  auto early = mt::execute_due_trash_purge(lib.root, lib.coordination, lib.organization, due - 1);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());
  EXPECT_TRUE(present(lib.temp.path() / "trash/meeting-1"));
  // At the due time only meeting-1 is purged; meeting-2 is due 100 seconds later.
  auto on_time = mt::execute_due_trash_purge(lib.root, lib.coordination, lib.organization, due);
  ASSERT_TRUE(on_time);
  EXPECT_EQ(*on_time, (std::vector<mt::TrashPurgeOutcome>{{"meeting-1", mt::TrashPurgeOutcome::Purged}}));
  EXPECT_FALSE(present(lib.temp.path() / "trash/meeting-1"));
  EXPECT_FALSE(present(lib.temp.path() / "trash/meeting-1.json"));
  // The purge goes through meeting deletion, leaving a Removed receipt under deletions/.
  EXPECT_EQ(md::load_receipt(lib.temp.path() / "deletions/meeting-1.json")->state, md::MeetingDeletionState::Removed);
  EXPECT_TRUE(present(lib.temp.path() / "trash/meeting-2"));

  Library empty;
  // With no trash directory at all, listing, purge and start-up each return an empty list rather
  // than an error.
  EXPECT_TRUE(mt::list_trash_entries(empty.root)->empty());
  EXPECT_TRUE(mt::execute_due_trash_purge(empty.root, empty.coordination, empty.organization, 0)->empty());
  EXPECT_TRUE(mt::reconcile_pending_trash(empty.root, empty.coordination, empty.organization, 0)->empty());
}

TEST(Trash, MoveAndRestoreRefusals) {
  Library lib;
  FixtureMeeting open_file(lib.temp, "meeting-open");
  ASSERT_TRUE(meeting::write_meeting(open_file.dir(), open_file.record()));
  // A world-readable file makes the meeting unsafe to move, and the meeting stays where it is.
  write_file(open_file.dir() / "shared.txt", "x", 0644);
  auto unsafe = mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-open", 1);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(display(unsafe.error()), "meeting storage contains an entry that is not a regular private file");
  EXPECT_TRUE(present(open_file.dir() / "meeting.json"));

  auto missing = mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-none", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(display(missing.error()), "no such meeting");
  EXPECT_FALSE(present(lib.temp.path() / "trash/meeting-none.json"));

  FixtureMeeting m(lib.temp, "meeting-t2");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  ASSERT_TRUE(mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-t2", 1));
  // The receipt is rewritten by hand as Restoring; a move of the same meeting must then refuse.
  auto restoring = *mt::load_receipt(lib.temp.path() / "trash/meeting-t2.json");
  restoring.state = mt::TrashEntryState::Restoring;
  write_file(lib.temp.path() / "trash/meeting-t2.json", *session_core::json::write_pretty(mt::to_json(restoring)));
  auto being = mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-t2", 1);
  ASSERT_FALSE(being);
  EXPECT_EQ(display(being.error()), "this meeting is being restored from trash");

  // A purge that wrote its deletion receipt and stopped blocks a restore.
  restoring.state = mt::TrashEntryState::Trashed;
  // The receipt is set back to Trashed, so only the deletion receipt written below can block the
  // restore.
  write_file(lib.temp.path() / "trash/meeting-t2.json", *session_core::json::write_pretty(mt::to_json(restoring)));
  ::mkdir((lib.temp.path() / "deletions").c_str(), 0700);
  // A Deleting deletion receipt with no artifacts stands for a purge that stopped part way;
  // restoring would race that purge.
  md::MeetingDeletionReceipt purging{"meeting-t2", md::MeetingDeletionState::Deleting, {}};
  write_file(lib.temp.path() / "deletions/meeting-t2.json", *session_core::json::write_pretty(md::to_json(purging)));
  auto purged = mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, "meeting-t2", 2);
  ASSERT_FALSE(purged);
  EXPECT_EQ(display(purged.error()), "this meeting is being purged from trash");
}

// A trashed directory removed from outside: the purge fails and keeps the
// receipt; the next start-up drops the receipt.
TEST(Trash, PurgeOfAVanishedDirectoryFailsAndStartupDropsTheReceipt) {
  Library lib;
  FixtureMeeting m(lib.temp, "meeting-v");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  ASSERT_TRUE(mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-v", 1));
  // The trashed directory disappears from outside while its receipt stays.
  fs::remove_all(lib.temp.path() / "trash/meeting-v");
  // The purge runs at the exact due time. It reports Failed for the missing directory and keeps
  // the receipt, instead of claiming the purge.
  auto pass = mt::execute_due_trash_purge(lib.root, lib.coordination, lib.organization, mt::purge_after(1));
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, (std::vector<mt::TrashPurgeOutcome>{{"meeting-v", mt::TrashPurgeOutcome::Failed}}));
  EXPECT_TRUE(present(lib.temp.path() / "trash/meeting-v.json"));
  // Start-up at time 10, long before the due time, still drops the receipt whose directory is gone
  // and reports nothing.
  auto finished = mt::reconcile_pending_trash(lib.root, lib.coordination, lib.organization, 10);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->empty());
  EXPECT_FALSE(present(lib.temp.path() / "trash/meeting-v.json"));
}

// A receipt whose id is no meeting id cannot name a path: it reads as
// malformed, and the listing, the purge and start-up pass it over as they
// pass over any stray file, whatever its state. Nothing is built from it.
TEST(Trash, AReceiptWhoseIdIsNoMeetingIdIsPassedOver) {
  // Four ids that name no meeting directory, each written under every receipt state: twelve
  // separate libraries.
  for (const std::string& id : {std::string(".."), std::string("."), std::string(), std::string(129, 'a')}) {
    for (auto state : {mt::TrashEntryState::Trashed, mt::TrashEntryState::Trashing, mt::TrashEntryState::Restoring}) {
      Library lib;
      make_dir(lib.temp.path() / "trash");
      mt::TrashEntryReceipt forged{id, state, 1, 2, std::nullopt, {}};
      const std::string bytes = *session_core::json::write_pretty(mt::to_json(forged));
      // The file name is built from the forged id: the empty id gives ".json", and ".." gives
      // "...json".
      const fs::path file = lib.temp.path() / "trash" / (id + ".json");
      write_file(file, bytes);
      const std::string label = "id \"" + id + "\", state " + std::string(mt::stored_name(state));

      // Loading fails because of the id alone; the rest of the receipt is well formed.
      auto parsed = mt::load_receipt(file);
      ASSERT_FALSE(parsed) << label;
      EXPECT_EQ(show(parsed), "trash receipt is malformed") << label;
      // Listing, purge and start-up each succeed with no entries, as they do for any stray file.
      auto listed = mt::list_trash_entries(lib.root);
      ASSERT_TRUE(listed) << label << ": " << show(listed);
      EXPECT_TRUE(listed->empty()) << label;
      auto purged = mt::execute_due_trash_purge(lib.root, lib.coordination, lib.organization, 10);
      ASSERT_TRUE(purged) << label << ": " << show(purged);
      EXPECT_TRUE(purged->empty()) << label;
      auto reconciled = mt::reconcile_pending_trash(lib.root, lib.coordination, lib.organization, 10);
      ASSERT_TRUE(reconciled) << label << ": " << mt::display(reconciled.error());
      EXPECT_TRUE(reconciled->empty()) << label;
      // The malformed receipt is neither deleted nor rewritten by any of the three passes.
      EXPECT_EQ(read_file(file), bytes) << label << ": the file is left as it is";
    }
  }
}

// --- retention pass and manual audio deletion ----------------------------------

// A captured meeting that the transcription guard lets through (it has a
// transcript), due or not.
void retained_meeting(const TempRoot& root, const std::string& id, std::uint64_t deadline) {
  // The transcribed fixture lets the transcription guard pass, so only the deadline decides
  // whether the audio goes.
  TranscribedMeeting m(root, id);
  // Epoch seconds after which the pass may release the audio.
  m.m().record().retention.next_deletion_at_epoch_seconds = deadline;
  m.write();
}

// A due retained meeting, a leased one (the caller leases it), one whose
// deletion is pending, and ".DS_Store" in `meetings/`.
void due_leased_pending_and_ds_store(const TempRoot& root) {
  // Three meetings due at 100. The caller leases the second one and a deletion receipt marks the
  // third as pending.
  retained_meeting(root, "due-meeting", 100);
  retained_meeting(root, "leased-meeting", 100);
  retained_meeting(root, "pending-meeting", 100);
  ::mkdir((root.path() / "deletions").c_str(), 0700);
  // A Staged deletion receipt makes pending-meeting one the pass must leave to the deletion, so it
  // produces no outcome.
  md::MeetingDeletionReceipt pending{"pending-meeting", md::MeetingDeletionState::Staged, {}};
  write_file(root.path() / "deletions/pending-meeting.json", *session_core::json::write_pretty(md::to_json(pending)));
  // A stray file in meetings/ that the pass must pass over without an outcome.
  write_file(root.meetings() / ".DS_Store", "x");
}

// The outcomes `expected` names, in the order the directory yields them.
std::vector<retention::RetentionOutcome> in_directory_order(
    const fs::path& meetings, const std::map<std::string, retention::RetentionOutcome::Kind>& expected) {
  // Directory iteration order is unspecified and depends on the filesystem, so the expected vector
  // follows the real order instead of a fixed list. Names missing from `expected` are skipped, so
  // the pass must produce no outcome for them.
  std::vector<retention::RetentionOutcome> order;
  for (const auto& e : fs::directory_iterator(meetings)) {
    const std::string name = e.path().filename().string();
    if (auto it = expected.find(name); it != expected.end()) order.push_back({name, it->second});
  }
  return order;
}

TEST(RetentionPass, OutcomeTableInDirectoryOrderThenTheTrash) {
  Library lib;
  due_leased_pending_and_ds_store(lib.temp);
  // Damaged audio: the release refuses, and the meeting is quarantined.
  retained_meeting(lib.temp, "damaged-meeting", 100);
  // The damaged audio no longer matches the record, so the release refuses and the meeting is
  // quarantined.
  flip_byte(lib.temp.meetings() / "damaged-meeting/capture/mic.wav", 100);
  // Captured audio with no transcript and no queue request: the guard keeps the audio as
  // TranscriptionPending.
  FixtureMeeting unqueued(lib.temp, "unqueued-meeting");
  unqueued.capture();
  unqueued.record().retention.next_deletion_at_epoch_seconds = 100;
  ASSERT_TRUE(meeting::write_meeting(unqueued.dir(), unqueued.record()));
  // A trashed due meeting whose transcription is unfinished is still released.
  FixtureMeeting trashed(lib.temp, "trashed-meeting");
  trashed.capture();
  trashed.record().retention.next_deletion_at_epoch_seconds = 100;
  ASSERT_TRUE(meeting::write_meeting(trashed.dir(), trashed.record()));
  make_dir(lib.temp.path() / "trash");
  ASSERT_EQ(::rename(trashed.dir().c_str(), (lib.temp.path() / "trash/trashed-meeting").c_str()), 0);
  mt::TrashEntryReceipt entry{"trashed-meeting", mt::TrashEntryState::Trashed, 1, 2, std::nullopt, {}};
  write_file(lib.temp.path() / "trash/trashed-meeting.json", *session_core::json::write_pretty(mt::to_json(entry)));

  auto order = in_directory_order(lib.temp.meetings(), {{"due-meeting", retention::RetentionOutcome::Released},
                                                        {"leased-meeting", retention::RetentionOutcome::Leased},
                                                        {"damaged-meeting", retention::RetentionOutcome::Quarantined},
                                                        {"unqueued-meeting",
                                                         retention::RetentionOutcome::TranscriptionPending}});
  // Trashed meetings are handled after all of meetings/, so the trash outcome comes last.
  order.push_back({"trashed-meeting", retention::RetentionOutcome::Released});

  // "now" is 1000, past every deadline of 100. The leased id is excluded and reported as Leased.
  auto outcomes = retention::execute_due_retention_excluding(lib.root, 1000, {"leased-meeting"});
  ASSERT_TRUE(outcomes) << retention::debug(outcomes.error());
  EXPECT_EQ(*outcomes, order);
  EXPECT_TRUE(present(unqueued.dir() / "capture/mic.wav")) << "pending transcription keeps the audio";
  // The trashed meeting's audio is released even though its transcription never finished, because
  // a trashed meeting is released regardless.
  EXPECT_FALSE(present(lib.temp.path() / "trash/trashed-meeting/capture/mic.wav"));

}

// A captured meeting with an unfinished transcription request of its own.
void queued_meeting(const TempRoot& root, const std::string& id, std::string_view request_id, std::uint64_t deadline) {
  FixtureMeeting m(root, id);
  // Captured but not transcribed, so the queued request is what keeps the audio.
  m.capture();
  m.record().retention.next_deletion_at_epoch_seconds = deadline;
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  const auto& artifacts = m.record().artifacts;
  tq::TranscriptionRequest request;
  // The literal ids are well-formed UUIDs, so the parse result is dereferenced directly.
  request.request_id = *tq::parse_uuid(request_id);
  request.meeting_id = id;
  // The request carries the digests of the capture files as they are now. Changing the audio
  // afterwards makes the request disagree with the meeting.
  request.capture_session_sha256 = artifacts.capture_session->sha256;
  request.microphone_audio_sha256 = artifacts.microphone_audio->sha256;
  request.system_audio_sha256 = artifacts.system_audio->sha256;
  request.model_identity = "ggml-base.en";
  request.producer = tq::TranscriptionProducer{tq::TranscriptionProducer::Whisper{"ggml-base.en"}};
  request.worker_runtime_identity = "runtime";
  request.enqueued_at_epoch_seconds = 50;
  // Enqueues into the meeting's own transcription queue under the library root.
  auto queued = tq::TranscriptionQueue(session_core::storage::StorageRoot::from_canonical(root.path())).enqueue(request);
  ASSERT_TRUE(queued) << tq::display(queued.error());
}

// One stray entry, or another meeting's damage, stops only itself: the
// pass, manual deletion, the Trash move and the purge go on for every other
// meeting, while a meeting's own damaged queue still quarantines it.
TEST(RetentionPass, AStrayEntryOrAnotherMeetingsDamageStopsOnlyItself) {
  Library lib;
  const fs::path meetings = lib.temp.meetings();
  due_leased_pending_and_ds_store(lib.temp);
  // A regular file directly in meetings/ that is no meeting directory.
  write_file(meetings / "stray", "x");

  // A due retained meeting, a leased one, a pending deletion, ".DS_Store" and
  // a stray regular file: three outcomes, the stray file's alone quarantined.
  auto outcomes = retention::execute_due_retention_excluding(lib.root, 1000, {"leased-meeting"});
  ASSERT_TRUE(outcomes) << retention::debug(outcomes.error());
  EXPECT_EQ(*outcomes, in_directory_order(meetings, {{"due-meeting", retention::RetentionOutcome::Released},
                                                     {"leased-meeting", retention::RetentionOutcome::Leased},
                                                     {"stray", retention::RetentionOutcome::Quarantined}}));
  // The due meeting's audio is gone after the first pass.
  EXPECT_FALSE(present(meetings / "due-meeting/capture/mic.wav"));

  // A link, a meeting whose own queue holds a stray file and a meeting whose
  // unfinished request's audio changed: each is quarantined alone.
  ASSERT_EQ(::symlink((meetings / "due-meeting").c_str(), (meetings / "link").c_str()), 0);
  queued_meeting(lib.temp, "stray-queue-meeting", "1b4e28ba-2fa1-41d2-883f-0016d3cca427", 100);
  // A stray file inside the meeting's own queue makes that queue invalid.
  write_file(meetings / "stray-queue-meeting/transcription-queue/stray", "x");
  queued_meeting(lib.temp, "changed-meeting", "0f8fad5b-d9cb-469f-a165-70867728950e", 100);
  // Changing the audio after enqueue makes the unfinished request disagree with the meeting.
  flip_byte(meetings / "changed-meeting/capture/mic.wav", 100);
  retained_meeting(lib.temp, "second-due-meeting", 100);
  // Second pass: due-meeting was already released, so it is Unchanged. Each damaged entry is
  // quarantined by itself, and second-due-meeting is still released.
  outcomes = retention::execute_due_retention_excluding(lib.root, 1000, {"leased-meeting"});
  ASSERT_TRUE(outcomes) << retention::debug(outcomes.error());
  EXPECT_EQ(*outcomes,
            in_directory_order(meetings, {{"due-meeting", retention::RetentionOutcome::Unchanged},
                                          {"leased-meeting", retention::RetentionOutcome::Leased},
                                          {"stray", retention::RetentionOutcome::Quarantined},
                                          {"link", retention::RetentionOutcome::Quarantined},
                                          {"stray-queue-meeting", retention::RetentionOutcome::Quarantined},
                                          {"changed-meeting", retention::RetentionOutcome::Quarantined},
                                          {"second-due-meeting", retention::RetentionOutcome::Released}}));
  // A quarantined meeting keeps its audio; a quarantine releases nothing.
  EXPECT_TRUE(present(meetings / "stray-queue-meeting/capture/mic.wav"));
  EXPECT_TRUE(present(meetings / "changed-meeting/capture/system.wav"));

  // Manual deletion, the Trash move and the purge in the same library.
  auto coordination = std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination>(
      &lib.coordination, [](auto*) {});
  // The deadline of 5000 is not yet due, but a manual request releases the audio anyway.
  retained_meeting(lib.temp, "manual-meeting", 5000);
  auto released = retention::ManualAudioDeletionAuthority(lib.root, coordination).delete_audio("manual-meeting");
  ASSERT_TRUE(released) << show(released);
  EXPECT_EQ(*released, retention::ManualAudioDeletionOutcome::Released);
  // The meeting's own damaged queue refuses manual deletion with the nested retention error
  // TranscriptionQueue.
  auto own = retention::ManualAudioDeletionAuthority(lib.root, coordination).delete_audio("stray-queue-meeting");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().kind, retention::ManualAudioDeletionError::Retention);
  ASSERT_TRUE(own.error().retention);
  EXPECT_EQ(own.error().retention->kind, retention::RetentionError::TranscriptionQueue);

  retained_meeting(lib.temp, "trashed-meeting", 5000);
  // An undamaged meeting can still be moved to the trash in the same library.
  auto trashed = mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "trashed-meeting", 10);
  ASSERT_TRUE(trashed) << show(trashed);
  EXPECT_EQ(*trashed, mt::TrashMoveOutcome::Trashed);
  // The move reads the meeting's own queue and refuses on its damage.
  auto refused = mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "stray-queue-meeting", 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(show(refused), "transcription queue storage is invalid");
  // The purge at the due time of the move at 10 purges the trashed meeting, undisturbed by the
  // damaged ones.
  auto purged = mt::execute_due_trash_purge(lib.root, lib.coordination, lib.organization,
                                            mt::purge_after(10));
  ASSERT_TRUE(purged) << show(purged);
  EXPECT_EQ(*purged, (std::vector<mt::TrashPurgeOutcome>{{"trashed-meeting", mt::TrashPurgeOutcome::Purged}}));
  EXPECT_FALSE(present(lib.temp.path() / "trash/trashed-meeting"));
}

// Opens of the request files of `meetings` since the last call, counted by
// inotify. Reading after every step matters: the kernel folds an event into
// an identical one still unread.
class RequestOpens {
 public:
  // A non-blocking inotify instance, so take() can drain it without waiting. A watch is placed on
  // each entry of each meeting's queue directory.
  RequestOpens(const fs::path& meetings, const std::vector<std::string>& ids) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    for (const auto& id : ids) {
      for (const auto& e : fs::directory_iterator(meetings / id / "transcription-queue")) {
        // IN_OPEN only; reads, writes and closes are not counted.
        EXPECT_GE(::inotify_add_watch(fd_, e.path().c_str(), IN_OPEN), 0);
      }
    }
  }
  ~RequestOpens() { ::close(fd_); }
  // Reads until read() returns 0 or an error (EAGAIN once drained) and counts the events seen
  // since the last call.
  std::size_t take() {
    std::size_t count = 0;
    // The buffer is aligned for inotify_event so the cast below reads the event headers at a valid
    // alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return count;
      // Events have variable length: each header is followed by `len` bytes of name, so the next
      // event starts after both.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // A name is only present for events on entries inside a watched directory. Only opens of
        // request.json are counted.
        if (event->len > 0 && std::string_view(event->name) == "request.json") ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  // The inotify descriptor, closed in the destructor.
  int fd_;
};

// Each meeting's transcription guard comes from one walk of every queue, not
// from a walk of every queue for each meeting (with 100 meetings that was
// about 2 s of work every 30 s, under the sequence lock).
TEST(RetentionPass, ThePassReadsEveryQueueOnce) {
  Library lib;
  const std::vector<std::string> ids = {"queued-a", "queued-b", "queued-c", "queued-d"};
  const char* requests[] = {"0f8fad5b-d9cb-469f-a165-70867728950e", "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
                            "a3bb189e-8bf9-4888-9912-ace4e6543001", "a3bb189e-8bf9-4888-9912-ace4e6543002"};
  // Four meetings, each with one unfinished request, all due at 100.
  for (std::size_t i = 0; i < ids.size(); ++i) queued_meeting(lib.temp, ids[i], requests[i], 100);
  // The watches are set after the requests are written, so enqueueing them is not counted.
  RequestOpens opens(lib.temp.meetings(), ids);
  // One discovery walks every queue once, which gives the number of request opens in a single
  // walk.
  ASSERT_TRUE(tq::TranscriptionQueue(lib.root).discover());
  const std::size_t one_walk = opens.take();
  // A walk opens each request file at least once.
  ASSERT_GE(one_walk, ids.size());

  // The pass holds every meeting back as TranscriptionPending, so each one needs its guard.
  auto outcomes = retention::execute_due_retention_excluding(lib.root, 1000, {});
  ASSERT_TRUE(outcomes) << retention::debug(outcomes.error());
  EXPECT_EQ(*outcomes, in_directory_order(lib.temp.meetings(), {{"queued-a", retention::RetentionOutcome::TranscriptionPending},
                                                                {"queued-b", retention::RetentionOutcome::TranscriptionPending},
                                                                {"queued-c", retention::RetentionOutcome::TranscriptionPending},
                                                                {"queued-d", retention::RetentionOutcome::TranscriptionPending}}));
  // The pass opens request files exactly as often as one walk. With four meetings, one walk per
  // meeting would show about four times as many opens.
  EXPECT_EQ(opens.take(), one_walk);
}

std::uint64_t bytes_read_by_this_process() {
  // The rchar line counts bytes this process got from read-like calls, page-cache hits included.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line reads as a key such as "rchar:" and a number. The function returns 0 if the key is
  // absent.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST(RetentionPass, ANotDueMeetingWithAGigabyteOfAudioIsNotRead) {
  Library lib;
  TranscribedMeeting m(lib.temp, "big-meeting");
  // A deadline of 5000 with "now" at 1000: not due.
  m.m().record().retention.next_deletion_at_epoch_seconds = 5000;
  m.write();
  // A sparse gigabyte: reading it would show in the counter.
  ASSERT_EQ(::truncate((m.dir() / "capture/mic.wav").c_str(), 1LL << 30), 0);
  const auto before = bytes_read_by_this_process();
  auto outcomes = retention::execute_due_retention_excluding(lib.root, 1000, {});
  const auto read = bytes_read_by_this_process() - before;
  ASSERT_TRUE(outcomes);
  EXPECT_EQ(*outcomes, (std::vector<retention::RetentionOutcome>{{"big-meeting", retention::RetentionOutcome::Unchanged}}));
  // Under 4 MiB read shows the pass never reads the audio of a meeting that is not due.
  EXPECT_LT(read, 4u << 20) << "the pass read " << read << " bytes";
}

// A released meeting is confirmed on every pass without rewriting its record;
// an unreadable Trash does not fail the pass.
TEST(RetentionPass, AReleasedMeetingIsNotRewrittenAndAnUnreadableTrashIsSkipped) {
  Library lib;
  retained_meeting(lib.temp, "gone-audio", 100);
  // The first pass at 1000 releases the audio.
  auto first = retention::execute_due_retention_excluding(lib.root, 1000, {});
  ASSERT_TRUE(first);
  ASSERT_EQ(*first, (std::vector<retention::RetentionOutcome>{{"gone-audio", retention::RetentionOutcome::Released}}));
  const fs::path record = lib.temp.meetings() / "gone-audio/meeting.json";
  // The record's inode is taken so that a replacement can be told apart from the file being left
  // alone.
  struct stat before {};
  ASSERT_EQ(::stat(record.c_str(), &before), 0);
  // A trash that cannot be listed (a file where the directory belongs).
  write_file(lib.temp.path() / "trash", "not a directory");
  // The second pass confirms the released meeting as Unchanged and still succeeds despite the
  // unlistable trash.
  auto second = retention::execute_due_retention_excluding(lib.root, 2000, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<retention::RetentionOutcome>{{"gone-audio", retention::RetentionOutcome::Unchanged}}));
  struct stat after {};
  ASSERT_EQ(::stat(record.c_str(), &after), 0);
  // A rewrite done by writing a new file and renaming it over would give a new inode. The same
  // inode shows the record was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino) << "meeting.json was replaced";
}

TEST(ManualAudioDeletion, RefusalsWriteNothing) {
  Library lib;
  auto coordination = std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination>(
      &lib.coordination, [](auto*) {});
  retention::ManualAudioDeletionAuthority authority(lib.root, coordination);
  // Ids that name no meeting are refused with the Meeting kind before any lookup.
  for (const std::string& id : {std::string(".."), std::string(129, 'a')}) {
    auto r = authority.delete_audio(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, retention::ManualAudioDeletionError::Meeting);
    EXPECT_EQ(retention::debug(r.error()), "meeting record is malformed: meeting identifier mismatch");
  }
  const std::string id = operation_test::kMeetingId;
  retained_meeting(lib.temp, id, 5000);
  auto store = session_core::operation_store::OperationStore::open(lib.root);
  ASSERT_TRUE(store);
  // A pending restoration request in the operation store for the meeting blocks manual audio
  // deletion.
  ASSERT_TRUE(store->write_request(operation_test::restoration_request()));
  const auto before = snapshot_tree(lib.temp.meetings() / id);
  auto r = authority.delete_audio(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, retention::ManualAudioDeletionError::ProductOperationPending);
  // The refused deletion leaves the meeting tree byte-identical.
  EXPECT_EQ(snapshot_tree(lib.temp.meetings() / id), before);

  retained_meeting(lib.temp, "manual-meeting", 5000);
  // The deadline is 5000 and no time is passed, so the release does not depend on the deadline.
  auto released = authority.delete_audio("manual-meeting");
  ASSERT_TRUE(released) << show(released);
  EXPECT_EQ(*released, retention::ManualAudioDeletionOutcome::Released) << "a week early, on request";
  const auto mtime = fs::last_write_time(lib.temp.meetings() / "manual-meeting/meeting.json");
  // A repeat answers AlreadyReleased without touching meeting.json, as its unchanged mtime shows.
  auto again = authority.delete_audio("manual-meeting");
  ASSERT_TRUE(again) << show(again);
  EXPECT_EQ(*again, retention::ManualAudioDeletionOutcome::AlreadyReleased);
  EXPECT_EQ(fs::last_write_time(lib.temp.meetings() / "manual-meeting/meeting.json"), mtime);
}

}  // namespace

namespace {

// The library lists at most 100 meetings; one more and none can be listed. A
// restore that would make 101 is refused before anything is written, and the
// meeting stays in the Trash, listed, until a place is free.
TEST(Trash, ARestoreThatWouldPassTheLibraryLimitIsRefusedUntilAPlaceIsFree) {
  // A meeting trashed at 10; its restore is what would cross the limit.
  Library lib;
  FixtureMeeting m(lib.temp, "meeting-back");
  ASSERT_TRUE(meeting::write_meeting(m.dir(), m.record()));
  ASSERT_TRUE(mt::trash_meeting_wholly(lib.root, lib.coordination, lib.organization, "meeting-back", 10));
  // 99 places: a meeting directory takes one whatever it holds.
  for (int i = 0; i < 99; ++i) make_dir(lib.temp.meetings() / ("held-" + std::to_string(i)));
  // Names the library never lists take none.
  fs::create_directory_symlink(lib.temp.meetings() / "held-0", lib.temp.meetings() / "a-link");
  write_file(lib.temp.meetings() / "a-file", "");
  make_dir(lib.temp.meetings() / "not.a.meeting.id");
  auto counted = session_core::library_capacity::places_taken(lib.root);
  ASSERT_TRUE(counted);
  // places_taken returns the set of names that take a place; its size is the count.
  EXPECT_EQ(counted->size(), 99u);

  {
    // A meeting being recorded holds its lease before its directory exists.
    auto recording = lib.coordination.acquire("recording-now");
    ASSERT_TRUE(recording);
    auto refused = mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, "meeting-back", 20);
    ASSERT_FALSE(refused);
    // Refused as LibraryFull before anything moves: the receipt stays Trashed, the trashed
    // directory stays, and the listing still shows the meeting.
    EXPECT_EQ(refused.error().kind, mt::MeetingRestoreError::LibraryFull);
    EXPECT_EQ(display(refused.error()), "the library already holds as many meetings as it can list");
    EXPECT_EQ(mt::load_receipt(lib.temp.path() / "trash/meeting-back.json")->state, mt::TrashEntryState::Trashed);
    EXPECT_TRUE(present(lib.temp.path() / "trash/meeting-back"));
    EXPECT_FALSE(present(m.dir()));
    ASSERT_EQ(mt::list_trash_entries(lib.root)->size(), 1u);
  }
  // The recording was given up: the restore makes 100, which the library lists.
  auto restored = mt::restore_meeting_from_trash(lib.root, lib.coordination, lib.organization, "meeting-back", 30);
  ASSERT_TRUE(restored) << show(restored);
  EXPECT_TRUE(meeting::load_meeting(m.dir()));
  // After the restore 100 places are taken, which the library still lists.
  EXPECT_EQ(session_core::library_capacity::places_taken(lib.root)->size(), 100u);
}

}  // namespace
