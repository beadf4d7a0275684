/*
 * Checks the contracts of operation records: the exact canonical bytes of note generation
 * requests, note generation results and meeting operation commits; readers that refuse keys and
 * values the record does not define; and validators whose first failing rule picks the one message
 * returned. The fixture supplies the shared identifiers, the two transcript digests kBase and
 * kOther, note_for, minimal_note_request, meeting_record and message(), and expected strings
 * compare against message(), where "valid" marks success. Because each case expects one message,
 * several tests also fix the order in which rules are checked, so reordering checks in a validator
 * changes these results.
 */
#include "operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "digest.hpp"
#include "operation_fixture.hpp"

using namespace operation_test;
using ops::Check;

namespace {

// Builds a result that passes validate(): accepted status, a note, and no failure code, with the
// note bound to the same kBase transcript as the result. Tests copy it and break one field at a
// time.
ops::NoteGenerationResult accepted_result() {
  ops::NoteGenerationResult r;
  r.operation_id = uuid(kOperationId);
  r.meeting_id = uuid(kMeetingId);
  r.source_transcript_sha256 = kBase;
  r.status = ops::NoteGenerationStatus::Accepted;
  r.note = note_for(kBase);
  return r;
}

// The note that note_for(kBase) serializes to, indented as a value nested one level inside a
// top-level object: members at four spaces and the closing brace at two. The request's prior_note
// and the result's note both embed it verbatim, so a change to note layout changes both golden
// strings.
const std::string kNoteJson =
    "{\n"
    "    \"json\": {\n"
    "      \"relative_path\": \"notes/" + std::string(64, '1') + ".json\",\n"
    "      \"sha256\": \"" + std::string(64, '1') + "\"\n"
    "    },\n"
    "    \"markdown\": {\n"
    "      \"relative_path\": \"notes/" + std::string(64, '2') + ".md\",\n"
    "      \"sha256\": \"" + std::string(64, '2') + "\"\n"
    "    },\n"
    "    \"source_transcript_sha256\": \"" + kBase + "\"\n"
    "  }";

// A request with no optional members writes only its five required keys, and reading those bytes
// gives back absent or empty optional members that compare equal.
TEST(OperationContracts, MinimalRequestHasExactlyFiveKeysAndReadsBackEmpty) {
  // Dereferencing the optional assumes serialization of a minimal request succeeds; a failure
  // would end the test here instead of failing an expectation.
  const std::string bytes = *ops::canonical_bytes(minimal_note_request());
  EXPECT_EQ(bytes,
            "{\n"
            "  \"schema\": \"note-generation-request/2\",\n"
            "  \"operation_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n"
            "  \"requested_at_epoch_seconds\": 1700000000,\n"
            "  \"source_transcript_sha256\": \"" + kBase + "\"\n"
            "}");
  // Streaming read.error().message only runs when the assertion fails, so it names the reader's
  // reason.
  auto read = ops::read_note_generation_request(bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, minimal_note_request());
  EXPECT_TRUE(read->speaker_label_overrides.empty());
  EXPECT_FALSE(read->prior_note || read->pre_meeting_context);
}

// Every optional member is set here, so the golden string fixes both the key order and the string
// escaping rules in one place.
TEST(OperationContracts, GoldenBytesOfAFullRequestWithTheFixedEscapes) {
  ops::NoteGenerationRequest r = minimal_note_request();
  // A null source speaker sorts before "Me" and "Them", so this order is the valid order, and it
  // is written as JSON null rather than omitted.
  r.speaker_label_overrides = {{std::nullopt, "Room"}, {"Them", "Dana"}};
  // The fields are turn, char_start, char_end, source_sha256 and replacement, matching the order
  // of the written keys below.
  r.vocabulary_replacements = {{2, 0, 4, kBase, "Kubernetes"}};
  r.prior_note = note_for(kBase);
  // Every escaping rule at once: quotation mark, backslash, solidus, the short
  // forms, \u00xx in lower case, DEL and non-ASCII written raw.
  r.pre_meeting_context = std::string("q\"b\\s/\x01\b\f\r\t\n\x1f\x7f\xc3\xa9");
  // Optional members follow the five required keys in a fixed order (overrides, vocabulary, prior
  // note, context), and the nested objects indent two more spaces per level.
  EXPECT_EQ(*ops::canonical_bytes(r),
            "{\n"
            "  \"schema\": \"note-generation-request/2\",\n"
            "  \"operation_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n"
            "  \"requested_at_epoch_seconds\": 1700000000,\n"
            "  \"source_transcript_sha256\": \"" + kBase + "\",\n"
            "  \"speaker_label_overrides\": [\n"
            "    {\n"
            "      \"source_speaker\": null,\n"
            "      \"replacement\": \"Room\"\n"
            "    },\n"
            "    {\n"
            "      \"source_speaker\": \"Them\",\n"
            "      \"replacement\": \"Dana\"\n"
            "    }\n"
            "  ],\n"
            "  \"vocabulary_replacements\": [\n"
            "    {\n"
            "      \"turn\": 2,\n"
            "      \"char_start\": 0,\n"
            "      \"char_end\": 4,\n"
            "      \"source_sha256\": \"" + kBase + "\",\n"
            "      \"replacement\": \"Kubernetes\"\n"
            "    }\n"
            "  ],\n"
            "  \"prior_note\": " + kNoteJson + ",\n"
            "  \"pre_meeting_context\": \"q\\\"b\\\\s/\\u0001\\b\\f\\r\\t\\n\\u001f\x7f\xc3\xa9\"\n"
            "}");
  // Reading the canonical bytes must rebuild an equal request, so every escape written above must
  // also be decoded.
  auto read = ops::read_note_generation_request(*ops::canonical_bytes(r));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, r);
}

// Unlike a request, a result and a commit write their optional members as null instead of leaving
// the key out.
TEST(OperationContracts, GoldenBytesOfResultsAndCommit) {
  // The accepted result carries its note and an explicit null failure_code; the rejected one below
  // swaps these.
  EXPECT_EQ(*ops::canonical_bytes(accepted_result()),
            "{\n"
            "  \"schema\": \"note-generation-result/1\",\n"
            "  \"operation_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n"
            "  \"source_transcript_sha256\": \"" + kBase + "\",\n"
            "  \"status\": \"accepted\",\n"
            "  \"note\": " + kNoteJson + ",\n"
            "  \"failure_code\": null\n"
            "}");
  ops::NoteGenerationResult rejected = accepted_result();
  rejected.status = ops::NoteGenerationStatus::Rejected;
  rejected.note.reset();
  // A rejected result must hold a failure code and no note, which the result rules test repeats;
  // the code is written in lower-case hyphenated form.
  rejected.failure_code = ops::NoteGenerationFailureCode::ModelUnavailable;
  EXPECT_EQ(*ops::canonical_bytes(rejected),
            "{\n"
            "  \"schema\": \"note-generation-result/1\",\n"
            "  \"operation_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n"
            "  \"source_transcript_sha256\": \"" + kBase + "\",\n"
            "  \"status\": \"rejected\",\n"
            "  \"note\": null,\n"
            "  \"failure_code\": \"model-unavailable\"\n"
            "}");

  // kind, outcome and lifecycle are left at their defaults, and the golden bytes show those
  // defaults as restore-withheld-turn, transcript-restored and transcript-ready.
  ops::MeetingOperationCommit c;
  c.operation_id = uuid(kOperationId);
  c.meeting_id = uuid(kMeetingId);
  c.request_sha256 = std::string(64, 'a');
  c.result_sha256 = std::string(64, 'c');
  c.committed_meeting_sha256 = std::string(64, 'd');
  c.committed_at_epoch_seconds = 1700000001;
  c.current_transcript_sha256 = kOther;
  EXPECT_EQ(*ops::canonical_bytes(c),
            "{\n"
            "  \"schema\": \"meeting-operation-commit/1\",\n"
            "  \"operation_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b\",\n"
            "  \"kind\": \"restore-withheld-turn\",\n"
            "  \"outcome\": \"transcript-restored\",\n"
            "  \"request_sha256\": \"" + std::string(64, 'a') + "\",\n"
            "  \"result_sha256\": \"" + std::string(64, 'c') + "\",\n"
            "  \"committed_meeting_sha256\": \"" + std::string(64, 'd') + "\",\n"
            "  \"committed_at_epoch_seconds\": 1700000001,\n"
            "  \"lifecycle\": \"transcript-ready\",\n"
            "  \"current_transcript_sha256\": \"" + kOther + "\",\n"
            "  \"current_note\": null\n"
            "}");
  // The commit round-trips through its reader unchanged.
  EXPECT_EQ(*ops::read_meeting_operation_commit(*ops::canonical_bytes(c)), c);
  // digest_pretty hashes exactly the canonical bytes, so any change to the layout above changes
  // every stored commit digest.
  EXPECT_EQ(*ops::digest_pretty(c), session_core::digest::sha256_hex(*ops::canonical_bytes(c)));
}

// Each reader takes only the keys and values its record defines, while some accepted inputs are
// still not canonical and are caught by comparing re-serialized bytes.
TEST(OperationContracts, ReadersRefuseWhatTheRecordDoesNotHave) {
  const std::string request = *ops::canonical_bytes(minimal_note_request());
  // Inserts extra members just before the closing "\n}", so they follow the last member; each
  // insert begins with a comma for that reason.
  auto with = [&](std::string_view members) {
    std::string s = request;
    s.insert(s.size() - 2, std::string(members));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool reads;
  };
  // Empty arrays and explicit nulls for the optional note and context are read, but a duplicate
  // key, an unknown key at any depth, a null in place of an array, or a turn of 4294967296 (one
  // past the 32-bit maximum) is refused.
  const std::vector<Case> requests = {
      {"canonical", request, true},
      {"empty overrides array (read, not canonical)", with(",\n  \"speaker_label_overrides\": []"), true},
      {"explicit null prior note and context", with(",\"prior_note\":null,\"pre_meeting_context\":null"), true},
      {"extra key", with(",\"extra\":1"), false},
      {"duplicate key", with(",\"source_transcript_sha256\":\"x\""), false},
      {"null overrides", with(",\"speaker_label_overrides\":null"), false},
      {"null vocabulary", with(",\"vocabulary_replacements\":null"), false},
      {"override with unknown key", with(",\"speaker_label_overrides\":[{\"replacement\":\"a\",\"x\":1}]"), false},
      {"vocabulary turn beyond 32 bits",
       with(",\"vocabulary_replacements\":[{\"turn\":4294967296,\"char_start\":0,\"char_end\":1,\"source_sha256\":\"a\",\"replacement\":\"b\"}]"),
       false},
      {"other schema", [&] {
         std::string s = request;
         // Nine characters cover exactly "request/2", so only the schema version changes.
         s.replace(s.find("request/2"), 9, "request/3");
         return s;
       }(), false},
      {"transcript view schema", R"({"schema":"transcript-view/1"})", false},
  };
  for (const Case& c : requests) {
    auto r = ops::read_note_generation_request(c.bytes);
    EXPECT_EQ(r.has_value(), c.reads) << c.what;
  }
  // The reader keeps an empty overrides array, but canonical bytes omit empty members, so writing
  // it back gives bytes that differ from the input; a store can detect non-canonical input that
  // way.
  auto empty_array = ops::read_note_generation_request(with(",\n  \"speaker_label_overrides\": []"));
  ASSERT_TRUE(empty_array.has_value());
  EXPECT_NE(*ops::canonical_bytes(*empty_array), with(",\n  \"speaker_label_overrides\": []"));

  // A result without the note key reads with a null note (the store then
  // refuses its bytes as not canonical); an unknown status is refused.
  std::string result = *ops::canonical_bytes(accepted_result());
  ops::NoteGenerationResult rejected = accepted_result();
  rejected.status = ops::NoteGenerationStatus::Rejected;
  rejected.note.reset();
  rejected.failure_code = ops::NoteGenerationFailureCode::NoteRejected;
  std::string rejected_bytes = *ops::canonical_bytes(rejected);
  std::string without_note = rejected_bytes;
  // Sixteen characters are exactly the comma, line feed, two spaces and "\"note\": null", so the
  // result loses only its note key.
  without_note.erase(without_note.find(",\n  \"note\": null"), 16);
  auto read = ops::read_note_generation_result(without_note);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->note.has_value());
  // Re-serializing puts "note": null back, so the read result is accepted but its bytes are not
  // canonical.
  EXPECT_NE(*ops::canonical_bytes(*read), without_note);
  std::string bad_status = rejected_bytes;
  // Ten characters are "\"rejected\"" with its quotes; a status outside the known words makes the
  // read fail.
  bad_status.replace(bad_status.find("\"rejected\""), 10, "\"maybe\"");
  EXPECT_FALSE(ops::read_note_generation_result(bad_status).has_value());

  // A commit missing current_note reads as null; a lifecycle outside the list is refused.
  ops::MeetingOperationCommit c;
  c.operation_id = uuid(kOperationId);
  c.meeting_id = uuid(kMeetingId);
  std::string commit = *ops::canonical_bytes(c);
  std::string no_note = commit;
  // Twenty-four characters are exactly the comma, line feed, two spaces and "\"current_note\":
  // null".
  no_note.erase(no_note.find(",\n  \"current_note\": null"), 24);
  EXPECT_TRUE(ops::read_meeting_operation_commit(no_note).has_value());
  std::string bad_lifecycle = commit;
  // Sixteen characters are "transcript-ready"; "transcribed" is not a lifecycle the reader knows,
  // so the read fails.
  bad_lifecycle.replace(bad_lifecycle.find("transcript-ready"), 16, "transcribed");
  EXPECT_FALSE(ops::read_meeting_operation_commit(bad_lifecycle).has_value());
}

// Overrides name at most three source groups: null, "Me" and "Them", in that strict order.
TEST(OperationContracts, SpeakerLabelOverrides) {
  using O = ops::SpeakerLabelOverride;
  const std::string too_many = "speaker label overlay has too many source groups";
  const std::string unknown = "speaker label overlay names an unknown source group";
  const std::string order = "speaker label overlay source groups are not unique and ordered";
  const std::string bad = "speaker label overlay replacement is invalid";
  std::string three_byte_27;
  // 27 three-byte characters make 81 bytes; dropping one below makes 78, so the limit at 80 counts
  // bytes, not characters, as the ASCII cases at 80 and 81 show.
  for (int i = 0; i < 27; ++i) three_byte_27 += "\xe2\x82\xac";  // U+20AC, 3 bytes each
  struct Case {
    const char* what;
    std::vector<O> overrides;
    std::string expected;
  };
  // The count is checked before names, order or replacements: four entries fail as too many even
  // though their first name is unknown and one replacement is empty. Names are case-sensitive, and
  // a replacement must be non-empty, at most 80 bytes, without leading or trailing space including
  // U+00A0, and without DEL or C1 controls such as U+0085.
  const std::vector<Case> cases = {
      {"empty", {}, "valid"},
      {"null, Me, Them", {{std::nullopt, "a"}, {"Me", "b"}, {"Them", "c"}}, "valid"},
      {"Me alone", {{"Me", "a"}}, "valid"},
      {"Them alone", {{"Them", "a"}}, "valid"},
      {"Me then null", {{"Me", "a"}, {std::nullopt, "b"}}, order},
      {"Me then Me", {{"Me", "a"}, {"Me", "b"}}, order},
      {"four, checked first", {{"x", ""}, {"Me", "b"}, {"Them", "c"}, {"Them", "d"}}, too_many},
      {"lower-case me", {{"me", "a"}}, unknown},
      {"80 bytes", {{"Me", std::string(80, 'a')}}, "valid"},
      {"81 bytes", {{"Me", std::string(81, 'a')}}, bad},
      {"27 three-byte characters", {{"Me", three_byte_27}}, bad},
      {"26 three-byte characters", {{"Me", three_byte_27.substr(3)}}, "valid"},
      {"leading space", {{"Me", " a"}}, bad},
      {"trailing no-break space", {{"Me", "a\xc2\xa0"}}, bad},
      {"inner space", {{"Me", "a b"}}, "valid"},
      {"control character", {{"Me", "a\x7f" "b"}}, bad},
      {"C1 control character", {{"Me", "a\xc2\x85" "b"}}, bad},
      {"empty replacement", {{"Me", ""}}, bad},
  };
  // Each case validates the overrides list directly, apart from any request.
  for (const Case& c : cases) {
    EXPECT_EQ(message(ops::validate_speaker_label_overrides(c.overrides)), c.expected) << c.what;
  }
}

// Each case breaks one rule of a fresh minimal request, and the order of the list follows the
// order in which validate() checks rules.
TEST(OperationContracts, NoteGenerationRequestRulesInOrder) {
  using Change = std::function<void(ops::NoteGenerationRequest&)>;
  struct Case {
    const char* what;
    Change change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"minimal", [](auto&) {}, "valid"},
      {"time before digest",
       [](auto& r) {
         // Both the time and the digest are wrong here, and the time message is expected, so the
         // request time is checked before the digest.
         r.requested_at_epoch_seconds = 0;
         r.source_transcript_sha256 = "x";
       },
       "request time must be positive"},
      {"upper-case digest", [](auto& r) { r.source_transcript_sha256 = std::string(64, 'B'); },
       "digest must be lowercase SHA-256"},
      {"overrides", [](auto& r) { r.speaker_label_overrides = {{"me", "a"}}; },
       "speaker label overlay names an unknown source group"},
      {"vocabulary equal starts",
       [](auto& r) { r.vocabulary_replacements = {{1, 2, 4, kBase, "a"}, {1, 2, 5, kBase, "b"}}; },
       "vocabulary replacement overlay is invalid"},
      {"vocabulary touching ranges",
       [](auto& r) { r.vocabulary_replacements = {{1, 2, 4, kBase, "a"}, {1, 4, 5, kBase, "b"}}; },
       "valid"},
      {"context 16384 bytes with tab and line feed",
       [](auto& r) { r.pre_meeting_context = "\t\n" + std::string(16382, 'c'); }, "valid"},
      {"context 16385 bytes", [](auto& r) { r.pre_meeting_context = std::string(16385, 'c'); },
       "pre-meeting context is invalid"},
      {"context empty", [](auto& r) { r.pre_meeting_context = ""; }, "pre-meeting context is invalid"},
      {"context carriage return", [](auto& r) { r.pre_meeting_context = "a\rb"; },
       "pre-meeting context is invalid"},
      {"request/2 with prior note", [](auto& r) { r.prior_note = note_for(kBase); }, "valid"},
      {"request/1 with sound prior note",
       [](auto& r) {
         // Schema version 1 cannot carry a prior note even when the note itself is sound; without
         // one, version 1 is valid.
         r.schema = ops::NoteGenerationRequestSchema::V1;
         r.prior_note = note_for(kBase);
       },
       "request/1 cannot replace a prior note"},
      {"request/1 without prior note",
       [](auto& r) { r.schema = ops::NoteGenerationRequestSchema::V1; }, "valid"},
      {"prior note with bad path",
       [](auto& r) {
         r.prior_note = note_for(kBase);
         // This path differs from the notes/<digest>.md form note_for produces, so the note
         // revision itself fails before its transcript binding is compared.
         r.prior_note->markdown.relative_path = "notes/x.md";
       },
       "note revision is invalid"},
      {"prior note of another transcript", [](auto& r) { r.prior_note = note_for(kOther); },
       "prior note binds another transcript"},
  };
  // Each case starts from a fresh copy, so no change leaks into the next case.
  for (const Case& c : cases) {
    ops::NoteGenerationRequest r = minimal_note_request();
    c.change(r);
    EXPECT_EQ(message(r.validate()), c.expected) << c.what;
  }
}

// Status, note and failure code must agree: accepted needs a note and no code, rejected needs a
// code and no note.
TEST(OperationContracts, NoteGenerationResultRules) {
  const std::string disagree = "note result status, note, and failure code disagree";
  using Change = std::function<void(ops::NoteGenerationResult&)>;
  // Turns a copy of the accepted result into a valid rejection; the disagreement cases below then
  // break it again.
  auto rejected = [](ops::NoteGenerationResult& r) {
    r.status = ops::NoteGenerationStatus::Rejected;
    r.note.reset();
    r.failure_code = ops::NoteGenerationFailureCode::OperationInterrupted;
  };
  const std::vector<std::tuple<const char*, Change, std::string>> cases = {
      {"accepted", [](auto&) {}, "valid"},
      {"rejected", rejected, "valid"},
      {"rejected with a note", [&](auto& r) { rejected(r); r.note = note_for(kBase); }, disagree},
      {"rejected without code", [&](auto& r) { rejected(r); r.failure_code.reset(); }, disagree},
      {"accepted with code",
       [](auto& r) { r.failure_code = ops::NoteGenerationFailureCode::NoteRejected; }, disagree},
      {"accepted note of another transcript", [](auto& r) { r.note = note_for(kOther); },
       "accepted note binds another transcript"},
      {"upper-case digest", [](auto& r) { r.source_transcript_sha256 = std::string(64, 'B'); },
       "digest must be lowercase SHA-256"},
  };
  // The cases are tuples here, unpacked by structured binding in the same shape as the Case
  // structs elsewhere.
  for (const auto& [what, change, expected] : cases) {
    ops::NoteGenerationResult r = accepted_result();
    change(r);
    EXPECT_EQ(message(r.validate()), expected) << what;
  }
  // The retry arguments hold the same digest rule: 64 upper-case hex digits are refused and kBase
  // is accepted.
  EXPECT_EQ(message(ops::TranscriptRetryUiArgs{uuid(kMeetingId), std::string(64, 'A')}.validate()),
            "digest must be lowercase SHA-256");
  EXPECT_EQ(message(ops::TranscriptRetryUiArgs{uuid(kMeetingId), kBase}.validate()), "valid");
}

// Builds a commit whose digests and time are well formed and whose transcript is kBase, so
// validate() is left to judge only kind, outcome, lifecycle and whether a note bound to kBase is
// present.
ops::MeetingOperationCommit commit_row(ops::ProductOperationKind kind,
                                       ops::ProductOperationOutcome outcome,
                                       meeting::MeetingLifecycle lifecycle, bool note) {
  ops::MeetingOperationCommit c;
  c.operation_id = uuid(kOperationId);
  c.meeting_id = uuid(kMeetingId);
  c.kind = kind;
  c.outcome = outcome;
  c.request_sha256 = std::string(64, 'a');
  c.result_sha256 = std::string(64, 'c');
  c.committed_meeting_sha256 = std::string(64, 'd');
  c.committed_at_epoch_seconds = 5;
  c.lifecycle = lifecycle;
  c.current_transcript_sha256 = kBase;
  if (note) c.current_note = note_for(kBase);
  return c;
}

// Only four combinations of kind, outcome, lifecycle and note presence are valid; flipping note
// presence on any of them makes it disagree.
TEST(MeetingOperationCommit, ValidityTable) {
  using K = ops::ProductOperationKind;
  using O = ops::ProductOperationOutcome;
  using L = meeting::MeetingLifecycle;
  const std::string disagree = "commit outcome, lifecycle, and note pointer disagree";
  struct Row {
    K kind;
    O outcome;
    L lifecycle;
    bool note;
  };
  const std::vector<Row> valid = {
      {K::RestoreWithheldTurn, O::TranscriptRestored, L::TranscriptReady, false},
      {K::GenerateNote, O::NoteAccepted, L::Ready, true},
      {K::GenerateNote, O::NoteRejected, L::Ready, true},
      {K::GenerateNote, O::NoteRejected, L::SummaryFailed, false},
  };
  for (const Row& r : valid) {
    EXPECT_EQ(message(commit_row(r.kind, r.outcome, r.lifecycle, r.note).validate()), "valid");
    EXPECT_EQ(message(commit_row(r.kind, r.outcome, r.lifecycle, !r.note).validate()), disagree);
  }
  // No outcome, lifecycle or note presence, 18 combinations in all, is valid with the
  // TranscriptRetry kind.
  for (O outcome : {O::TranscriptRestored, O::NoteAccepted, O::NoteRejected}) {
    for (L lifecycle : {L::TranscriptReady, L::Ready, L::SummaryFailed}) {
      for (bool note : {false, true}) {
        EXPECT_EQ(message(commit_row(K::TranscriptRetry, outcome, lifecycle, note).validate()),
                  disagree);
      }
    }
  }
  EXPECT_EQ(message(commit_row(K::GenerateNote, O::NoteAccepted, L::SummaryFailed, true).validate()),
            disagree);
  EXPECT_EQ(message(commit_row(K::RestoreWithheldTurn, O::TranscriptRestored, L::Ready, false).validate()),
            disagree);
  EXPECT_EQ(message(commit_row(K::RestoreWithheldTurn, O::NoteRejected, L::TranscriptReady, false)
                        .validate()),
            disagree);

  // This combination is invalid, yet the time message is expected, so time is checked before the
  // combination.
  auto c = commit_row(K::RestoreWithheldTurn, O::TranscriptRestored, L::Ready, false);
  c.committed_at_epoch_seconds = 0;
  EXPECT_EQ(message(c.validate()), "commit time must be positive");
  // Time is still zero here and the digest message wins, so digests are checked before time, the
  // reverse of the request rules.
  c.result_sha256 = std::string(63, 'c');
  EXPECT_EQ(message(c.validate()), "digest must be lowercase SHA-256");
  // An accepted note with a summary-failed lifecycle disagrees, yet the binding message is
  // expected, so the note's transcript is checked before the combination.
  auto other_note = commit_row(K::GenerateNote, O::NoteAccepted, L::SummaryFailed, false);
  other_note.current_note = note_for(kOther);
  EXPECT_EQ(message(other_note.validate()), "committed note binds another transcript");
}

// The commit must carry the SHA-256 of exactly the meeting bytes given, and those bytes must parse
// to a valid record that has a transcript.
TEST(MeetingOperationCommit, BindsTheExactMeetingBytes) {
  using K = ops::ProductOperationKind;
  using O = ops::ProductOperationOutcome;
  using L = meeting::MeetingLifecycle;
  const meeting::MeetingRecord record = meeting_record(L::TranscriptReady, kBase);
  const std::string bytes = *meeting::canonical_text(record);
  auto commit = commit_row(K::RestoreWithheldTurn, O::TranscriptRestored, L::TranscriptReady, false);
  commit.committed_meeting_sha256 = ops::digest_bytes(bytes);
  const std::string disagree = "commit receipt disagrees with exact meeting bytes";
  EXPECT_EQ(message(ops::validate_commit_meeting(commit, record, bytes)), "valid");
  // One trailing line feed changes the digest, so the bytes are compared exactly.
  EXPECT_EQ(message(ops::validate_commit_meeting(commit, record, bytes + "\n")), disagree);

  auto off_by_one = commit;
  // Changing only the last hex digit keeps the digest well formed, so only the digest comparison
  // can fail.
  off_by_one.committed_meeting_sha256.back() = off_by_one.committed_meeting_sha256.back() == '0' ? '1' : '0';
  EXPECT_EQ(message(ops::validate_commit_meeting(off_by_one, record, bytes)), disagree);

  // The deleting record passes its own validation and its digest matches, yet the commit is
  // refused with the same disagreement message.
  meeting::MeetingRecord deleting = record;
  deleting.retention.state = meeting::AudioState::Deleting;
  deleting.pending_storage_operation = meeting::PendingStorageOperation::AudioDeletion;
  ASSERT_TRUE(deleting.validate(kMeetingId).has_value());
  const std::string deleting_bytes = *meeting::canonical_text(deleting);
  auto deleting_commit = commit;
  deleting_commit.committed_meeting_sha256 = ops::digest_bytes(deleting_bytes);
  EXPECT_EQ(message(ops::validate_commit_meeting(deleting_commit, deleting, deleting_bytes)),
            disagree);

  // The commit digest does not match these bytes, but the missing-transcript message is expected,
  // so the transcript check comes before the digest comparison.
  meeting::MeetingRecord captured = meeting_record(L::Captured, "");
  const std::string captured_bytes = *meeting::canonical_text(captured);
  EXPECT_EQ(message(ops::validate_commit_meeting(commit, captured, captured_bytes)),
            "committed meeting lacks a transcript");

  // The bytes still describe the original record while the record's id changed; the expected
  // message is about the record, not the bytes.
  meeting::MeetingRecord other_name = record;
  other_name.meeting_id = "another-meeting";
  EXPECT_EQ(message(ops::validate_commit_meeting(commit, other_name, bytes)),
            "committed meeting is invalid");
  // "{}" does not read as a meeting, so the bytes fail before their digest is compared.
  EXPECT_EQ(message(ops::validate_commit_meeting(commit, record, "{}")),
            "committed meeting bytes are invalid");
  // The commit's own rules come first.
  auto late = commit;
  late.committed_at_epoch_seconds = 0;
  EXPECT_EQ(message(ops::validate_commit_meeting(late, record, "{}")),
            "commit time must be positive");
}

// The digest map must have exactly the listed names as keys: an extra key or a renamed key is
// refused, and two names may share one digest.
TEST(MeetingOperationCommit, ExactWorkerDigests) {
  const std::array<std::string_view, 3> names = {"base-transcript", "parent-transcript",
                                                  "transcript"};
  std::map<std::string, std::string> digests = {
      {"base-transcript", kBase}, {"parent-transcript", kBase}, {"transcript", kOther}};
  EXPECT_EQ(message(ops::validate_exact_digests(digests, names)), "valid");
  auto fourth = digests;
  fourth["extra"] = kBase;
  EXPECT_EQ(message(ops::validate_exact_digests(fourth, names)),
            "worker digest result has the wrong keys");
  auto renamed = digests;
  renamed.erase("transcript");
  renamed["view"] = kBase;
  EXPECT_EQ(message(ops::validate_exact_digests(renamed, names)),
            "worker digest result has the wrong keys");
  auto upper = digests;
  upper["transcript"] = std::string(64, 'E');
  // With the right keys, each value must still be a lowercase SHA-256.
  EXPECT_EQ(message(ops::validate_exact_digests(upper, names)), "digest must be lowercase SHA-256");
}

// Vocabulary replacements must be sorted by turn and then start, with non-empty ranges that never
// overlap within a turn.
TEST(VocabularyRanges, OrderingAndShape) {
  using V = session_core::local_vocabulary::VocabularyRangeReplacement;
  using session_core::local_vocabulary::vocabulary_range_replacements_are_valid;
  EXPECT_TRUE(vocabulary_range_replacements_are_valid({}));
  // Turns 1 then 2 are in order, so each may start at 0.
  EXPECT_TRUE(vocabulary_range_replacements_are_valid({{1, 0, 2, kBase, "a"}, {0 + 2, 0, 1, kBase, "b"}}));
  // Turn 2 before turn 1 is out of order even though the ranges differ.
  EXPECT_FALSE(vocabulary_range_replacements_are_valid({{2, 0, 2, kBase, "a"}, {1, 5, 6, kBase, "b"}}));
  // [0,3) and [2,6) share positions 2, so they overlap.
  EXPECT_FALSE(vocabulary_range_replacements_are_valid({{1, 0, 3, kBase, "a"}, {1, 2, 6, kBase, "b"}}));
  // Ranges of one turn may touch: [3,5) then [5,9); [3,8) then [5,9) overlap.
  EXPECT_TRUE(vocabulary_range_replacements_are_valid({{1, 3, 5, kBase, "a"}, {1, 5, 9, kBase, "b"}}));
  EXPECT_FALSE(vocabulary_range_replacements_are_valid({{1, 3, 8, kBase, "a"}, {1, 5, 9, kBase, "b"}}));
  // Equal starts in one turn are refused, as in the request rules.
  EXPECT_FALSE(vocabulary_range_replacements_are_valid({{1, 3, 5, kBase, "a"}, {1, 3, 9, kBase, "b"}}));
  // A range whose start equals its end is empty and refused.
  EXPECT_FALSE(vocabulary_range_replacements_are_valid({{1, 2, 2, kBase, "a"}}));
  // The source digest must be a lowercase SHA-256, as elsewhere.
  EXPECT_FALSE(vocabulary_range_replacements_are_valid({{1, 0, 2, std::string(64, 'B'), "a"}}));
  // A replacement may hold 512 bytes but not 513, and a tab is refused.
  EXPECT_TRUE(vocabulary_range_replacements_are_valid({{1, 0, 2, kBase, std::string(512, 'r')}}));
  EXPECT_FALSE(vocabulary_range_replacements_are_valid({{1, 0, 2, kBase, std::string(513, 'r')}}));
  EXPECT_FALSE(vocabulary_range_replacements_are_valid({{1, 0, 2, kBase, "a\tb"}}));
  std::vector<V> many;
  // Sixty-five entries in distinct turns fail only on count; removing one leaves 64, which pass.
  for (std::uint32_t i = 0; i < 65; ++i) many.push_back({i, 0, 1, kBase, "x"});
  EXPECT_FALSE(vocabulary_range_replacements_are_valid(many));
  many.pop_back();
  EXPECT_TRUE(vocabulary_range_replacements_are_valid(many));
}

}  // namespace
