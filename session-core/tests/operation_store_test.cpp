/*
 * Exercises OperationStore, which keeps each operation's request, result and commit receipts as
 * canonical JSON files in a private directory named by the operation's UUID under "operations".
 * Tests write receipts in the order request, result, commit through the store. They then check
 * what scan reads back, the exact refusal messages, and the nonterminal queries, which count
 * operations that have no commit. Corrupt receipts and stray entries are made by editing files on
 * disk directly and scanning again. A crash test forks a child that kills itself after each
 * durable step reported through the open hook. The store it leaves must scan both before and after
 * remove_staging_leftovers.
 */
#include "operation_store.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "operation_fixture.hpp"
#include "queue_fixture.hpp"

using namespace operation_test;
namespace store = session_core::operation_store;
namespace fs = std::filesystem;
using queue_test::TempRoot;
using queue_test::write_file;
using queue_test::read_file;
using store::OperationStore;

namespace {

template <typename T>
std::string text(const store::StoreResult<T>& r) {
  // Flattens a store result to "success" or its display text, so each expectation compares whole
  // messages.
  return r ? std::string("success") : store::display(r.error());
}

// Every receipt refusal below is expected as this prefix followed by its reason.
std::string malformed(std::string_view reason) {
  return "operation receipt is malformed: " + std::string(reason);
}

// One restoration operation, its view, result, committed meeting and commit.
struct Restoration {
  // All members are built to agree: result from view, meeting record showing the view's
  // transcript, and a commit holding digests of the request, result and meeting bytes. Changing
  // one member afterwards breaks that binding.
  ops::TranscriptRestorationRequest request;
  ops::TranscriptView view;
  ops::TranscriptRestorationResult result;
  meeting::MeetingRecord record;
  std::string meeting_bytes;
  ops::MeetingOperationCommit commit;

  explicit Restoration(std::string_view operation_id = kOperationId,
                       std::string_view meeting_id = kMeetingId) {
    request = restoration_request(3);
    request.operation_id = uuid(operation_id);
    request.meeting_id = uuid(meeting_id);
    view = view_of(kBase, {3});
    view.meeting_id = request.meeting_id;
    result = result_for(request, view);
    // meeting_record always uses kMeetingId, so the id is overwritten to match the requested
    // meeting.
    record = meeting_record(meeting::MeetingLifecycle::TranscriptReady, view_digest(view));
    record.meeting_id = std::string(meeting_id);
    // The commit binds the digest of exactly these bytes; the tests pass the same bytes to
    // write_commit.
    meeting_bytes = *meeting::canonical_text(record);
    commit.operation_id = request.operation_id;
    commit.meeting_id = request.meeting_id;
    commit.kind = ops::ProductOperationKind::RestoreWithheldTurn;
    commit.outcome = ops::ProductOperationOutcome::TranscriptRestored;
    // Request and result digests are taken over their canonical bytes, the same bytes the store
    // writes to disk.
    commit.request_sha256 = ops::digest_bytes(*ops::canonical_bytes(request));
    commit.result_sha256 = ops::digest_bytes(*ops::canonical_bytes(result));
    commit.committed_meeting_sha256 = ops::digest_bytes(meeting_bytes);
    commit.committed_at_epoch_seconds = 1700000100;
    commit.lifecycle = meeting::MeetingLifecycle::TranscriptReady;
    commit.current_transcript_sha256 = view_digest(view);
  }
  ops::Uuid id() const { return request.operation_id; }
};

class OperationStoreTest : public ::testing::Test {
 protected:
  // A failed open is reported with its display text.
  OperationStore open() {
    auto s = OperationStore::open(tmp.root());
    EXPECT_TRUE(s.has_value()) << text(s);
    return std::move(*s);
  }
  fs::path op_dir(std::string_view id = kOperationId) const {
    return tmp.path() / "operations" / std::string(id);
  }
  // Removing first makes write_file create the file anew with the given mode, 0600 by default.
  void replace(const fs::path& path, std::string_view bytes, mode_t mode = 0600) {
    fs::remove(path);
    write_file(path, bytes, mode);
  }
  TempRoot tmp;
};

TEST_F(OperationStoreTest, OpenCreatesAPrivateOperationsDirectory) {
  open();
  // lstat is used so a symbolic link in place of the directory would not pass as a directory.
  struct stat st {};
  ASSERT_EQ(::lstat((tmp.path() / "operations").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Opening again over the existing directory succeeds; loosening it to 0755 makes open fail.
  EXPECT_TRUE(OperationStore::open(tmp.root()).has_value());
  ::chmod((tmp.path() / "operations").c_str(), 0755);
  EXPECT_EQ(text(OperationStore::open(tmp.root())), "operation receipt storage is invalid");
}

TEST_F(OperationStoreTest, ReceiptsAreBoundedAndNeverReplaced) {
  open();
  queue_test::make_dir(tmp.path() / "operations" / "x");
  const fs::path path = tmp.path() / "operations" / "x" / "receipt.json";
  // 262,144 bytes is the largest receipt accepted; one byte more is refused and nothing is left at
  // the path.
  EXPECT_EQ(text(store::write_receipt(path, std::string(262145, 'a'))),
            malformed("operation receipt exceeds its bounded size"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(text(store::write_receipt(path, std::string(262144, 'a'))), "success");
  // Rewriting the same bytes and writing different bytes give different refusals, and the first
  // receipt is kept.
  EXPECT_EQ(text(store::write_receipt(path, std::string(262144, 'a'))),
            "operation receipt already exists");
  EXPECT_EQ(text(store::write_receipt(path, "other")),
            "operation receipt already exists with different bytes");
  EXPECT_EQ(read_file(path), std::string(262144, 'a'));
}

TEST_F(OperationStoreTest, WholeOperationInCanonicalBytes) {
  const OperationStore s = open();
  const Restoration op;
  ASSERT_EQ(text(s.write_request(op.request)), "success");
  EXPECT_EQ(read_file(op_dir() / "request.json"), *ops::canonical_bytes(op.request));
  // Publishing the request leaves no staging directory behind.
  EXPECT_FALSE(fs::exists(tmp.path() / store::kOperationsStagingDirectory));
  EXPECT_EQ(text(s.write_request(op.request)), "operation receipt already exists");
  auto later = op.request;
  later.requested_at_epoch_seconds += 1;
  // A request differing only in its time is refused, since the stored bytes differ.
  EXPECT_EQ(text(s.write_request(later)), "operation receipt already exists with different bytes");

  EXPECT_EQ(text(s.has_nonterminal_operation(kMeetingId)), "success");
  // An operation stays nonterminal with a request alone and also after its result; only the commit
  // ends it.
  EXPECT_TRUE(*s.has_nonterminal_operation(kMeetingId));
  ASSERT_EQ(text(s.write_result(op.id(), op.result)), "success");
  EXPECT_EQ(read_file(op_dir() / "result.json"), *ops::canonical_bytes(op.result));
  EXPECT_TRUE(*s.has_nonterminal_operation(kMeetingId));

  // A commit that does not bind the exact meeting bytes is refused.
  EXPECT_EQ(text(s.write_commit(op.id(), op.commit, op.record, op.meeting_bytes + "\n")),
            malformed("receipt contract is invalid"));
  // Changing one bound digest gives the binding refusal; a trailing line feed on the meeting bytes
  // and a zero commit time are both refused as an invalid contract. No commit file is left by any
  // of these.
  auto unbound = op.commit;
  unbound.request_sha256 = std::string(64, 'f');
  EXPECT_EQ(text(s.write_commit(op.id(), unbound, op.record, op.meeting_bytes)),
            malformed("commit does not bind the stored receipts"));
  auto bad = op.commit;
  bad.committed_at_epoch_seconds = 0;
  EXPECT_EQ(text(s.write_commit(op.id(), bad, op.record, op.meeting_bytes)),
            malformed("receipt contract is invalid"));
  EXPECT_FALSE(fs::exists(op_dir() / "commit.json"));

  ASSERT_EQ(text(s.write_commit(op.id(), op.commit, op.record, op.meeting_bytes)), "success");
  EXPECT_EQ(read_file(op_dir() / "commit.json"), *ops::canonical_bytes(op.commit));
  EXPECT_FALSE(*s.has_nonterminal_operation(kMeetingId));

  // scan returns receipts keyed by operation id, with request and result as variants of the
  // operation's kind.
  auto all = s.scan();
  ASSERT_TRUE(all.has_value()) << text(all);
  ASSERT_EQ(all->size(), 1u);
  const auto& receipt = all->at(op.id());
  EXPECT_EQ(std::get<ops::TranscriptRestorationRequest>(receipt.request), op.request);
  EXPECT_EQ(std::get<ops::TranscriptRestorationResult>(*receipt.result), op.result);
  EXPECT_EQ(*receipt.commit, op.commit);
}

TEST_F(OperationStoreTest, ResultMustMatchItsRequest) {
  const OperationStore s = open();
  const Restoration op;
  // With no request stored there is no operation directory, so the system error text is returned
  // rather than a receipt message.
  EXPECT_EQ(text(s.write_result(op.id(), op.result)).rfind("No such file", 0), 0u)
      << "no operation directory yet";
  ASSERT_EQ(text(s.write_request(op.request)), "success");
  auto other = op.result;
  // A result for another meeting and a note-generation result for a restoration request both give
  // the schema disagreement; empty restored indices give an invalid contract.
  other.meeting_id = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(text(s.write_result(op.id(), other)), malformed("request and result schemas disagree"));
  ops::NoteGenerationResult note;
  note.operation_id = op.id();
  note.meeting_id = op.request.meeting_id;
  note.source_transcript_sha256 = kBase;
  note.failure_code = ops::NoteGenerationFailureCode::NoteRejected;
  EXPECT_EQ(text(s.write_result(op.id(), note)), malformed("request and result schemas disagree"));
  auto invalid = op.result;
  invalid.restored_source_turn_indices.clear();
  EXPECT_EQ(text(s.write_result(op.id(), invalid)), malformed("receipt contract is invalid"));
}

// What loading refuses, receipt by receipt; each refusal fails the whole scan.
TEST_F(OperationStoreTest, RefusalTableOfTheReaders) {
  const Restoration op;
  const std::string request = *ops::canonical_bytes(op.request);
  const std::string result = *ops::canonical_bytes(op.result);
  const std::string commit = *ops::canonical_bytes(op.commit);
  // Canonical text ends with "\n}", so inserting two bytes from the end adds the member after the
  // last one inside the object.
  auto add_member = [](std::string bytes, std::string_view member) {
    bytes.insert(bytes.size() - 2, std::string(member));
    return bytes;
  };
  // Adds two spaces after each line feed, turning two-space indentation into four and indenting
  // the closing brace as well.
  auto four_spaces = [](std::string bytes) {
    std::string out;
    for (char c : bytes) {
      out += c;
      if (c == '\n') out += "  ";
    }
    return out;
  };
  auto reorder = [](std::string bytes) {
    // Move the schema line to the end of the object.
    const std::size_t start = bytes.find("  \"schema\"");
    const std::size_t end = bytes.find('\n', start);
    std::string line = bytes.substr(start, end - start);
    line.pop_back();  // its comma
    bytes.erase(start, end - start + 1);
    bytes.insert(bytes.size() - 2, ",\n" + line);
    return bytes;
  };
  auto schema = [](std::string bytes, std::string_view schema_value) {
    // 11 is the length of "schema": " with its quotes, so start points at the first character of
    // the schema value.
    const std::size_t start = bytes.find("\"schema\": \"") + 11;
    bytes.replace(start, bytes.find('"', start) - start, std::string(schema_value));
    return bytes;
  };
  struct Case {
    const char* what;
    std::string file;
    std::string bytes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"request: extra key", "request.json", add_member(request, ",\n  \"extra\": 1"),
       malformed("request schema is not recognized")},
      {"request: duplicate key", "request.json", add_member(request, ",\n  \"source_turn_index\": 3"),
       malformed("request schema is not recognized")},
      {"request: a view's schema", "request.json", schema(request, "transcript-view/1"),
       malformed("request schema is not recognized")},
      {"request: four-space indentation", "request.json", four_spaces(request),
       malformed("receipt bytes are not canonical")},
      {"request: trailing newline", "request.json", request + "\n",
       malformed("receipt bytes are not canonical")},
      {"request: keys reordered", "request.json", reorder(request),
       malformed("receipt bytes are not canonical")},
      {"request: upper-case id", "request.json",
       [&] {
         std::string s = request;
         s.replace(s.find("0f8fad5b"), 8, "0F8FAD5B");
         return s;
       }(),
       malformed("receipt bytes are not canonical")},
      {"request: contract invalid", "request.json",
       [&] {
         auto r = op.request;
         r.requested_at_epoch_seconds = 0;
         return *ops::canonical_bytes(r);
       }(),
       malformed("receipt contract is invalid")},
      {"result: extra key", "result.json", add_member(result, ",\n  \"extra\": 1"),
       malformed("result schema is not recognized")},
      {"result: another schema", "result.json", schema(result, "transcript-restoration-result/2"),
       malformed("result schema is not recognized")},
      {"result: trailing newline", "result.json", result + "\n",
       malformed("receipt bytes are not canonical")},
      {"commit: extra key", "commit.json", add_member(commit, ",\n  \"extra\": 1"),
       malformed("commit schema is not recognized")},
      {"commit: duplicate key", "commit.json", add_member(commit, ",\n  \"kind\": \"generate-note\""),
       malformed("commit schema is not recognized")},
      {"commit: wrong schema", "commit.json", schema(commit, "meeting-operation-commit/2"),
       malformed("commit schema is not recognized")},
      {"commit: not canonical", "commit.json", four_spaces(commit),
       malformed("receipt bytes are not canonical")},
      {"commit: current_note missing", "commit.json",
       [&] {
         std::string s = commit;
         // 24 is the length of the comma, line feed, two spaces and "current_note": null, so
         // exactly that member is removed.
         s.erase(s.find(",\n  \"current_note\": null"), 24);
         return s;
       }(),
       malformed("receipt bytes are not canonical")},
  };
  for (const Case& c : cases) {
    // Each case uses its own root with a full valid operation written through the store; only then
    // is one file replaced on disk, so every refusal comes from that file.
    TempRoot root;
    auto s = OperationStore::open(root.root());
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(text(s->write_request(op.request)), "success");
    ASSERT_EQ(text(s->write_result(op.id(), op.result)), "success");
    ASSERT_EQ(text(s->write_commit(op.id(), op.commit, op.record, op.meeting_bytes)), "success");
    const fs::path file = root.path() / "operations" / kOperationId / c.file;
    fs::remove(file);
    write_file(file, c.bytes);
    EXPECT_EQ(text(s->scan()), c.expected) << c.what;
  }
}

TEST_F(OperationStoreTest, StoredStatesAndDirectoryRules) {
  const OperationStore s = open();
  const Restoration op;
  ASSERT_EQ(text(s.write_request(op.request)), "success");
  auto scanned = s.scan();
  ASSERT_TRUE(scanned.has_value());
  // A request on its own scans cleanly, with no result.
  EXPECT_FALSE(scanned->at(op.id()).result.has_value());

  // A commit without a result.
  write_file(op_dir() / "commit.json", *ops::canonical_bytes(op.commit));
  EXPECT_EQ(text(s.scan()), malformed("terminal commit lacks a result"));
  fs::remove(op_dir() / "commit.json");
  // A commit file without a result fails the scan, and write_commit refuses on the same ground
  // before writing.
  EXPECT_EQ(text(s.write_commit(op.id(), op.commit, op.record, op.meeting_bytes)),
            malformed("terminal commit lacks a result"));

  ::chmod((op_dir() / "request.json").c_str(), 0644);
  // A receipt readable by others (0644) makes the whole storage invalid.
  EXPECT_EQ(text(s.scan()), "operation receipt storage is invalid");
  ::chmod((op_dir() / "request.json").c_str(), 0600);

  struct Case {
    const char* what;
    std::function<void()> make;
    std::string expected;
  };
  const fs::path ops_dir = tmp.path() / "operations";
  // Each case adds one stray entry beside the valid operation: an upper-case name, "tmp", a plain
  // file, a link, a directory without a request, or a request naming another operation.
  const std::vector<Case> cases = {
      {"upper-case UUID", [&] { queue_test::make_dir(ops_dir / "0F8FAD5B-D9CB-469F-A165-70867728950E"); },
       malformed("operation directory name is not canonical")},
      {"tmp", [&] { queue_test::make_dir(ops_dir / "tmp"); }, malformed("operation directory name is invalid")},
      {"plain file", [&] { write_file(ops_dir / "README", ""); }, "operation receipt storage is invalid"},
      {"symbolic link", [&] { fs::create_directory_symlink(op_dir(), ops_dir / "link"); },
       "operation receipt storage is invalid"},
      {"directory without a request (left by an older build)",
       [&] { queue_test::make_dir(ops_dir / "7c9e6679-7425-40de-944b-e07fc1f90ae7"); },
       malformed("operation request is missing")},
      {"request naming another operation",
       [&] {
         queue_test::make_dir(ops_dir / "7c9e6679-7425-40de-944b-e07fc1f90ae7");
         write_file(ops_dir / "7c9e6679-7425-40de-944b-e07fc1f90ae7" / "request.json",
                    *ops::canonical_bytes(op.request));
       },
       malformed("request identifier differs from directory")},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(text(s.scan()), c.expected) << c.what;
    // The nonterminal query reports the same error as scan, so a bad entry anywhere blocks it.
    EXPECT_EQ(text(s.has_nonterminal_operation(kMeetingId)), c.expected) << c.what;
    // Removes everything but the valid operation so the next case starts from a clean store.
    for (const auto& e : fs::directory_iterator(ops_dir)) {
      if (e.path() != op_dir()) fs::remove_all(e.path());
    }
  }
  // With the strays gone the store scans again.
  EXPECT_TRUE(s.scan().has_value());
}

TEST_F(OperationStoreTest, NoteGenerationReceiptsLoadAndCount) {
  const OperationStore s = open();
  const ops::NoteGenerationRequest note = minimal_note_request(5);
  ASSERT_EQ(text(s.write_request(note)), "success");
  auto scanned = s.scan();
  ASSERT_TRUE(scanned.has_value()) << text(scanned);
  // A note-generation request reads back as that variant and counts as nonterminal like any
  // operation without a commit.
  EXPECT_EQ(std::get<ops::NoteGenerationRequest>(scanned->at(uuid(kOperationId)).request), note);
  EXPECT_TRUE(*s.has_nonterminal_operation(kMeetingId));
}

// The scan destructive operations run: exactly the operations without a commit.
TEST_F(OperationStoreTest, NonterminalScanOfALibrary) {
  const OperationStore s = open();
  const std::string m1 = kMeetingId;
  const std::string m2 = "9b2f0c55-3c61-4d2c-9f5b-3e6a1b0c7d21";
  const std::string m3 = "a3bb189e-8bf9-4888-9912-ace4e6543002";
  // Five operations on three meetings. On m1 "committed" is terminal while "requested" and
  // "also_requested" are not; m2 has one with a result but no commit; m3's only operation is
  // committed.
  const Restoration requested("c0000000-0000-4000-8000-000000000001", m1);
  const Restoration committed("a0000000-0000-4000-8000-000000000002", m1);
  const Restoration resulted("b0000000-0000-4000-8000-000000000003", m2);
  const Restoration also_requested("10000000-0000-4000-8000-000000000004", m1);
  const Restoration finished("20000000-0000-4000-8000-000000000005", m3);
  for (const Restoration* op : {&requested, &committed, &resulted, &also_requested, &finished}) {
    ASSERT_EQ(text(s.write_request(op->request)), "success");
  }
  for (const Restoration* op : {&committed, &resulted, &finished}) {
    ASSERT_EQ(text(s.write_result(op->id(), op->result)), "success");
  }
  for (const Restoration* op : {&committed, &finished}) {
    ASSERT_EQ(text(s.write_commit(op->id(), op->commit, op->record, op->meeting_bytes)), "success");
  }
  auto first = s.nonterminal_for_meeting(m1);
  ASSERT_TRUE(first.has_value()) << text(first);
  ASSERT_EQ(first->size(), 2u);
  // "10000000-..." sorts before "c0000000-...", so the order follows id text, not writing order.
  EXPECT_EQ((*first)[0].first, also_requested.id());  // sorted by id text
  EXPECT_EQ((*first)[1].first, requested.id());
  auto second = s.nonterminal_for_meeting(m2);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().first, resulted.id());
  EXPECT_FALSE(*s.has_nonterminal_operation(m3));
  // A meeting with no operations gives false, not an error.
  EXPECT_FALSE(*s.has_nonterminal_operation("meeting-without-operations"));
}

// A process killed after each durable step of creating and finishing an
// operation leaves a store that scans cleanly after start-up cleanup.
TEST(OperationStoreCrash, KilledAfterEachDurableStepTheStoreStillScans) {
  const std::vector<std::string> steps = {"request-staged", "request-published", "result-written",
                                          "commit-written"};
  // kill_at runs from 1 to 5. Values 1 to 4 kill the child at that step; 5 lets it finish, and it
  // exits 0 only if every write succeeded and the hook saw the four steps in order.
  for (std::size_t kill_at = 1; kill_at <= steps.size() + 1; ++kill_at) {
    SCOPED_TRACE(kill_at <= steps.size() ? "killed after " + steps[kill_at - 1] : "not killed");
    TempRoot tmp;
    const Restoration op;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::size_t seen = 0;
      std::vector<std::string> order;
      // The hook counts each reported step and sends SIGKILL to the child itself at the chosen
      // one.
      auto s = OperationStore::open(tmp.root(), [&](std::string_view step) {
        order.emplace_back(step);
        if (++seen == kill_at) ::raise(SIGKILL);
      });
      const bool ok = s && s->write_request(op.request) && s->write_result(op.id(), op.result) &&
                      s->write_commit(op.id(), op.commit, op.record, op.meeting_bytes);
      ::_exit(ok && order == steps ? 0 : 3);
    }
    // The child is expected to die by the signal for kill_at 1 to 4 and to exit normally for 5.
    ASSERT_NO_FATAL_FAILURE(queue_test::reap_child(child, kill_at <= steps.size()));

    auto s = OperationStore::open(tmp.root());
    ASSERT_TRUE(s.has_value());
    auto before_cleanup = s->scan();
    // The store must scan even before cleanup, so staging leftovers never make a scan fail.
    ASSERT_TRUE(before_cleanup.has_value()) << text(before_cleanup);
    ASSERT_TRUE(OperationStore::remove_staging_leftovers(tmp.root()).has_value());
    EXPECT_FALSE(fs::exists(tmp.path() / store::kOperationsStagingDirectory));
    auto scanned = s->scan();
    ASSERT_TRUE(scanned.has_value()) << text(scanned);
    // A kill after staging (kill_at 1) publishes nothing; from kill_at 2 the request is published.
    // From kill_at 4 the commit is written and the operation is terminal.
    const std::size_t published = kill_at >= 2 ? 1 : 0;
    ASSERT_EQ(scanned->size(), published);
    const bool terminal = kill_at >= 4;
    EXPECT_EQ(*s->has_nonterminal_operation(kMeetingId), published == 1 && !terminal);
    if (published == 0) {
      // The request was never published: the operation can simply be made again.
      ASSERT_EQ(text(s->write_request(op.request)), "success");
    }
  }
}

}  // namespace
