/*
 * Checks what a note projector reports about a note's claims against the request it answered and
 * the visible turn texts. project_claims asks an admitted projector for claims and then checks
 * each claim's digest form, ordinal uniqueness and locator spans, counted in Unicode scalars.
 * parse_projection_result reads one line-framed strict JSON result, requires exact keys in a fixed
 * order, matches the request id and the three digests, and turns a refusal into a typed error or a
 * success into claims numbered 0, 1, 2 in array order. The small helpers (exact_object,
 * canonical_uuid, scalar_slice) serve both paths.
 */
#include "note_projection.hpp"

#include <set>
#include <tuple>

#include "digest.hpp"
#include "unicode_text.hpp"
#include "uuid.hpp"

namespace session_core::note_projection {

namespace {

// Index i names the ClaimType whose value is i; claim_type_name and claim_type_from_name both rely
// on this order, so reordering changes both mappings.
constexpr std::string_view kClaimTypeNames[] = {"summary", "decision", "action", "proposal", "question", "point"};

// Every error built here has Kind Invalid; the detail is a short reason.
std::unexpected<NoteProjectionError> invalid(std::string detail) {
  return std::unexpected(NoteProjectionError{NoteProjectionError::Kind::Invalid, std::move(detail)});
}

}  // namespace

// There is no bounds check, so `type` must be one of the six enumerators.
std::string_view claim_type_name(ClaimType type) { return kClaimTypeNames[static_cast<std::size_t>(type)]; }

// A linear search with an exact byte match: "Decision" or "decision " gives nullopt.
std::optional<ClaimType> claim_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kClaimTypeNames); ++i) {
    if (kClaimTypeNames[i] == name) return static_cast<ClaimType>(i);
  }
  return std::nullopt;
}

ProjectRequest ProjectRequest::make(std::string meeting_id, std::string note_json_sha256,
                                    std::string note_markdown_sha256, std::string transcript_sha256) {
  // A fresh v4 id per request; a result is accepted only when it carries this same id.
  return ProjectRequest{std::move(meeting_id), std::move(note_json_sha256), std::move(note_markdown_sha256),
                        std::move(transcript_sha256), uuid::new_v4()};
}

std::expected<std::vector<ProjectedClaim>, NoteProjectionError> UnavailableProjector::project(
    const ProjectRequest&, std::span<const std::string>) const {
  // Always fails with Invalid, whatever the request.
  return invalid("note projector is unavailable");
}

std::expected<std::vector<ProjectedClaim>, NoteProjectionError> project_claims(
    const NoteProjector& projector, const ProjectRequest& request,
    std::span<const std::string> visible_turn_texts) {
  // An unadmitted projector is never called.
  if (!projector.admitted()) return invalid("note projector is unavailable");
  auto claims = projector.project(request, visible_turn_texts);
  if (!claims) return claims;
  // Lengths are in Unicode scalars, not bytes: "é" counts 1 although it is 2 bytes in UTF-8.
  std::vector<std::size_t> lengths;
  lengths.reserve(visible_turn_texts.size());
  for (const std::string& text : visible_turn_texts) lengths.push_back(unicode_text::scalar_count(text));
  // Ordinals here only have to be distinct, not consecutive.
  std::set<std::uint64_t> ordinals;
  for (const ProjectedClaim& claim : *claims) {
    if (!digest::is_lower_hex64(claim.claim_sha256)) return invalid("claim digest is malformed");
    if (!ordinals.insert(claim.claim_ordinal).second) return invalid("claim ordinal repeats");
    for (const ProjectedLocator& locator : claim.locators) {
      // Only the digest's form is checked here; the text it should hash to is not recomputed.
      if (!digest::is_lower_hex64(locator.text_sha256)) return invalid("locator digest is malformed");
      if (locator.turn >= lengths.size()) return invalid("locator names no given turn");
      // Spans are half-open [start, end). For a 5-scalar turn, 2..5 passes, 3..3 fails as empty
      // and 4..6 fails as past the end.
      if (locator.start >= locator.end || locator.end > lengths[locator.turn]) {
        return invalid("locator span lies outside its turn");
      }
    }
  }
  return claims;
}

bool is_single_line_frame(std::string_view bytes) {
  // The frame is nonempty, at most kLineLimit bytes including its final line feed, and ends in
  // that line feed.
  if (bytes.empty() || bytes.size() > kLineLimit || bytes.back() != '\n') return false;
  const std::string_view body = bytes.substr(0, bytes.size() - 1);
  // There is exactly one line feed, at the end, and no carriage return anywhere: "{}\n" passes,
  // "{}\r\n" and "{}\n{}\n" fail.
  return body.find('\n') == std::string_view::npos && bytes.find('\r') == std::string_view::npos;
}

std::expected<json::Json, json::JsonError> strict_json(std::string_view bytes) {
  json::ParseLimits limits;
  // Nesting deeper than 128 is rejected; other strictness comes from json::parse_strict.
  limits.max_depth = 128;
  return json::parse_strict(bytes, limits);
}

// The object must have exactly these keys in this order; the i-th returned pointer is the value of
// keys[i], pointing into `value` and valid while it lives.
std::optional<std::vector<const json::Json*>> exact_object(const json::Json& value,
                                                          std::initializer_list<std::string_view> keys) {
  if (!value.is_object() || value.size() != keys.size()) return std::nullopt;
  std::vector<const json::Json*> members;
  members.reserve(keys.size());
  auto key = keys.begin();
  for (auto it = value.begin(); it != value.end(); ++it, ++key) {
    if (it.key() != *key) return std::nullopt;
    members.push_back(&it.value());
  }
  return members;
}

std::optional<std::array<std::uint8_t, 16>> canonical_uuid(std::string_view text) {
  auto bytes = uuid::parse(text);
  // A round trip through uuid::format means only the one spelling format writes is accepted.
  if (!bytes || uuid::format(*bytes) != text) return std::nullopt;
  return bytes;
}

// Converts the whole text to scalars on each call; an empty or out-of-range span gives nullopt,
// and "héllo" with 1..3 gives "él".
std::optional<std::string> scalar_slice(std::string_view text, std::uint64_t start, std::uint64_t end) {
  const std::u32string all = unicode_text::scalars(text);
  if (start >= end || end > all.size()) return std::nullopt;
  return unicode_text::to_utf8(std::u32string_view(all).substr(start, end - start));
}

namespace {

const std::string* string_of(const json::Json* value) {
  // Null for any non-string; the pointer points into the Json value.
  return value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> unsigned_of(const json::Json* value) {
  // Anything not stored as an unsigned integer gives nullopt.
  if (!value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

bool is_string(const json::Json* value, std::string_view expected) {
  const std::string* text = string_of(value);
  return text != nullptr && *text == expected;
}

bool digest_equal(const json::Json* value, std::string_view expected) {
  const std::string* text = string_of(value);
  // The text must be lower-case hex of length 64 and equal `expected` byte for byte.
  return text != nullptr && digest::is_lower_hex64(*text) && *text == expected;
}

// Control characters (C0, DEL, C1) and the two Unicode line breaks would let a
// claim break the lines it is shown in.
bool claim_text_allowed(const std::string& text) {
  if (text.empty()) return false;
  for (char32_t c : unicode_text::scalars(text)) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
  }
  return true;
}

std::expected<ProjectedLocator, NoteProjectionError> parse_locator(const json::Json& value,
                                                                  std::span<const std::string> texts) {
  // Unlike project_claims, this path hashes the actual slice of the named turn and compares it
  // with text_sha256.
  auto m = exact_object(value, {"turn", "start", "end", "text_sha256"});
  if (!m) return invalid("locator keys");
  auto turn = unsigned_of((*m)[0]);
  auto start = unsigned_of((*m)[1]);
  auto end = unsigned_of((*m)[2]);
  const std::string* digest_text = string_of((*m)[3]);
  if (!turn || !start || !end || digest_text == nullptr || !digest::is_lower_hex64(*digest_text)) {
    return invalid("locator values");
  }
  if (*turn >= texts.size()) return invalid("locator names no turn");
  auto slice = scalar_slice(texts[*turn], *start, *end);
  if (!slice) return invalid("locator span");
  if (digest::sha256_hex(*slice) != *digest_text) return invalid("locator text digest");
  return ProjectedLocator{*turn, *start, *end, *digest_text};
}

bool locator_less(const ProjectedLocator& a, const ProjectedLocator& b) {
  // Lexicographic over all four fields, so two identical locators are not "less" either way.
  return std::tie(a.turn, a.start, a.end, a.text_sha256) < std::tie(b.turn, b.start, b.end, b.text_sha256);
}

std::expected<ProjectedClaim, NoteProjectionError> parse_claim(const json::Json& value, std::uint64_t ordinal,
                                                              std::span<const std::string> texts) {
  auto m = exact_object(value, {"claim_ordinal", "claim_sha256", "claim_type", "evidence_state", "claim", "locators"});
  if (!m) return invalid("claim keys");
  // The claim's ordinal must equal its position in the claims array.
  if (unsigned_of((*m)[0]) != ordinal) return invalid("claim ordinal");
  // Only "located" is accepted as evidence_state.
  if (!is_string((*m)[3], "located")) return invalid("evidence state");
  const std::string* text = string_of((*m)[4]);
  if (text == nullptr || !claim_text_allowed(*text)) return invalid("claim text");
  // The claim digest must be the SHA-256 of the claim text itself.
  if (!digest_equal((*m)[1], digest::sha256_hex(*text))) return invalid("claim digest");
  const std::string* type_name = string_of((*m)[2]);
  auto type = type_name ? claim_type_from_name(*type_name) : std::nullopt;
  if (!type) return invalid("claim type");
  if (!(*m)[5]->is_array()) return invalid("locators");
  // Dereferencing is safe here because digest_equal has already proved (*m)[1] is a string.
  ProjectedClaim claim{ordinal, *string_of((*m)[1]), *type, *text, {}};
  for (const json::Json& element : *(*m)[5]) {
    auto locator = parse_locator(element, texts);
    if (!locator) return std::unexpected(locator.error());
    claim.locators.push_back(std::move(*locator));
  }
  // Each claim has one to three locators; strict sorting also rejects duplicates.
  if (claim.locators.empty() || claim.locators.size() > 3) return invalid("locator count");
  for (std::size_t i = 1; i < claim.locators.size(); ++i) {
    if (!locator_less(claim.locators[i - 1], claim.locators[i])) return invalid("locators not strictly sorted");
  }
  return claim;
}

std::expected<std::vector<ProjectedClaim>, NoteProjectionError> parse_failure(const json::Json& value) {
  using K = NoteProjectionError::Kind;
  auto m = exact_object(value, {"code", "recoverable"});
  // Both fields must be present with the right types before the table is searched.
  if (!m || !(*m)[0]->is_string() || !(*m)[1]->is_boolean()) return invalid("failure keys");
  const std::string& code = *string_of((*m)[0]);
  const bool recoverable = (*m)[1]->get<bool>();
  struct Row {
    std::string_view code;
    bool recoverable;
    K kind;
  };
  static constexpr Row kRows[] = {{"artifact-missing", true, K::ArtifactMissing},
                                  {"artifact-invalid", false, K::ArtifactInvalid},
                                  {"artifact-changed", false, K::ArtifactChanged},
                                  {"projection-capacity-exceeded", false, K::ProjectionCapacityExceeded}};
  // The code and the recoverable flag must both match one row: "artifact-missing" with false is an
  // unknown refusal. Every path returns an error.
  for (const Row& row : kRows) {
    if (row.code == code && row.recoverable == recoverable) {
      return std::unexpected(NoteProjectionError{row.kind, "bridge refused: " + code});
    }
  }
  return invalid("unknown refusal");
}

std::expected<std::vector<ProjectedClaim>, NoteProjectionError> parse_projection(
    const json::Json& value, const ProjectRequest& request, std::span<const std::string> texts) {
  auto m = exact_object(value, {"schema", "note_json_sha256", "note_markdown_sha256", "transcript_sha256", "claims"});
  if (!m) return invalid("projection keys");
  if (!is_string((*m)[0], "note-claim-projection/1")) return invalid("projection schema");
  // The echoed digests must be exactly the ones the request sent.
  if (!digest_equal((*m)[1], request.note_json_sha256) || !digest_equal((*m)[2], request.note_markdown_sha256) ||
      !digest_equal((*m)[3], request.transcript_sha256)) {
    return invalid("projection digests");
  }
  if (!(*m)[4]->is_array()) return invalid("claims");
  std::vector<ProjectedClaim> claims;
  // Increments for every element, so claims must be numbered 0, 1, 2 in array order.
  std::uint64_t ordinal = 0;
  for (const json::Json& element : *(*m)[4]) {
    auto claim = parse_claim(element, ordinal++, texts);
    if (!claim) return std::unexpected(claim.error());
    claims.push_back(std::move(*claim));
  }
  return claims;
}

}  // namespace

std::expected<std::vector<ProjectedClaim>, NoteProjectionError> parse_projection_result(
    std::string_view bytes, const ProjectRequest& request, std::span<const std::string> turn_texts) {
  if (!is_single_line_frame(bytes)) return invalid("result framing");
  // The trailing line feed is dropped before parsing; the framing check guarantees it is there.
  auto value = strict_json(bytes.substr(0, bytes.size() - 1));
  if (!value) return invalid("result is not strict JSON");
  auto m = exact_object(*value, {"schema", "request_id", "operation", "outcome", "projection", "failure"});
  if (!m) return invalid("result keys");
  if (!is_string((*m)[0], "note-projection-result/1")) return invalid("result schema");
  const std::string* request_id = string_of((*m)[1]);
  // The id must be canonical and equal to the id the request was sent with.
  if (request_id == nullptr || !canonical_uuid(*request_id) || *request_id != request.request_id) {
    return invalid("result request id");
  }
  if (!is_string((*m)[2], "note.project")) return invalid("result operation");
  // The outcome decides which of projection and failure must be null; any other outcome is
  // rejected.
  if (is_string((*m)[3], "refused")) {
    if (!(*m)[4]->is_null()) return invalid("refusal with a projection");
    return parse_failure(*(*m)[5]);
  }
  if (is_string((*m)[3], "succeeded")) {
    if (!(*m)[5]->is_null()) return invalid("success with a failure");
    return parse_projection(*(*m)[4], request, turn_texts);
  }
  return invalid("result outcome");
}

}  // namespace session_core::note_projection
