/*
 * Tests the records of a transcript restoration: a request that names a source transcript digest
 * and one turn index, a transcript view that lists restored turn indices over a base and a parent
 * digest, and a result that binds both through the view's relative path and SHA-256. The tests fix
 * the canonical bytes exactly and check that each reader gives back the record it read. They check
 * that readers refuse added, repeated or foreign keys, and they check the validate() rules of each
 * record. They also check the join of request, parent view, view and result, the worker's digest
 * map, and how an interrupted restoration is classified for recovery. Each test builds its own
 * records, so the tests share no state.
 */
#include "transcript_restoration.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "operation_fixture.hpp"

using namespace operation_test;
using ops::Check;

namespace {

// The golden strings fix key order, two-space indentation and the lack of a trailing newline, so
// any change to the writer's layout breaks these expectations first.
TEST(RestorationContracts, GoldenBytesReadBackEqual) {
  const auto request = restoration_request();
  // The fixture request carries no prior note, and the writer still emits the key with an explicit
  // null rather than leaving it out.
  EXPECT_EQ(*ops::canonical_bytes(request),
            "{\n"
            "  \"schema\": \"transcript-restoration-request/1\",\n"
            "  \"operation_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n"
            "  \"requested_at_epoch_seconds\": 1700000000,\n"
            "  \"source_transcript_sha256\": \"" + kBase + "\",\n"
            "  \"source_turn_index\": 3,\n"
            "  \"prior_note\": null\n"
            "}");
  const auto view = view_of(kBase, {3});
  // The view's own members, which close the result as well.
  const std::string view_members =
      "  \"base_transcript_sha256\": \"" + kBase + "\",\n"
      "  \"parent_transcript_sha256\": \"" + kBase + "\",\n"
      "  \"restored_source_turn_indices\": [\n"
      "    3\n"
      "  ]\n"
      "}";
  // The view and the result end with the same three members and closing brace, so one string
  // checks that both writers keep that tail in the same order.
  EXPECT_EQ(*ops::canonical_bytes(view),
            "{\n"
            "  \"schema\": \"transcript-view/1\",\n"
            "  \"meeting_id\": \"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n" +
                view_members);
  const auto result = result_for(request, view);
  // The result names the view by its digest twice, as the sha256 member and inside the
  // transcript/<sha>.json path, so both must come from the same digest of the view's bytes.
  const std::string sha = view_digest(view);
  EXPECT_EQ(*ops::canonical_bytes(result),
            "{\n"
            "  \"schema\": \"transcript-restoration-result/1\",\n"
            "  \"operation_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n"
            "  \"source_transcript_sha256\": \"" + kBase + "\",\n"
            "  \"view\": {\n"
            "    \"relative_path\": \"transcript/" + sha + ".json\",\n"
            "    \"sha256\": \"" + sha + "\"\n"
            "  },\n" +
                view_members);
  // Round trip: each reader, given the canonical bytes of a record, must yield a record equal to
  // the one written.
  EXPECT_EQ(*ops::read_restoration_request(*ops::canonical_bytes(request)), request);
  EXPECT_EQ(*ops::read_transcript_view(*ops::canonical_bytes(view)), view);
  EXPECT_EQ(*ops::read_restoration_result(*ops::canonical_bytes(result)), result);

  // Worker arguments go through the compact writer, with no spaces or newlines and no schema
  // member, unlike the canonical records above.
  ops::TranscriptRestoreWorkerArgs args{uuid(kMeetingId), kBase, 3};
  EXPECT_EQ(*session_core::json::write_compact(args.to_json()),
            R"({"meeting_id":"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b","source_transcript_sha256":")" +
                kBase + R"(","source_turn_index":3})");
}

TEST(RestorationContracts, ReadersRefuseExtraDuplicateAndForeignKeys) {
  const std::string request = *ops::canonical_bytes(restoration_request());
  std::string missing_note = request;
  // The 22 erased characters are exactly the comma, newline, two-space indent and the member
  // `"prior_note": null`, so the reader must accept a request without that key and leave
  // prior_note empty.
  missing_note.erase(missing_note.find(",\n  \"prior_note\": null"), 22);
  auto read = ops::read_restoration_request(missing_note);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->prior_note.has_value());

  const std::string view = *ops::canonical_bytes(view_of(kBase, {3}));
  // The insertion point is two characters before the end, i.e. just before the final newline and
  // brace, so the members land right after the last member's value.
  auto with = [](std::string s, std::string_view members) {
    s.insert(s.size() - 2, std::string(members));
    return s;
  };
  EXPECT_FALSE(ops::read_transcript_view(with(view, ",\"extra\":1")).has_value());
  // meeting_id is already present, so this is a repeated key in otherwise well-formed JSON, and it
  // must still be refused.
  EXPECT_FALSE(ops::read_transcript_view(with(view, ",\"meeting_id\":\"x\"")).has_value());
  EXPECT_FALSE(ops::read_restoration_request(with(request, ",\"source_turn_index\":1")).has_value());
  // View bytes carry another schema and other keys, so the request reader must reject them.
  EXPECT_FALSE(ops::read_restoration_request(view).has_value());
  std::string negative = view;
  // "    3" is the indented single entry of the index list; turning it into -3 makes a negative
  // turn index, which the view reader must refuse.
  negative.replace(negative.find("    3"), 5, "    -3");
  EXPECT_FALSE(ops::read_transcript_view(negative).has_value());
}

TEST(RestorationContracts, RecordRules) {
  auto request = restoration_request();
  request.requested_at_epoch_seconds = 0;
  request.source_transcript_sha256 = "x";
  // Both the time and the digest are bad here, yet the time message is the one reported, so the
  // time check runs before the digest check.
  EXPECT_EQ(message(request.validate()), "request time must be positive");
  // Uppercase hex and lowercase lengths of 63 and 65 are all refused: the digest must be exactly
  // 64 lowercase characters.
  for (std::string digest : {std::string(64, 'B'), std::string(63, 'b'), std::string(65, 'b')}) {
    EXPECT_EQ(message(restoration_request(3, digest).validate()), "digest must be lowercase SHA-256");
  }
  // The note is bound to a transcript other than the request's source, which a request must not
  // carry.
  EXPECT_EQ(message(restoration_request(3, kBase, note_for(kOther)).validate()),
            "prior note binds another transcript");
  auto bad_note = note_for(kBase);
  // The note still binds the right transcript, but its path no longer fits a note revision, so the
  // note's own validity is checked as well as its binding.
  bad_note.json.relative_path = "notes/other.json";
  EXPECT_EQ(message(restoration_request(3, kBase, bad_note).validate()), "note revision is invalid");

  // One message covers duplicates, descending order and an empty list; {3, 5} passes, so gaps
  // between indices are allowed.
  const std::string indices = "restored turn indices must be nonempty, unique, and sorted";
  EXPECT_EQ(message(view_of(kBase, {2, 2}).validate()), indices);
  EXPECT_EQ(message(view_of(kBase, {5, 3}).validate()), indices);
  EXPECT_EQ(message(view_of(kBase, {}).validate()), indices);
  EXPECT_EQ(message(view_of(kBase, {3, 5}).validate()), "valid");

  auto result = result_for(restoration_request(), view_of(kBase, {3}));
  EXPECT_EQ(message(result.validate()), "valid");
  auto bad_view = result;
  // The digest is unchanged, but the path is moved out of transcript/, so the view reference as a
  // whole is refused.
  bad_view.view.relative_path = "notes/" + bad_view.view.sha256 + ".json";
  EXPECT_EQ(message(bad_view.validate()), "transcript view is invalid");
  auto other_parent = result;
  // Within a result, the parent digest must equal the source digest the request named.
  other_parent.parent_transcript_sha256 = kOther;
  EXPECT_EQ(message(other_parent.validate()), "restoration result parent differs from request source");
  // Worker arguments apply the same digest rule; here a single uppercase character is refused.
  EXPECT_EQ(message(ops::TranscriptRestoreWorkerArgs{uuid(kMeetingId), "B", 1}.validate()),
            "digest must be lowercase SHA-256");
}

TEST(RestorationContracts, JoinOfRequestViewsAndResult) {
  // First restoration: from the base, exactly the requested turn.
  const auto first_request = restoration_request(3);
  const auto first_view = view_of(kBase, {3});
  // A first restoration has no parent view, and its view must rest on the base digest that the
  // request names as source.
  EXPECT_EQ(message(ops::validate_restoration_join(first_request, std::nullopt, first_view,
                                                   result_for(first_request, first_view))),
            "valid");

  // Second restoration, of turn 7 over the view that restores 3.
  const std::string parent_sha = view_digest(first_view);
  // The second request's source is the first view's digest, so the first view is the parent it
  // must extend.
  const auto second = restoration_request(7, parent_sha);
  struct Case {
    const char* what;
    std::optional<ops::TranscriptView> parent;
    ops::TranscriptView view;
    std::string expected;
  };
  // A valid successor is the parent's indices plus exactly the requested one: dropping 3 or adding
  // 9 fails. A parent that already holds 7 is refused, and a source that is not the base with no
  // parent view is refused as a first restoration.
  const std::vector<Case> cases = {
      {"adds 7 to [3]", first_view, view_of(parent_sha, {3, 7}), "valid"},
      {"only [7]", first_view, view_of(parent_sha, {7}),
       "successor transcript view must add exactly the requested turn"},
      {"[3, 7, 9]", first_view, view_of(parent_sha, {3, 7, 9}),
       "successor transcript view must add exactly the requested turn"},
      {"parent already holds 7", view_of(kBase, {3, 7}), view_of(parent_sha, {3, 7}),
       "parent transcript view cannot accept this restoration"},
      {"no parent view for a view source", std::nullopt, view_of(parent_sha, {7}),
       "first restoration does not start from the base transcript"},
  };
  for (const Case& c : cases) {
    // Each case builds its result from its own view, so only the parent and view relation differs
    // between cases.
    EXPECT_EQ(message(ops::validate_restoration_join(second, c.parent, c.view,
                                                     result_for(second, c.view))),
              c.expected)
        << c.what;
  }

  auto foreign = first_view;
  // Only the view's meeting differs from the request and result, and that alone breaks the join.
  foreign.meeting_id = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_EQ(message(ops::validate_restoration_join(first_request, std::nullopt, foreign,
                                                   result_for(first_request, first_view))),
            "restoration request, view, and result disagree");
  auto wrong_digest = result_for(first_request, first_view);
  // The view reference is well formed but points at another digest, so it no longer matches the
  // view's own digest.
  wrong_digest.view = {"transcript/" + kOther + ".json", kOther};
  EXPECT_EQ(message(ops::validate_restoration_join(first_request, std::nullopt, first_view,
                                                   wrong_digest)),
            "restoration request, view, and result disagree");
}

TEST(RestorationContracts, WorkerDigestsAndTheirJoin) {
  const auto request = restoration_request(3);
  const auto view = view_of(kBase, {3});
  const auto result = result_for(request, view);
  // The worker reports exactly three digests; for a first restoration, the base and the parent are
  // both the request's source.
  std::map<std::string, std::string> digests = {
      {"base-transcript", kBase}, {"parent-transcript", kBase}, {"transcript", view_digest(view)}};
  EXPECT_EQ(message(ops::validate_restore_worker_join(digests, request, std::nullopt, view, result)),
            "valid");
  auto fourth = digests;
  fourth["extra"] = kBase;
  // An added key and a missing key get the same message, so the key set must match exactly.
  EXPECT_EQ(message(ops::validate_restore_worker_digests(fourth, kBase)),
            "worker digest result has the wrong keys");
  auto missing = digests;
  missing.erase("transcript");
  EXPECT_EQ(message(ops::validate_restore_worker_digests(missing, kBase)),
            "worker digest result has the wrong keys");
  auto other_parent = digests;
  other_parent["parent-transcript"] = kOther;
  // The parent digest the worker reports must equal the request's source digest passed as the
  // second argument.
  EXPECT_EQ(message(ops::validate_restore_worker_digests(other_parent, kBase)),
            "worker restoration parent differs from request source");
  auto other_view = digests;
  other_view["transcript"] = kOther;
  // The digest map is well formed, but its transcript digest differs from the view's digest, which
  // only the join with the records detects.
  EXPECT_EQ(message(ops::validate_restore_worker_join(other_view, request, std::nullopt, view, result)),
            "worker restoration digests disagree with authoritative artifacts");
}

TEST(RestorationContracts, RecoveryClassification) {
  using L = meeting::MeetingLifecycle;
  using R = ops::RestorationRecovery;
  const auto request = restoration_request(3);
  const auto view = view_of(kBase, {3});
  const auto result = result_for(request, view);
  const std::string shown = view_digest(view);
  // A well-formed digest that matches neither the base nor the view, used as a meeting state that
  // neither side explains.
  const std::string third(64, '9');
  auto classify = [&](const ops::TranscriptRestorationRequest& req,
                      std::optional<ops::TranscriptRestorationResult> res, L lifecycle,
                      const std::string& current,
                      std::optional<meeting::NoteRevisionRef> note = {}) -> std::string {
    // The enum is mapped to its name, or to the error message, so each expectation below is a
    // single string comparison.
    auto c = ops::classify_restoration_recovery(req, res, lifecycle, current, note);
    if (!c) return c.error();
    switch (*c) {
      case R::AwaitingResult: return "AwaitingResult";
      case R::AwaitingMeetingUpdate: return "AwaitingMeetingUpdate";
      case R::AwaitingCommit: return "AwaitingCommit";
    }
    return "?";
  };
  // With no result yet and the meeting still showing the source, the worker's result is awaited,
  // in TranscriptReady and in SummaryFailed alike.
  EXPECT_EQ(classify(request, std::nullopt, L::TranscriptReady, kBase), "AwaitingResult");
  EXPECT_EQ(classify(request, std::nullopt, L::SummaryFailed, kBase), "AwaitingResult");
  // With a result present, a meeting still at the source awaits its update, and a meeting already
  // showing the view only awaits the commit.
  EXPECT_EQ(classify(request, result, L::TranscriptReady, kBase), "AwaitingMeetingUpdate");
  EXPECT_EQ(classify(request, result, L::TranscriptReady, shown), "AwaitingCommit");
  // With a result and a third digest, no step explains the state, so classification fails rather
  // than picking one.
  EXPECT_EQ(classify(request, result, L::TranscriptReady, third),
            "restoration recovery state is ambiguous");
  EXPECT_EQ(classify(request, std::nullopt, L::TranscriptReady, third),
            "restoration request no longer matches meeting state");
  EXPECT_EQ(classify(request, std::nullopt, L::TranscriptReady, "B"),
            "digest must be lowercase SHA-256");
  auto other = result;
  other.operation_id = uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  // A result with another operation id is refused before the meeting state is looked at.
  EXPECT_EQ(classify(request, other, L::TranscriptReady, kBase),
            "restoration request and result disagree");

  // With a prior note the source state is "ready" showing that same note.
  const auto with_note = restoration_request(3, kBase, note_for(kBase));
  // With a prior note, the source state is Ready showing that note; TranscriptReady without a note
  // no longer matches.
  EXPECT_EQ(classify(with_note, std::nullopt, L::Ready, kBase, note_for(kBase)), "AwaitingResult");
  EXPECT_EQ(classify(with_note, std::nullopt, L::TranscriptReady, kBase),
            "restoration request no longer matches meeting state");
}

// Every reader of an operation record refuses an added key, a repeated key and
// another schema; each accepts its own canonical bytes.
TEST(RestorationContracts, EveryReaderRefusesExtraDuplicateAndWrongSchema) {
  using Reader = std::function<bool(std::string_view)>;
  // Wraps each typed reader into one bool-returning signature, so readers of different record
  // types fit one table.
  auto reads = [](auto reader) {
    return Reader([reader](std::string_view b) { return reader(b).has_value(); });
  };
  const auto request = restoration_request();
  const auto view = view_of(kBase, {3});
  ops::NoteGenerationRequest note_request;
  note_request.operation_id = request.operation_id;
  note_request.meeting_id = request.meeting_id;
  note_request.requested_at_epoch_seconds = 1;
  note_request.source_transcript_sha256 = kBase;
  ops::NoteGenerationResult note_result;
  note_result.operation_id = request.operation_id;
  note_result.meeting_id = request.meeting_id;
  note_result.source_transcript_sha256 = kBase;
  // The note-generation result carries a failure code.
  note_result.failure_code = ops::NoteGenerationFailureCode::NoteRejected;
  ops::MeetingOperationCommit commit;
  commit.operation_id = request.operation_id;
  commit.meeting_id = request.meeting_id;
  struct Reader_ {
    const char* name;
    std::string bytes;
    Reader read;
    std::string repeated;  // a key of the record, given again
  };
  const std::vector<Reader_> readers = {
      {"restoration request", *ops::canonical_bytes(request), reads(ops::read_restoration_request),
       "source_turn_index"},
      {"restoration result", *ops::canonical_bytes(result_for(request, view)),
       reads(ops::read_restoration_result), "base_transcript_sha256"},
      {"transcript view", *ops::canonical_bytes(view), reads(ops::read_transcript_view),
       "meeting_id"},
      {"note-generation request", *ops::canonical_bytes(note_request),
       reads(ops::read_note_generation_request), "operation_id"},
      {"note-generation result", *ops::canonical_bytes(note_result),
       reads(ops::read_note_generation_result), "status"},
      {"meeting operation commit", *ops::canonical_bytes(commit),
       reads(ops::read_meeting_operation_commit), "kind"},
  };
  for (const auto& r : readers) {
    EXPECT_TRUE(r.read(r.bytes)) << r.name;
    std::string extra = r.bytes;
    // Inserted before the final newline and brace, so the added member follows the last one.
    extra.insert(extra.size() - 2, ",\n  \"extra\": 1");
    EXPECT_FALSE(r.read(extra)) << r.name << ": extra key";
    // Repeat the key with its own value: only the repetition is wrong.
    const std::size_t at = r.bytes.find("\"" + r.repeated + "\"");
    std::size_t end = r.bytes.find(",\n", at);
    if (end == std::string::npos) end = r.bytes.size() - 2;
    std::string repeated = r.bytes;
    repeated.insert(repeated.size() - 2, ",\n  " + r.bytes.substr(at, end - at));
    EXPECT_FALSE(r.read(repeated)) << r.name << ": repeated key";
    std::string schema = r.bytes;
    // The character after the first slash following "schema" is the first of the version, so,
    // e.g., "transcript-view/1" becomes "transcript-view/9".
    const std::size_t slash = schema.find('/', schema.find("\"schema\""));
    schema[slash + 1] = '9';
    EXPECT_FALSE(r.read(schema)) << r.name << ": wrong schema";
  }
}

}  // namespace
