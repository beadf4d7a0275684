/*
 * Tests the receipt layer of the transcription queue without touching storage. Each receipt type
 * (request, claim, claim release, result, terminal, commit) is rendered by canonical to exact
 * pretty-printed JSON bytes, and the matching read_* function reads those bytes back to an equal
 * record. The readers go by value and not by bytes: they accept any key order, compact layout,
 * upper-case UUIDs and an absent producer key. They refuse added, repeated, missing or mistyped
 * keys, other schema versions and trailing values. Producer, request and transcript-reference
 * validation and the display text of every error kind are then checked case by case.
 */
#include "transcription_queue_receipts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tq = session_core::transcription_queue;
using tq::TranscriptionQueueErrorKind;

namespace {

// Three 64-character strings, each one hex letter repeated. They have the shape a sha256 field
// needs, so they serve wherever a digest is required. kDigestA also stands in the transcript and
// helper positions.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');
// Fixed textual UUIDs, so that the records built here and the expected bytes spell the same
// identifiers.
constexpr std::string_view kRequestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kClaimId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Dereferences the parse result without checking it. It is meant only for the well-formed
// constants above; a text that fails to parse would make the dereference undefined.
tq::Uuid id(std::string_view text) { return *tq::parse_uuid(text); }

// Every field of the request is set, so tests can copy this one and change a single member to
// isolate the effect of that member.
tq::TranscriptionRequest sample_request() {
  tq::TranscriptionRequest r;
  r.request_id = id(kRequestId);
  r.meeting_id = "meeting-1";
  r.capture_session_sha256 = kDigestA;
  r.microphone_audio_sha256 = kDigestB;
  r.system_audio_sha256 = kDigestC;
  r.model_identity = "ggml-base.en";
  r.producer = tq::TranscriptionProducer{tq::TranscriptionProducer::Whisper{"ggml-base.en"}};
  r.worker_runtime_identity = "runtime-1";
  r.enqueued_at_epoch_seconds = 1700000000;
  return r;
}

// The canonical bytes of sample_request() with the given producer members.
std::string sample_request_bytes(const std::string& producer_members) {
  // The canonical layout uses a two-space indent, one member per line and keys in a fixed order,
  // with the schema first. It ends at the closing brace with no newline. Only the producer block
  // varies, so both producer variants share the rest.
  return "{\n"
         "  \"schema\": \"transcription-request/1\",\n"
         "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
         "  \"meeting_id\": \"meeting-1\",\n"
         "  \"capture_session_sha256\": \"" + kDigestA + "\",\n"
         "  \"microphone_audio_sha256\": \"" + kDigestB + "\",\n"
         "  \"system_audio_sha256\": \"" + kDigestC + "\",\n"
         "  \"model_identity\": \"ggml-base.en\",\n"
         "  \"producer\": {\n" + producer_members +
         "  },\n"
         "  \"worker_runtime_identity\": \"runtime-1\",\n"
         "  \"enqueued_at_epoch_seconds\": 1700000000\n"
         "}";
}

// Pins the exact bytes of every receipt type. Any change to key order, spacing or escaping breaks
// files that readers elsewhere compare byte for byte.
TEST(QueueReceipts, CanonicalBytesOfEveryReceipt) {
  EXPECT_EQ(*tq::canonical(sample_request()),
            sample_request_bytes("    \"engine\": \"whisper\",\n"
                                 "    \"model_identity\": \"ggml-base.en\"\n"));

  tq::TranscriptionRequest apple = sample_request();
  // The os_version string holds a double quote and a tab. The expected text below therefore shows
  // them escaped as \" and \t inside the JSON string.
  apple.producer = tq::TranscriptionProducer{
      tq::TranscriptionProducer::AppleNative{"en-US", kDigestA, "os-managed", "Debian \"12\"\t"}};
  EXPECT_EQ(*tq::canonical(apple),
            sample_request_bytes("    \"engine\": \"apple-native\",\n"
                                 "    \"locale\": \"en-US\",\n"
                                 "    \"helper_sha256\": \"" + kDigestA + "\",\n"
                                 "    \"asset_identity\": \"os-managed\",\n"
                                 "    \"os_version\": \"Debian \\\"12\\\"\\t\"\n"));

  // The leading {} value-initialises the first member. The values after it appear in the same
  // order as the keys that follow the schema line in the expected bytes.
  tq::TranscriptionClaim claim{{}, id(kRequestId), id(kClaimId), "runtime-1", 5};
  EXPECT_EQ(*tq::canonical(claim),
            "{\n"
            "  \"schema\": \"transcription-claim/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"claim_id\": \"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\n"
            "  \"worker_runtime_identity\": \"runtime-1\",\n"
            "  \"claimed_at_epoch_seconds\": 5\n"
            "}");

  tq::TranscriptionClaimRelease release{{}, id(kRequestId), id(kClaimId), 6};
  EXPECT_EQ(*tq::canonical(release),
            "{\n"
            "  \"schema\": \"transcription-claim-release/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"claim_id\": \"7c9e6679-7425-40de-944b-e07fc1f90ae7\",\n"
            "  \"released_at_epoch_seconds\": 6\n"
            "}");

  // The transcript reference is written as a nested object of relative_path and sha256. Its path
  // follows the transcript/<name>.json form that verify_transcript_ref accepts.
  tq::TranscriptionResult result{
      {}, id(kRequestId), "meeting-1", {"transcript/" + kDigestA + ".json", kDigestA}, kDigestA, 7};
  EXPECT_EQ(*tq::canonical(result),
            "{\n"
            "  \"schema\": \"transcription-result/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"meeting-1\",\n"
            "  \"transcript\": {\n"
            "    \"relative_path\": \"transcript/" + kDigestA + ".json\",\n"
            "    \"sha256\": \"" + kDigestA + "\"\n"
            "  },\n"
            "  \"result_sha256\": \"" + kDigestA + "\",\n"
            "  \"produced_at_epoch_seconds\": 7\n"
            "}");

  // The terminal kind is written in lower case ("quarantined"). The strict reader later refuses
  // the capitalised "Failed", so the spelling is part of the format.
  tq::TranscriptionTerminal terminal{{}, id(kRequestId), tq::TranscriptionTerminalKind::Quarantined, 8};
  EXPECT_EQ(*tq::canonical(terminal),
            "{\n"
            "  \"schema\": \"transcription-terminal/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"kind\": \"quarantined\",\n"
            "  \"at_epoch_seconds\": 8\n"
            "}");

  tq::TranscriptionCommit commit{{}, id(kRequestId), "meeting-1", kDigestA, kDigestB, 9};
  EXPECT_EQ(*tq::canonical(commit),
            "{\n"
            "  \"schema\": \"transcription-commit/1\",\n"
            "  \"request_id\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
            "  \"meeting_id\": \"meeting-1\",\n"
            "  \"result_sha256\": \"" + kDigestA + "\",\n"
            "  \"committed_meeting_sha256\": \"" + kDigestB + "\",\n"
            "  \"committed_at_epoch_seconds\": 9\n"
            "}");
}

// Each record type goes through canonical and then its reader, and the result must compare equal
// to the original record.
TEST(QueueReceipts, EveryReceiptReadsBackEqual) {
  const tq::TranscriptionRequest request = sample_request();
  EXPECT_EQ(*tq::read_request(*tq::canonical(request)), request);
  tq::TranscriptionRequest no_producer = request;
  // With the producer reset, canonical still writes the key as "producer": null instead of
  // dropping it. Reading those bytes gives back an empty optional, so both forms compare equal.
  no_producer.producer.reset();
  const std::string null_bytes = *tq::canonical(no_producer);
  EXPECT_NE(null_bytes.find("\"producer\": null"), std::string::npos);
  EXPECT_EQ(*tq::read_request(null_bytes), no_producer);

  tq::TranscriptionClaim claim{{}, id(kRequestId), id(kClaimId), "w", 1};
  EXPECT_EQ(*tq::read_claim(*tq::canonical(claim)), claim);
  tq::TranscriptionClaimRelease release{{}, id(kRequestId), id(kClaimId), 2};
  EXPECT_EQ(*tq::read_claim_release(*tq::canonical(release)), release);
  tq::TranscriptionResult result{
      {}, id(kRequestId), "m", {"transcript/" + kDigestA + ".json", kDigestA}, kDigestA, 3};
  EXPECT_EQ(*tq::read_result(*tq::canonical(result)), result);
  tq::TranscriptionTerminal terminal{{}, id(kRequestId), tq::TranscriptionTerminalKind::Failed, 4};
  EXPECT_EQ(*tq::read_terminal(*tq::canonical(terminal)), terminal);
  tq::TranscriptionCommit commit{{}, id(kRequestId), "m", kDigestA, kDigestB, 5};
  EXPECT_EQ(*tq::read_commit(*tq::canonical(commit)), commit);
}

// Bytes that differ from canonical but name the same values must read as the same record.
// Canonical form is what gets written, not what reading demands.
TEST(QueueReceipts, ReadingIsByValueNotByBytes) {
  const std::string rid(kRequestId);
  // Keys in another order, compact, upper-case UUID, producer "engine" last and
  // the producer key missing altogether: all read as the records they name.
  auto claim = tq::read_claim(
      R"({"claimed_at_epoch_seconds":1,"worker_runtime_identity":"w","claim_id":")" +
      std::string(kClaimId) + R"(","request_id":"0F8FAD5B-D9CB-469F-A165-70867728950E","schema":"transcription-claim/1"})");
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
  EXPECT_EQ(claim->request_id, id(kRequestId));

  // The digests in this tail are single letters, yet read_request accepts them. Reading checks
  // structure and types only; the digest shape is validate_request's concern.
  const std::string request_tail = R"(,"meeting_id":"m","capture_session_sha256":"a","microphone_audio_sha256":"b","system_audio_sha256":"c","model_identity":"x","worker_runtime_identity":"w","enqueued_at_epoch_seconds":1})";
  auto without_producer = tq::read_request(
      R"({"schema":"transcription-request/1","request_id":")" + rid + "\"" + request_tail);
  ASSERT_TRUE(without_producer.has_value()) << without_producer.error().message;
  EXPECT_FALSE(without_producer->producer.has_value());
  // The producer object lists "engine" after its other key. The reader still picks the Whisper
  // variant, so it does not rely on the engine coming first.
  auto engine_last = tq::read_request(
      R"({"schema":"transcription-request/1","producer":{"model_identity":"x","engine":"whisper"},"request_id":")" +
      rid + "\"" + request_tail);
  ASSERT_TRUE(engine_last.has_value()) << engine_last.error().message;
  EXPECT_EQ(engine_last->producer,
            tq::TranscriptionProducer{tq::TranscriptionProducer::Whisper{"x"}});
}

// Each malformed case differs from one good claim in a single respect, so each refusal pins down
// one rule of the strict reader.
TEST(QueueReceipts, StrictReadersRefuseMalformedBytes) {
  const std::string rid(kRequestId);
  const std::string cid(kClaimId);
  // Builds a claim with a fixed schema, request id and claim id, then appends the given tail of
  // members before the closing brace.
  auto claim_with = [&](std::string_view body) {
    return std::string("{\"schema\":\"transcription-claim/1\",\"request_id\":\"") + rid +
           "\",\"claim_id\":\"" + cid + "\"" + std::string(body) + "}";
  };
  const std::string good_tail = R"(,"worker_runtime_identity":"w","claimed_at_epoch_seconds":1)";
  // Guards the table below: if the good tail itself failed to read, every expected refusal would
  // pass without proving anything.
  ASSERT_TRUE(tq::read_claim(claim_with(good_tail)).has_value());

  struct Case {
    const char* what;
    std::string bytes;
  };
  // The 64-bit case uses 18446744073709551616, which is 2^64, one past the largest uint64 value. A
  // reader that wrapped around would produce 0 instead of refusing.
  const std::vector<Case> claims = {
      {"added key", claim_with(good_tail + R"(,"extra":1)")},
      {"key given twice", claim_with(good_tail + R"(,"claimed_at_epoch_seconds":1)")},
      {"missing key", claim_with(R"(,"worker_runtime_identity":"w")")},
      {"wrong type", claim_with(R"(,"worker_runtime_identity":7,"claimed_at_epoch_seconds":1)")},
      {"negative number", claim_with(R"(,"worker_runtime_identity":"w","claimed_at_epoch_seconds":-1)")},
      {"fractional number", claim_with(R"(,"worker_runtime_identity":"w","claimed_at_epoch_seconds":1.5)")},
      {"number beyond 64 bits",
       claim_with(R"(,"worker_runtime_identity":"w","claimed_at_epoch_seconds":18446744073709551616)")},
      {"another schema version",
       R"({"schema":"transcription-claim/2","request_id":")" + rid + R"(","claim_id":")" + cid +
           "\"" + good_tail + "}"},
      {"bad UUID", R"({"schema":"transcription-claim/1","request_id":"not-a-uuid","claim_id":")" +
                       cid + "\"" + good_tail + "}"},
      {"trailing value", claim_with(good_tail) + " {}"},
      {"not an object", "[]"},
  };
  for (const Case& c : claims) {
    EXPECT_FALSE(tq::read_claim(c.bytes).has_value()) << c.what;
  }

  // Only the capitalisation of the kind differs from a valid terminal, so kind matching is
  // case-sensitive.
  const std::string terminal_bad =
      R"({"schema":"transcription-terminal/1","request_id":")" + rid +
      R"(","kind":"Failed","at_epoch_seconds":1})";
  EXPECT_FALSE(tq::read_terminal(terminal_bad).has_value()) << "terminal kind";

  // The producer is placed last so that each case only appends a producer value and the closing
  // brace.
  const std::string request_head = R"({"schema":"transcription-request/1","request_id":")" + rid +
                                   R"(","meeting_id":"m","capture_session_sha256":"a","microphone_audio_sha256":"b","system_audio_sha256":"c","model_identity":"x","worker_runtime_identity":"w","enqueued_at_epoch_seconds":1,"producer":)";
  // A null producer must read, so that each refusal below is due to the producer value alone.
  ASSERT_TRUE(tq::read_request(request_head + "null}").has_value());
  // Refused in turn: an unknown engine, a whisper object with an added key, whisper without its
  // model, no engine, a bare string, and apple-native without os_version.
  for (const char* producer :
       {R"({"engine":"vosk","model_identity":"x"})", R"({"engine":"whisper","model_identity":"x","locale":"en"})",
        R"({"engine":"whisper"})", R"({"model_identity":"x"})", R"("whisper")",
        R"({"engine":"apple-native","locale":"en","helper_sha256":"a","asset_identity":"os-managed"})"}) {
    EXPECT_FALSE(tq::read_request(request_head + producer + "}").has_value()) << producer;
  }
}

// Boundary table for producer validation. Whisper model text must be 1 to 256 bytes, and the
// accepted sample shows that '-', '.', '_' and '@' are allowed while '/' and space are not. For
// AppleNative, os_version must be 1 to 1024 bytes and locale 1 to 64, the helper digest needs 64
// hex characters (upper case passes), and "OS-MANAGED" is refused.
TEST(QueueReceipts, ProducerValidation) {
  using P = tq::TranscriptionProducer;
  auto whisper = [](std::string m) { return P{P::Whisper{std::move(m)}}; };
  auto apple = [](std::string locale, std::string helper, std::string asset, std::string os) {
    return P{P::AppleNative{std::move(locale), std::move(helper), std::move(asset), std::move(os)}};
  };
  const std::string hex(64, 'F');
  struct Case {
    const char* what;
    P producer;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"whisper 256 bytes", whisper(std::string(256, 'a')), true},
      {"whisper alphabet", whisper("ggml-base.en_v1@2"), true},
      {"whisper 257 bytes", whisper(std::string(257, 'a')), false},
      {"whisper empty", whisper(""), false},
      {"whisper slash", whisper("a/b"), false},
      {"whisper space", whisper("a b"), false},
      {"apple ok", apple("en-US", hex, "os-managed", "x"), true},
      {"apple os 1024", apple("en-US", hex, "os-managed", std::string(1024, 'x')), true},
      {"apple os 1025", apple("en-US", hex, "os-managed", std::string(1025, 'x')), false},
      {"apple os empty", apple("en-US", hex, "os-managed", ""), false},
      {"apple asset case", apple("en-US", hex, "OS-MANAGED", "x"), false},
      {"apple helper 63", apple("en-US", hex.substr(1), "os-managed", "x"), false},
      {"apple helper not hex", apple("en-US", std::string(64, 'g'), "os-managed", "x"), false},
      {"apple locale 64", apple(std::string(64, 'e'), hex, "os-managed", "x"), true},
      {"apple locale 65", apple(std::string(65, 'e'), hex, "os-managed", "x"), false},
      {"apple locale empty", apple("", hex, "os-managed", "x"), false},
  };
  // validates() returns a plain bool, so each case compares against its valid flag and labels any
  // failure with its description.
  for (const Case& c : cases) EXPECT_EQ(c.producer.validates(), c.valid) << c.what;

  // eq compares both the variant and its contents. A clone compares equal, a different model does
  // not, and a different variant never does.
  EXPECT_TRUE(whisper("a").eq(whisper("a").clone()));
  EXPECT_FALSE(whisper("a").eq(whisper("b")));
  EXPECT_FALSE(whisper("a").eq(apple("a", hex, "os-managed", "x")));
}

// Request equality covers every member, including the enqueue time and whether a producer is
// present. Two requests that both lack a producer compare equal again.
TEST(QueueReceipts, RequestEqualityIncludesTheTime) {
  tq::TranscriptionRequest a = sample_request();
  tq::TranscriptionRequest b = a;
  EXPECT_TRUE(a.eq(b));
  b.enqueued_at_epoch_seconds += 1;
  EXPECT_FALSE(a.eq(b));
  b = a;
  b.producer.reset();
  EXPECT_FALSE(a.eq(b));
  a.producer.reset();
  EXPECT_TRUE(a.eq(b));
}

// When several fields are bad, validate_request reports the first group it checks. Identity is
// checked before the producer, and the producer before the source digests. The two mixed cases pin
// that order: identity wins over a bad producer, and a bad producer wins over a bad digest.
TEST(QueueReceipts, RequestValidationReasonsInOrder) {
  struct Case {
    const char* what;
    void (*change)(tq::TranscriptionRequest&);
    const char* reason;  // nullptr: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](tq::TranscriptionRequest&) {}, nullptr},
      {"upper-case digests pass the shape check",
       [](tq::TranscriptionRequest& r) { r.capture_session_sha256 = std::string(64, 'A'); }, nullptr},
      {"meeting id dot", [](tq::TranscriptionRequest& r) { r.meeting_id = "."; }, "request identity"},
      {"meeting id slash", [](tq::TranscriptionRequest& r) { r.meeting_id = "a/b"; }, "request identity"},
      {"empty model", [](tq::TranscriptionRequest& r) { r.model_identity.clear(); }, "request identity"},
      {"empty worker", [](tq::TranscriptionRequest& r) { r.worker_runtime_identity.clear(); },
       "request identity"},
      {"identity before producer",
       [](tq::TranscriptionRequest& r) {
         r.model_identity.clear();
         r.producer = tq::TranscriptionProducer{tq::TranscriptionProducer::Whisper{""}};
       },
       "request identity"},
      {"bad producer",
       [](tq::TranscriptionRequest& r) {
         r.producer = tq::TranscriptionProducer{tq::TranscriptionProducer::Whisper{""}};
         r.system_audio_sha256 = "x";
       },
       "transcription producer"},
      {"short digest", [](tq::TranscriptionRequest& r) { r.system_audio_sha256.pop_back(); },
       "source digest"},
  };
  for (const Case& c : cases) {
    tq::TranscriptionRequest r = sample_request();
    c.change(r);
    auto ok = tq::validate_request(r);
    // A null reason marks a case that must validate; every other case must fail with exactly that
    // reason text.
    if (!c.reason) {
      EXPECT_TRUE(ok.has_value()) << c.what;
      continue;
    }
    ASSERT_FALSE(ok.has_value()) << c.what;
    // display puts the fixed prefix "transcription queue receipt is malformed: " before the detail
    // of a ReceiptMalformed error.
    EXPECT_EQ(tq::display(ok.error()),
              std::string("transcription queue receipt is malformed: ") + c.reason)
        << c.what;
  }
}

// The path must start with transcript/ and end in .json, and the sha must be 64 characters. The
// file name need not be the digest. A .. component is reported as StorageInvalid rather than a
// malformed receipt, so path traversal is a distinct kind.
TEST(QueueReceipts, TranscriptReferenceShape) {
  struct Case {
    std::string path;
    std::string sha;
    std::optional<TranscriptionQueueErrorKind> error;
  };
  const std::vector<Case> cases = {
      {"transcript/" + kDigestA + ".json", kDigestA, std::nullopt},
      {"transcript/x.json", kDigestA, std::nullopt},
      {"notes/" + kDigestA + ".json", kDigestA, TranscriptionQueueErrorKind::ReceiptMalformed},
      {"transcript/x.md", kDigestA, TranscriptionQueueErrorKind::ReceiptMalformed},
      {"transcript/x.json", kDigestA.substr(1), TranscriptionQueueErrorKind::ReceiptMalformed},
      {"transcript/../x.json", kDigestA, TranscriptionQueueErrorKind::StorageInvalid},
  };
  for (const Case& c : cases) {
    auto ok = tq::verify_transcript_ref({c.path, c.sha});
    if (!c.error) {
      EXPECT_TRUE(ok.has_value()) << c.path;
      continue;
    }
    ASSERT_FALSE(ok.has_value()) << c.path;
    EXPECT_EQ(ok.error().kind, *c.error) << c.path;
    // Only malformed results carry the detail "transcript artifact reference"; the StorageInvalid
    // case is checked by kind alone.
    if (*c.error == TranscriptionQueueErrorKind::ReceiptMalformed) {
      EXPECT_EQ(ok.error().detail, "transcript artifact reference");
    }
  }
}

// Each fixed kind has its own text, and malformed appends its reason. from_json passes the
// reader's message through verbatim. Meeting and storage errors show their own modules' texts.
TEST(QueueReceipts, ErrorMessages) {
  using K = TranscriptionQueueErrorKind;
  const std::vector<std::pair<tq::TranscriptionQueueError, std::string>> cases = {
      {tq::TranscriptionQueueError::of(K::StorageInvalid), "transcription queue storage is invalid"},
      {tq::TranscriptionQueueError::malformed("multiple live claims"),
       "transcription queue receipt is malformed: multiple live claims"},
      {tq::TranscriptionQueueError::of(K::RequestConflict),
       "transcription queue request conflicts with existing bytes"},
      {tq::TranscriptionQueueError::of(K::ItemMissingOrChanged),
       "transcription queue item is missing or changed"},
      {tq::TranscriptionQueueError::of(K::AnotherActiveClaim),
       "transcription queue has another active claim"},
      {tq::TranscriptionQueueError::of(K::ResultMissing), "transcription queue result is missing"},
      {tq::TranscriptionQueueError::of(K::ItemTerminal), "transcription queue item is terminal"},
      {tq::TranscriptionQueueError::of(K::AlreadyCommitted),
       "transcription queue item is already committed"},
      {tq::TranscriptionQueueError::of(K::MeetingNotEligible),
       "transcription queue meeting is not eligible"},
      {tq::TranscriptionQueueError::from_json("unknown key \"x\""), "unknown key \"x\""},
      {tq::TranscriptionQueueError::from_meeting(session_core::meeting::MeetingError::invalid_storage()),
       "private meeting storage is invalid"},
      {tq::TranscriptionQueueError::from_storage(
           session_core::storage::StorageError::of(session_core::storage::StorageError::Symlink)),
       "application data path is a symlink"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(tq::display(error), text);
  auto io = tq::TranscriptionQueueError::from_io(session_core::storage::IoError::from_errno(EEXIST));
  // The expected text is taken from the generic category for EEXIST instead of being spelled out,
  // so it matches whatever the platform's library reports for that code.
  EXPECT_EQ(tq::display(io), std::error_code(EEXIST, std::generic_category()).message());
}

// Canonical bytes end at the brace with nothing after it. A string holding the byte 0xff, which is
// never valid UTF-8, makes canonical fail with the Json kind, and no bytes are produced.
TEST(QueueReceipts, CanonicalBytesEndWithTheClosingBrace) {
  auto bytes = tq::canonical(sample_request());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->back(), '}');
  tq::TranscriptionRequest bad = sample_request();
  bad.model_identity = "\xff";
  auto refused = tq::canonical(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TranscriptionQueueErrorKind::Json);
}

}  // namespace
