#include "note_projection.hpp"

#include <set>

#include "digest.hpp"
#include "unicode_text.hpp"
#include "uuid.hpp"

namespace session_core::note_projection {

namespace {

constexpr std::string_view kClaimTypeNames[] = {"summary", "decision", "action", "proposal", "question", "point"};

std::unexpected<NoteProjectionError> invalid(std::string detail) {
  return std::unexpected(NoteProjectionError{NoteProjectionError::Kind::Invalid, std::move(detail)});
}

}  // namespace

std::string_view claim_type_name(ClaimType type) { return kClaimTypeNames[static_cast<std::size_t>(type)]; }

std::optional<ClaimType> claim_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kClaimTypeNames); ++i) {
    if (kClaimTypeNames[i] == name) return static_cast<ClaimType>(i);
  }
  return std::nullopt;
}

ProjectRequest ProjectRequest::make(std::string meeting_id, std::string note_json_sha256,
                                    std::string note_markdown_sha256, std::string transcript_sha256) {
  return ProjectRequest{std::move(meeting_id), std::move(note_json_sha256), std::move(note_markdown_sha256),
                        std::move(transcript_sha256), uuid::new_v4()};
}

std::expected<std::vector<ProjectedClaim>, NoteProjectionError> UnavailableProjector::project(
    const ProjectRequest&, std::span<const std::string>) const {
  return invalid("note projector is unavailable");
}

std::expected<std::vector<ProjectedClaim>, NoteProjectionError> project_claims(
    const NoteProjector& projector, const ProjectRequest& request,
    std::span<const std::string> visible_turn_texts) {
  if (!projector.admitted()) return invalid("note projector is unavailable");
  auto claims = projector.project(request, visible_turn_texts);
  if (!claims) return claims;
  std::vector<std::size_t> lengths;
  lengths.reserve(visible_turn_texts.size());
  for (const std::string& text : visible_turn_texts) lengths.push_back(unicode_text::scalar_count(text));
  std::set<std::uint64_t> ordinals;
  for (const ProjectedClaim& claim : *claims) {
    if (!digest::is_lower_hex64(claim.claim_sha256)) return invalid("claim digest is malformed");
    if (!ordinals.insert(claim.claim_ordinal).second) return invalid("claim ordinal repeats");
    for (const ProjectedLocator& locator : claim.locators) {
      if (!digest::is_lower_hex64(locator.text_sha256)) return invalid("locator digest is malformed");
      if (locator.turn >= lengths.size()) return invalid("locator names no given turn");
      if (locator.start >= locator.end || locator.end > lengths[locator.turn]) {
        return invalid("locator span lies outside its turn");
      }
    }
  }
  return claims;
}

}  // namespace session_core::note_projection
