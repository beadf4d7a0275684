// The rules every destructive operation shares: inventory entries hashed
// through the checked descriptor, receipt writes that never overwrite, and the
// transcription and product-operation guards, on real stores.
#include "destructive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "operation_fixture.hpp"
#include "queue_fixture.hpp"
#include "retention.hpp"
#include "transcription_queue.hpp"

namespace {

namespace destructive = session_core::destructive;
namespace retention = session_core::retention;
namespace tq = session_core::transcription_queue;
namespace store = session_core::operation_store;
using namespace queue_test;

// First the accepted case, then a table of refusals: inspect_inventory_file turns a regular file
// into its relative name, byte size and SHA-256, and reports each other kind of path as Unsafe.
TEST(Inventory, EntryComesFromTheCheckedDescriptor) {
  TempRoot tmp;
  const fs::path file = tmp.path() / "a.wav";
  write_file(file, "RIFF-bytes");
  auto seen = destructive::inspect_inventory_file(file, "capture/a.wav");
  ASSERT_TRUE(seen);
  // "RIFF-bytes" is ten characters, so the expected byte size is 10, and the digest is computed
  // separately over the same bytes for comparison.
  EXPECT_EQ(seen->entry,
            (destructive::InventoryEntry{"capture/a.wav", 10, session_core::digest::sha256_hex("RIFF-bytes")}));

  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // Each case builds one thing that must be refused: a file with mode 0640 or 0700, a symbolic
  // link whose target is the file accepted above, a directory, a FIFO, and a path that is never
  // created.
  const std::vector<Case> refused = {
      {"mode 0640", [](const fs::path& p) { write_file(p, "x", 0640); }},
      {"mode 0700", [](const fs::path& p) { write_file(p, "x", 0700); }},
      {"symbolic link to a private file",
       [&](const fs::path& p) { ASSERT_EQ(::symlink(file.c_str(), p.c_str()), 0); }},
      {"directory", [](const fs::path& p) { make_dir(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"missing", [](const fs::path&) {}},
  };
  for (const Case& c : refused) {
    // The case's index, taken as its pointer difference from data(), gives each case its own path
    // under the shared root; the third case, for example, uses "case-2".
    const fs::path p = tmp.path() / ("case-" + std::to_string(&c - refused.data()));
    c.make(p);
    auto r = destructive::inspect_inventory_file(p, "x");
    ASSERT_FALSE(r) << c.name;
    // Even the path that does not exist is expected as Unsafe, not as some other failure kind.
    EXPECT_EQ(r.error().kind, destructive::InspectFailure::Unsafe) << c.name;
  }
}

// Pins the compact encoding byte for byte, including key order, and checks that parsing the
// encoded value gives back an equal entry.
TEST(Inventory, EntryJsonIsExact) {
  const destructive::InventoryEntry entry{"capture/mic.wav", 1644, std::string(64, 'f')};
  EXPECT_EQ(*session_core::json::write_compact(destructive::to_json(entry)),
            R"({"relative_name":"capture/mic.wav","byte_size":1644,"sha256":")" + std::string(64, 'f') + "\"}");
  auto back = destructive::inventory_entry_from_json(destructive::to_json(entry));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entry);

  auto upper = destructive::to_json(entry);
  // An uppercase digest is rejected by default and accepted only when the second argument is true.
  upper["sha256"] = std::string(64, 'F');
  EXPECT_FALSE(destructive::inventory_entry_from_json(upper));
  EXPECT_TRUE(destructive::inventory_entry_from_json(upper, /*accept_upper_hex=*/true));
  auto missing = destructive::to_json(entry);
  // Without byte_size the entry does not parse at all.
  missing.erase("byte_size");
  EXPECT_FALSE(destructive::inventory_entry_from_json(missing));
}

// Stored names are lowercase, and parsing is case-sensitive: "Staged" and an unknown word both
// give no value.
TEST(DeletionState, ThreeValuesInOrder) {
  EXPECT_EQ(destructive::stored_name(destructive::DeletionState::Deleting), "deleting");
  EXPECT_EQ(destructive::stored_name(destructive::DeletionState::Staged), "staged");
  EXPECT_EQ(destructive::stored_name(destructive::DeletionState::Removed), "removed");
  EXPECT_EQ(destructive::deletion_state_from_text("staged"), destructive::DeletionState::Staged);
  EXPECT_FALSE(destructive::deletion_state_from_text("Staged"));
  EXPECT_FALSE(destructive::deletion_state_from_text("trashed"));
}

// Covers the two write modes of a receipt: write_first_receipt only creates a file and refuses to
// replace one, while write_next_receipt is the call that replaces an existing receipt.
TEST(ReceiptFiles, SecondFirstWriteFailsAndKeepsTheFirst) {
  TempRoot tmp;
  const fs::path path = tmp.path() / "receipt.json";
  session_core::json::Json first = {{"schema", "audio-deletion/1"}, {"state", "deleting"}};
  ASSERT_TRUE(destructive::write_first_receipt(path, first));
  const std::string bytes = read_file(path);
  // The expected bytes show pretty-printing with two-space indentation and no trailing newline.
  EXPECT_EQ(bytes, "{\n  \"schema\": \"audio-deletion/1\",\n  \"state\": \"deleting\"\n}");

  session_core::json::Json other = {{"schema", "audio-deletion/1"}, {"state", "staged"}};
  auto again = destructive::write_first_receipt(path, other);
  ASSERT_FALSE(again);
  ASSERT_EQ(again.error().kind, destructive::ReceiptWriteFailure::Io);
  // The refusal is an Io failure whose error reports that the file already exists, and the file
  // keeps the first receipt's exact bytes.
  EXPECT_TRUE(again.error().io->already_exists());
  EXPECT_EQ(read_file(path), bytes);

  ASSERT_TRUE(destructive::write_next_receipt(path, other));
  auto read = destructive::read_receipt_object(path);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["state"], "staged");
}

TEST(ReceiptFiles, ReadingRefusesOversizedAndNonObjectReceipts) {
  TempRoot tmp;
  // 262145 bytes is one more than 262144. Whitespace alone would not parse, yet the result is
  // Storage and not Malformed, so the size limit is enforced before any parsing.
  write_file(tmp.path() / "big.json", std::string(262145, ' '));
  auto big = destructive::read_receipt_object(tmp.path() / "big.json");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, destructive::ReceiptReadFailure::Storage);
  EXPECT_EQ(session_core::meeting::display(*big.error().meeting), "private meeting storage is invalid");

  // Valid JSON that is not an object is Malformed.
  write_file(tmp.path() / "list.json", "[1]");
  auto list = destructive::read_receipt_object(tmp.path() / "list.json");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, destructive::ReceiptReadFailure::Malformed);

  // A well-formed object is still refused as Storage when the file's mode is 0644, so the file's
  // permissions are checked as well as its content.
  write_file(tmp.path() / "loose.json", R"({"a": 1})", 0644);
  auto loose = destructive::read_receipt_object(tmp.path() / "loose.json");
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().kind, destructive::ReceiptReadFailure::Storage);
}

// ---------------------------------------------------------------------------
// Entering an operation

TEST(OperationEntry, TakesLeaseThenSequenceAndLoadsTheRecord) {
  TempRoot tmp;
  // The fixture writes a captured meeting record, and the entry must load back one equal to it.
  const auto record = make_captured_meeting(tmp, "meeting-a");
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  {
    // Inside these braces the entry holds both the meeting lease and the sequence lock.
    auto entry = destructive::enter_meeting_operation(coordination, tmp.root(), "meeting-a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->record, record);
    EXPECT_EQ(entry->meeting_dir, tmp.meeting_dir("meeting-a"));
    EXPECT_EQ(entry->lease.meeting_id(), "meeting-a");
    // While the entry exists, the sequence it holds lists this meeting as active.
    auto active = entry->sequence.active_meeting_ids();
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->contains("meeting-a"));
  }
  // Both were released (the sequence lock first, or dropping the lease would
  // have waited for it): the meeting can be entered again at once.
  ASSERT_TRUE(destructive::enter_meeting_operation(coordination, tmp.root(), "meeting-a"));

  // A lease taken directly on the coordination blocks entry with the coordination's AlreadyActive
  // error.
  auto lease = coordination.acquire("meeting-a");  // a recording holds the meeting
  ASSERT_TRUE(lease);
  auto held = destructive::enter_meeting_operation(coordination, tmp.root(), "meeting-a");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, destructive::EntryFailure::Coordination);
  EXPECT_EQ(held.error().coordination, session_core::meeting_coordination::MeetingCoordinationError::AlreadyActive);
}

TEST(OperationEntry, RefusesBadIdsAndUnloadableRecordsAndReleasesEverything) {
  TempRoot tmp;
  session_core::meeting_coordination::MeetingStorageCoordination coordination;
  // Dot-dot, a path separator, the empty string and a space are each refused as InvalidId.
  for (std::string_view bad : {"..", "a/b", "", "meeting a"}) {
    auto r = destructive::enter_meeting_operation(coordination, tmp.root(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, destructive::EntryFailure::InvalidId) << bad;
  }
  // A record that names another meeting.
  const auto record = make_captured_meeting(tmp, "meeting-a");
  // The record inside the directory still names meeting-a, so loading it under meeting-b is
  // refused with an identifier mismatch.
  fs::rename(tmp.meeting_dir("meeting-a"), tmp.meeting_dir("meeting-b"));
  auto other = destructive::enter_meeting_operation(coordination, tmp.root(), "meeting-b");
  ASSERT_FALSE(other);
  ASSERT_EQ(other.error().kind, destructive::EntryFailure::Meeting);
  EXPECT_EQ(meeting::display(*other.error().meeting), "meeting record is malformed: meeting identifier mismatch");
  // A meeting with no directory at all also fails as a Meeting error.
  auto missing = destructive::enter_meeting_operation(coordination, tmp.root(), "meeting-c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, destructive::EntryFailure::Meeting);
  // Nothing stays held after a refusal.
  EXPECT_TRUE(coordination.acquire("meeting-b"));
  EXPECT_TRUE(coordination.lock_sequence());
}

// ---------------------------------------------------------------------------
// Guards

constexpr std::string_view kMeeting = "meeting-a";
// One fixed request id is used both to enqueue the request and to mark it failed.
constexpr std::string_view kRequest = "0f8fad5b-d9cb-469f-a165-70867728950e";

tq::TranscriptionRequest request_for(const meeting::MeetingRecord& record) {
  return transcription_request(record, kRequest, "runtime", 100);
}

// Only a Failed terminal frees the meeting. A capture that was never queued, a queued request and
// a Quarantined terminal all count as unfinished work.
TEST(TranscriptionGuard, UnqueuedQueuedFailedAndQuarantinedWork) {
  struct Case {
    std::string name;
    bool enqueue;
    std::optional<tq::TranscriptionTerminalKind> terminal;
    bool unfinished;
  };
  const std::vector<Case> cases = {
      {"captured, no queue yet", false, std::nullopt, true},
      {"queued, no terminal", true, std::nullopt, true},
      {"quarantined terminal", true, tq::TranscriptionTerminalKind::Quarantined, true},
      {"failed terminal", true, tq::TranscriptionTerminalKind::Failed, false},
  };
  for (const Case& c : cases) {
    TempRoot tmp;
    const auto record = make_captured_meeting(tmp, kMeeting);
    // meeting-b stays unqueued in every case, yet in the failed case meeting-a's answer is false,
    // so another meeting's state does not count toward this one.
    make_captured_meeting(tmp, "meeting-b");  // unqueued, but another meeting
    tq::TranscriptionQueue queue(tmp.root());
    if (c.enqueue) {
      ASSERT_TRUE(queue.enqueue(request_for(record))) << c.name;
    }
    if (c.terminal) {
      ASSERT_TRUE(queue.fail(*tq::parse_uuid(kRequest), *c.terminal, 200)) << c.name;
    }

    auto unfinished = destructive::has_unfinished_transcription_work(tmp.root(), kMeeting);
    ASSERT_TRUE(unfinished) << c.name << ": " << tq::display(unfinished.error());
    EXPECT_EQ(*unfinished, c.unfinished) << c.name;

    auto guard = retention::ensure_transcription_safe_for_destructive_work(tmp.root(), kMeeting);
    // The retention guard must agree with the raw query: it succeeds exactly when there is no
    // unfinished work, and otherwise fails as Unsafe.
    EXPECT_EQ(guard.has_value(), !c.unfinished) << c.name;
    if (!guard) {
      EXPECT_EQ(guard.error().kind, retention::RetentionError::Unsafe) << c.name;
    }
  }
}

TEST(TranscriptionGuard, DiscoveryFailureIsCarried) {
  TempRoot tmp;
  ::chmod((tmp.path() / "meetings").c_str(), 0755);
  auto guard = retention::ensure_transcription_safe_for_destructive_work(tmp.root(), kMeeting);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().kind, retention::RetentionError::TranscriptionQueue);
  EXPECT_TRUE(guard.error().queue.has_value());
}

// The guard answers for one meeting: what is not a meeting and what another
// meeting has damaged pass it by, while this meeting's own damaged queue and
// a readable request naming it, wherever it lies, still answer for it. The
// library-wide discovery passes over what is not a meeting, as the guard
// does, and refuses the rest of what the guard finds safe.
TEST(TranscriptionGuard, OnlyWhatConcernsTheMeetingAnswersForIt) {
  constexpr std::string_view kOther = "meeting-b";
  // This is the id of the second request of this meeting, which the helpers below move into
  // another meeting's queue.
  constexpr std::string_view kMoved = "6a1f3c2e-8b4d-4e9a-9c1b-2d3e4f5a6b7c";
  enum class Answer { Safe, Unfinished, DiscoveryError };
  struct Case {
    std::string name;
    std::function<void(const TempRoot&, const tq::TranscriptionQueue&, const meeting::MeetingRecord&)> damage;
    Answer answer;
    bool discovery_refuses = false;
  };
  // Another meeting with its own unfinished request.
  auto other_queued = [&](const TempRoot& tmp, const tq::TranscriptionQueue& queue) {
    // The helper creates meeting-b with one queued request of its own, left unfinished.
    const auto other = make_captured_meeting(tmp, kOther);
    ASSERT_TRUE(queue.enqueue(transcription_request(other, "1b4e28ba-2fa1-41d2-883f-0016d3cca427", "runtime", 100)));
  };
  // A second request of this meeting, moved into another meeting's queue
  // whose capture is `same_capture` as this one's or not.
  auto request_elsewhere = [&](const TempRoot& tmp, const tq::TranscriptionQueue& queue,
                               const meeting::MeetingRecord& record, bool same_capture) {
    // With same_capture set, meeting-b is built from explicit values that give it this meeting's
    // capture, so the moved request still verifies there. Otherwise meeting-b is a plain captured
    // meeting, and the request does not verify.
    if (same_capture) {
      make_captured_meeting_with(tmp, kOther, std::string(64, 'm') + std::string(kMeeting),
                                 std::string(64, 's') + std::string(kMeeting),
                                 R"({"schema":"capture-session/2","status":"complete"})");
    } else {
      make_captured_meeting(tmp, kOther);
    }
    // meeting-b's queue directory is made by hand because nothing has been enqueued there. The
    // request is enqueued under this meeting and then renamed across, so it ends up outside its
    // own meeting's queue.
    make_dir(tmp.meeting_dir(kOther) / "transcription-queue");
    ASSERT_TRUE(queue.enqueue(transcription_request(record, kMoved, "runtime", 100)));
    ASSERT_EQ(::rename((tmp.meeting_dir(kMeeting) / "transcription-queue" / std::string(kMoved)).c_str(),
                       (tmp.meeting_dir(kOther) / "transcription-queue" / std::string(kMoved)).c_str()),
              0);
  };
  // Each case pairs some damage with the answer the per-meeting query and guard must give.
  // discovery_refuses records whether the library-wide discovery fails on that same damage.
  const std::vector<Case> cases = {
      {"a stray regular file beside the meetings",
       [](const TempRoot& tmp, const auto&, const auto&) { write_file(tmp.path() / "meetings/stray", "x"); },
       Answer::Safe},
      {"a symbolic link beside the meetings",
       [](const TempRoot& tmp, const auto&, const auto&) {
         ASSERT_EQ(::symlink(tmp.meeting_dir(kMeeting).c_str(), (tmp.path() / "meetings/link").c_str()), 0);
       },
       Answer::Safe},
      {"a stray file in another meeting's queue",
       [&](const TempRoot& tmp, const auto& queue, const auto&) {
         other_queued(tmp, queue);
         write_file(tmp.meeting_dir(kOther) / "transcription-queue/stray", "x");
       },
       Answer::Safe, true},
      {"another meeting's unfinished request whose audio changed",
       [&](const TempRoot& tmp, const auto& queue, const auto&) {
         other_queued(tmp, queue);
         write_file(tmp.meeting_dir(kOther) / "capture/mic.wav", "changed");
       },
       Answer::Safe, true},
      {"a stray file in this meeting's own queue",
       [](const TempRoot& tmp, const auto&, const auto&) {
         write_file(tmp.meeting_dir(kMeeting) / "transcription-queue/stray", "x");
       },
       Answer::DiscoveryError},
      {"this meeting's request in another meeting's queue",
       [&](const TempRoot& tmp, const auto& queue, const auto& record) { request_elsewhere(tmp, queue, record, true); },
       Answer::Unfinished},
      {"this meeting's request in another meeting's queue that does not verify there",
       [&](const TempRoot& tmp, const auto& queue, const auto& record) { request_elsewhere(tmp, queue, record, false); },
       Answer::DiscoveryError},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh root, and this meeting's own request is already Failed, so only the
    // damage can change the answer.
    TempRoot tmp;
    const auto record = make_captured_meeting(tmp, kMeeting);
    tq::TranscriptionQueue queue(tmp.root());
    // This meeting's own request ended as failed: nothing of its own blocks.
    ASSERT_TRUE(queue.enqueue(request_for(record))) << c.name;
    ASSERT_TRUE(queue.fail(*tq::parse_uuid(kRequest), tq::TranscriptionTerminalKind::Failed, 200)) << c.name;
    c.damage(tmp, queue, record);
    // An ASSERT inside a damage lambda only returns from the lambda, so this check stops the test
    // before it judges a half-built case.
    if (testing::Test::HasFatalFailure()) return;
    // In the Safe cases, library-wide discovery passes over what is not a meeting, but it refuses
    // another meeting's damage, which the per-meeting guard ignores.
    if (c.answer == Answer::Safe) {
      EXPECT_EQ(static_cast<bool>(queue.discover()), !c.discovery_refuses)
          << c.name << (c.discovery_refuses ? ": the library-wide discovery refuses it"
                                            : ": the library-wide discovery passes it over");
    }

    auto unfinished = destructive::has_unfinished_transcription_work(tmp.root(), kMeeting);
    auto guard = retention::ensure_transcription_safe_for_destructive_work(tmp.root(), kMeeting);
    // Safe means the query returns false and the guard passes. Unfinished means the query returns
    // true and the guard fails as Unsafe. DiscoveryError means the query itself fails and the
    // guard reports TranscriptionQueue.
    switch (c.answer) {
      case Answer::Safe:
        ASSERT_TRUE(unfinished) << c.name << ": " << tq::display(unfinished.error());
        EXPECT_FALSE(*unfinished) << c.name;
        EXPECT_TRUE(guard) << c.name;
        break;
      case Answer::Unfinished:
        ASSERT_TRUE(unfinished) << c.name << ": " << tq::display(unfinished.error());
        EXPECT_TRUE(*unfinished) << c.name;
        ASSERT_FALSE(guard) << c.name;
        EXPECT_EQ(guard.error().kind, retention::RetentionError::Unsafe) << c.name;
        break;
      case Answer::DiscoveryError:
        EXPECT_FALSE(unfinished) << c.name;
        ASSERT_FALSE(guard) << c.name;
        EXPECT_EQ(guard.error().kind, retention::RetentionError::TranscriptionQueue) << c.name;
        break;
    }
  }
}

TEST(ProductOperationGuard, OnlyAnUncommittedOperationOfThisMeetingBlocks) {
  TempRoot tmp;
  // The operations directory does not exist before the first query, and the query creates it as a
  // side effect.
  EXPECT_FALSE(fs::exists(tmp.path() / "operations"));
  auto none = destructive::has_nonterminal_product_operation(tmp.root(), operation_test::kMeetingId);
  ASSERT_TRUE(none) << store::display(none.error());
  EXPECT_FALSE(*none);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "operations")) << "opening the store creates it";

  auto opened = store::OperationStore::open(tmp.root());
  ASSERT_TRUE(opened);
  // A restoration request that has been written but not completed counts as a nonterminal
  // operation for kMeetingId.
  ASSERT_TRUE(opened->write_request(operation_test::restoration_request()));

  auto blocked = destructive::has_nonterminal_product_operation(tmp.root(), operation_test::kMeetingId);
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(*blocked);
  // A request for kMeetingId does not block a different meeting id.
  auto other = destructive::has_nonterminal_product_operation(tmp.root(), "1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  std::string upper = operation_test::kMeetingId;
  // The uppercased id is a different byte string, and the store does not fold case, so the
  // uppercased id is not blocked.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto upper_case = destructive::has_nonterminal_product_operation(tmp.root(), upper);
  ASSERT_TRUE(upper_case);
  EXPECT_FALSE(*upper_case) << "ids are compared byte for byte";
}

}  // namespace
