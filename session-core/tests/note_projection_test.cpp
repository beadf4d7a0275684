// The projector contract: what project_claims lets through from a projector.
#include "note_projection.hpp"

#include <gtest/gtest.h>

#include "library_fixture.hpp"

namespace {

using namespace library_test;
using note_projection::NoteProjectionError;
using note_projection::ProjectedLocator;

TEST(NoteProjection, ClaimTypesRoundTrip) {
  // Each name must map to a type and back to the same spelling.
  for (std::string_view name : {"summary", "decision", "action", "proposal", "question", "point"}) {
    auto type = note_projection::claim_type_from_name(name);
    ASSERT_TRUE(type) << name;
    EXPECT_EQ(note_projection::claim_type_name(*type), name);
  }
  // The lookup is case-sensitive: a capitalised name has no type.
  EXPECT_FALSE(note_projection::claim_type_from_name("Summary"));
}

TEST(NoteProjection, OutputIsCheckedAgainstTheGivenTurns) {
  const std::vector<std::string> texts = {"h\u00E9llo", "world"};
  const auto request = note_projection::ProjectRequest::make("m", std::string(64, '1'), std::string(64, '2'),
                                                             std::string(64, '3'));
  // Each make draws a new lowercase version-4 id, so two requests never share one, even when make
  // gets empty digests as it does here.
  EXPECT_TRUE(uuid::is_lower_v4(request.request_id));
  EXPECT_NE(request.request_id,
            note_projection::ProjectRequest::make("m", "", "", "").request_id);
  const std::string digest(64, 'e');
  struct Case {
    const char* name;
    std::vector<note_projection::ProjectedClaim> claims;
    bool accepted;
  };
  // Offsets count scalars: "héllo" has 5 scalars (6 bytes), so [0,5) fits and [0,6) overruns it.
  // "world" [4,5) is "d". The first case is accepted even though its digest is not the hash of
  // either slice, so here a locator digest is checked only for lowercase hex form.
  const Case cases[] = {
      {"spans within scalars", {claim(0, "a", {{0, 0, 5, digest}}), claim(1, "b", {{1, 4, 5, digest}})}, true},
      {"end past the turn", {claim(0, "a", {{0, 0, 6, digest}})}, false},
      {"empty span", {claim(0, "a", {{1, 2, 2, digest}})}, false},
      {"no such turn", {claim(0, "a", {{2, 0, 1, digest}})}, false},
      {"upper-case digest", {claim(0, "a", {{0, 0, 1, std::string(64, 'E')}})}, false},
      {"repeated ordinal", {claim(4, "a"), claim(4, "b")}, false},
  };
  // A fresh fake per case holds the claims under meeting "m", the request's meeting id.
  for (const Case& c : cases) {
    FakeProjector projector;
    projector.claims["m"] = c.claims;
    auto r = note_projection::project_claims(projector, request, texts);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    // Every rejection made by the checks themselves is reported as Invalid.
    if (!r) {
      EXPECT_EQ(r.error().kind, NoteProjectionError::Kind::Invalid) << c.name;
    }
  }

  // An error raised by the projector passes through with its kind unchanged.
  FakeProjector failing;
  failing.error = NoteProjectionError{NoteProjectionError::Kind::ArtifactChanged, "changed"};
  EXPECT_EQ(note_projection::project_claims(failing, request, texts).error().kind,
            NoteProjectionError::Kind::ArtifactChanged);

  FakeProjector closed;
  // When the projector is not admitted, the request ends as Invalid before project is called at
  // all, as the call count of zero shows; UnavailableProjector is refused in the same way.
  closed.admitted_ = false;
  EXPECT_EQ(note_projection::project_claims(closed, request, texts).error().kind, NoteProjectionError::Kind::Invalid);
  EXPECT_EQ(closed.calls, 0);
  EXPECT_EQ(note_projection::project_claims(note_projection::UnavailableProjector(), request, texts).error().kind,
            NoteProjectionError::Kind::Invalid);
}

}  // namespace

// --- The bridge's result line, parsed strictly -------------------------------
namespace {

using note_projection::parse_projection_result;
using Kind = NoteProjectionError::Kind;
using Json = session_core::json::Json;

// The first turn holds "é", two bytes in UTF-8, so after scalar 1 its byte offsets run one ahead
// of its scalar offsets.
const std::vector<std::string> kTurns = {"h\u00E9llo there", "second turn"};

note_projection::ProjectRequest result_request() {
  return note_projection::ProjectRequest::make("m1", sha("note json"), sha("note md"), sha("transcript"));
}

Json locator(std::uint64_t turn, std::uint64_t start, std::uint64_t end) {
  // The locator's digest is taken over the scalar slice. An invalid range yields no slice and is
  // digested as an empty string, so the same helper can build deliberately bad spans.
  auto slice = note_projection::scalar_slice(kTurns.at(turn), start, end);
  return Json{{"turn", turn}, {"start", start}, {"end", end}, {"text_sha256", sha(slice.value_or(""))}};
}

// A claim is built with a digest of its own text, the type "decision" and the evidence state
// "located", the only combination the cases below accept.
Json claim_json(std::uint64_t ordinal, const std::string& text, Json locators) {
  return Json{{"claim_ordinal", ordinal}, {"claim_sha256", sha(text)}, {"claim_type", "decision"},
              {"evidence_state", "located"}, {"claim", text}, {"locators", std::move(locators)}};
}

Json result_json(const note_projection::ProjectRequest& r, Json claims) {
  // Key order is part of the contract: the parser wants these keys in exactly this order, as the
  // reordered-envelope case shows.
  return Json{{"schema", "note-projection-result/1"},
              {"request_id", r.request_id},
              {"operation", "note.project"},
              {"outcome", "succeeded"},
              {"projection",
               Json{{"schema", "note-claim-projection/1"},
                    {"note_json_sha256", r.note_json_sha256},
                    {"note_markdown_sha256", r.note_markdown_sha256},
                    {"transcript_sha256", r.transcript_sha256},
                    {"claims", std::move(claims)}}},
              {"failure", nullptr}};
}

Json refusal_json(const note_projection::ProjectRequest& r, const std::string& code, bool recoverable) {
  // A refusal carries a null projection and a failure object with a code and a recoverable flag.
  return Json{{"schema", "note-projection-result/1"}, {"request_id", r.request_id},
              {"operation", "note.project"},            {"outcome", "refused"},
              {"projection", nullptr},                   {"failure", Json{{"code", code}, {"recoverable", recoverable}}}};
}

// The compact JSON plus one line feed gives one complete result line.
std::string line(const Json& value) { return *session_core::json::write_compact(value) + "\n"; }

// A one-claim line padded (through the claim text) to exactly `size` bytes.
std::string line_of_size(const note_projection::ProjectRequest& r, std::size_t size) {
  // The padded line is measured once with a one-character claim, then extended by size − base
  // ASCII 'x's; each adds exactly one byte, so for size 65536 the second line is 65536 bytes long.
  // A size below base would underflow.
  std::string text = "x";
  const std::size_t base = line(result_json(r, Json::array({claim_json(0, text, Json::array({locator(0, 0, 1)}))}))).size();
  text.append(size - base, 'x');
  return line(result_json(r, Json::array({claim_json(0, text, Json::array({locator(0, 0, 1)}))})));
}

TEST(NoteProjectionResult, LinesAreTakenOnlyWhenExactlyRight) {
  const auto r = result_request();
  const Json good_claims = Json::array({claim_json(0, "Ship Friday", Json::array({locator(0, 1, 2), locator(1, 0, 6)}))});
  const std::string good = line(result_json(r, good_claims));

  // Each mutated case starts from a fresh copy of the good envelope, so it differs from the
  // accepted line in just the field it changes.
  auto with = [&](auto change) {
    Json value = result_json(r, good_claims);
    change(value);
    return line(value);
  };
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // The document nests 130 arrays inside an object, 131 levels in all, beyond the 128 the parser
  // allows.
  std::string deep = "{\"a\":" + std::string(130, '[') + std::string(130, ']') + "}\n";

  struct Case {
    const char* name;
    std::string bytes;
    std::optional<Kind> error;  // none: accepted
  };
  const Case cases[] = {
      {"a good line", good, std::nullopt},
      {"exactly 65536 bytes", line_of_size(r, 65536), std::nullopt},
      {"65537 bytes", line_of_size(r, 65537), Kind::Invalid},
      {"CRLF", good.substr(0, good.size() - 1) + "\r\n", Kind::Invalid},
      {"no final line feed", good.substr(0, good.size() - 1), Kind::Invalid},
      {"empty output", "", Kind::Invalid},
      {"two lines", good + good, Kind::Invalid},
      {"succeeded with no claims", line(result_json(r, Json::array())), std::nullopt},
      {"envelope keys reordered",
       line(Json{{"request_id", r.request_id}, {"schema", "note-projection-result/1"}, {"operation", "note.project"},
                 {"outcome", "succeeded"}, {"projection", result_json(r, good_claims)["projection"]}, {"failure", nullptr}}),
       Kind::Invalid},
      {"a repeated key", "{\"schema\":1,\"schema\":1}\n", Kind::Invalid},
      {"nesting deeper than 128", deep, Kind::Invalid},
      {"upper-case note digest",
       with([&](Json& v) { v["projection"]["note_json_sha256"] = upper(r.note_json_sha256); }), Kind::Invalid},
      {"markdown digest of another note",
       with([&](Json& v) { v["projection"]["note_markdown_sha256"] = sha("other"); }), Kind::Invalid},
      {"first ordinal 1", with([&](Json& v) { v["projection"]["claims"][0]["claim_ordinal"] = 1; }), Kind::Invalid},
      {"ordinal 0.0", with([&](Json& v) { v["projection"]["claims"][0]["claim_ordinal"] = 0.0; }), Kind::Invalid},
      {"start equals end",
       with([&](Json& v) { v["projection"]["claims"][0]["locators"] = Json::array({locator(0, 2, 2)}); }), Kind::Invalid},
      {"turn equals the turn count",
       with([&](Json& v) {
         v["projection"]["claims"][0]["locators"] = Json::array({{{"turn", 2}, {"start", 0}, {"end", 1}, {"text_sha256", sha("s")}}});
       }),
       Kind::Invalid},
      {"byte offsets instead of scalars (the two-byte e)",
       with([&](Json& v) {
         // The good locator [1,2) of turn 0 is é, but this digest covers only the first byte of é,
         // so a parser counting bytes instead of scalars would match it; the scalar parser refuses
         // it.
         v["projection"]["claims"][0]["locators"][0]["text_sha256"] = sha(kTurns[0].substr(1, 1));
       }),
       Kind::Invalid},
      {"two identical locators",
       with([&](Json& v) { v["projection"]["claims"][0]["locators"] = Json::array({locator(0, 0, 1), locator(0, 0, 1)}); }),
       Kind::Invalid},
      {"locators out of order",
       with([&](Json& v) { v["projection"]["claims"][0]["locators"] = Json::array({locator(1, 0, 1), locator(0, 0, 1)}); }),
       Kind::Invalid},
      {"four locators",
       with([&](Json& v) {
         v["projection"]["claims"][0]["locators"] =
             Json::array({locator(0, 0, 1), locator(0, 1, 2), locator(0, 2, 3), locator(0, 3, 4)});
       }),
       Kind::Invalid},
      {"no locator", with([&](Json& v) { v["projection"]["claims"][0]["locators"] = Json::array(); }), Kind::Invalid},
      {"claim with a tab", line(result_json(r, Json::array({claim_json(0, "a\tb", Json::array({locator(0, 0, 1)}))}))),
       Kind::Invalid},
      {"claim with U+2028",
       line(result_json(r, Json::array({claim_json(0, "a\u2028b", Json::array({locator(0, 0, 1)}))}))), Kind::Invalid},
      {"claim digest of another text",
       with([&](Json& v) { v["projection"]["claims"][0]["claim_sha256"] = sha("other"); }), Kind::Invalid},
      {"unknown claim type", with([&](Json& v) { v["projection"]["claims"][0]["claim_type"] = "Decision"; }),
       Kind::Invalid},
      {"evidence not located", with([&](Json& v) { v["projection"]["claims"][0]["evidence_state"] = "missing"; }),
       Kind::Invalid},
      {"request id upper case", with([&](Json& v) { v["request_id"] = upper(r.request_id); }), Kind::Invalid},
      {"request id without hyphens",
       with([&](Json& v) {
         std::string id = r.request_id;
         std::erase(id, '-');
         v["request_id"] = id;
       }),
       Kind::Invalid},
      {"another request id", with([&](Json& v) { v["request_id"] = session_core::uuid::new_v4(); }), Kind::Invalid},
      {"refused with a projection",
       with([&](Json& v) {
         v["outcome"] = "refused";
         v["failure"] = Json{{"code", "artifact-missing"}, {"recoverable", true}};
       }),
       Kind::Invalid},
      {"artifact-missing, recoverable", line(refusal_json(r, "artifact-missing", true)), Kind::ArtifactMissing},
      {"artifact-missing, not recoverable", line(refusal_json(r, "artifact-missing", false)), Kind::Invalid},
      {"artifact-invalid", line(refusal_json(r, "artifact-invalid", false)), Kind::ArtifactInvalid},
      {"artifact-invalid, recoverable", line(refusal_json(r, "artifact-invalid", true)), Kind::Invalid},
      {"artifact-changed", line(refusal_json(r, "artifact-changed", false)), Kind::ArtifactChanged},
      {"capacity", line(refusal_json(r, "projection-capacity-exceeded", false)), Kind::ProjectionCapacityExceeded},
      {"unknown refusal code", line(refusal_json(r, "tired", false)), Kind::Invalid},
  };
  for (const Case& c : cases) {
    auto parsed = parse_projection_result(c.bytes, r, kTurns);
    if (!c.error) {
      EXPECT_TRUE(parsed.has_value()) << c.name;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().kind, *c.error) << c.name;
    }
  }
  // This checks the padding helper itself, so the boundary cases above really are 65536 and 65537
  // bytes.
  ASSERT_EQ(line_of_size(r, 65536).size(), 65536u);

  // Offsets count scalars: [1, 2) of "héllo" is the two-byte é alone.
  auto parsed = parse_projection_result(good, r, kTurns);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].text, "Ship Friday");
  // Locators come back with the offsets and digest as sent, here [1,2) of turn 0 with the digest
  // of "é".
  EXPECT_EQ((*parsed)[0].locators[0], (ProjectedLocator{0, 1, 2, sha("\u00E9")}));
}

TEST(NoteProjectionResult, UuidsSlicesAndExactObjects) {
  // Only the 36-character lowercase hyphenated form is canonical; upper case, bare hex, braces and
  // the urn prefix are all refused.
  EXPECT_TRUE(note_projection::canonical_uuid("123e4567-e89b-42d3-a456-426614174000"));
  for (const char* text : {"123E4567-E89B-42D3-A456-426614174000", "123e4567e89b42d3a456426614174000",
                           "{123e4567-e89b-42d3-a456-426614174000}", "urn:uuid:123e4567-e89b-42d3-a456-426614174000"}) {
    EXPECT_FALSE(note_projection::canonical_uuid(text)) << text;
  }
  // Slices are cut in scalars: [1,3) of "aéb" is "éb". An empty range or an end past the last
  // scalar gives no slice.
  EXPECT_EQ(note_projection::scalar_slice("a\u00E9b", 1, 3), "\u00E9b");
  EXPECT_FALSE(note_projection::scalar_slice("ab", 1, 1));
  EXPECT_FALSE(note_projection::scalar_slice("ab", 1, 3));
  const Json object = Json{{"a", 1}, {"b", 2}};
  // exact_object wants the same keys in the same order, with none missing or extra, and refuses
  // any non-object even for an empty key list.
  EXPECT_TRUE(note_projection::exact_object(object, {"a", "b"}));
  EXPECT_FALSE(note_projection::exact_object(object, {"b", "a"}));
  EXPECT_FALSE(note_projection::exact_object(object, {"a"}));
  EXPECT_FALSE(note_projection::exact_object(Json::array(), {}));
}

}  // namespace
