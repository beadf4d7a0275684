// The contract between the library and whatever projects a saved note onto
// its transcript: which claims the note makes, and which spans of which
// visible turns each claim cites.
//
// The library asks only through `project_claims`, which refuses to call a
// projector that is not admitted and refuses output that does not fit the
// turns it was given, so a faulty projector can never hand the library a
// locator outside a turn. Offsets are Unicode scalar offsets, end exclusive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace session_core::note_projection {

enum class ClaimType : std::uint8_t { Summary, Decision, Action, Proposal, Question, Point };
// "summary", "decision", "action", "proposal", "question", "point".
std::string_view claim_type_name(ClaimType type);
std::optional<ClaimType> claim_type_from_name(std::string_view name);

struct ProjectedLocator {
  std::uint64_t turn = 0;  // position in the list of visible turn texts given
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text_sha256;
  friend bool operator==(const ProjectedLocator&, const ProjectedLocator&) = default;
};

struct ProjectedClaim {
  std::uint64_t claim_ordinal = 0;
  std::string claim_sha256;
  ClaimType claim_type = ClaimType::Point;
  std::string text;
  std::vector<ProjectedLocator> locators;
  friend bool operator==(const ProjectedClaim&, const ProjectedClaim&) = default;
};

// What one projection is asked for: the note's two files and the transcript
// by digest, under a request id drawn fresh for each request.
struct ProjectRequest {
  std::string meeting_id;
  std::string note_json_sha256;
  std::string note_markdown_sha256;
  std::string transcript_sha256;
  std::string request_id;  // version-4 UUID, lower-case hyphenated

  // A request with a fresh request id.
  static ProjectRequest make(std::string meeting_id, std::string note_json_sha256,
                             std::string note_markdown_sha256, std::string transcript_sha256);
};

struct NoteProjectionError {
  // In this order; the library treats the first three as one meeting's
  // problem, the last two as the library's.
  enum class Kind : std::uint8_t {
    ArtifactMissing,
    ArtifactInvalid,
    ArtifactChanged,
    ProjectionCapacityExceeded,
    Invalid,  // projector unavailable, or its output malformed
  };
  Kind kind = Kind::Invalid;
  std::string detail;  // for diagnostics only; never shown to the user
};

class NoteProjector {
 public:
  virtual ~NoteProjector() = default;
  // False when the projector may not be used; the library then marks the
  // meeting's claims unavailable instead of asking.
  virtual bool admitted() const = 0;
  // The projector's own answer, not yet checked against the turns.
  virtual std::expected<std::vector<ProjectedClaim>, NoteProjectionError> project(
      const ProjectRequest& request, std::span<const std::string> visible_turn_texts) const = 0;
};

// A projector that is never admitted.
class UnavailableProjector final : public NoteProjector {
 public:
  bool admitted() const override { return false; }
  std::expected<std::vector<ProjectedClaim>, NoteProjectionError> project(
      const ProjectRequest& request, std::span<const std::string> visible_turn_texts) const override;
};

// Asks the projector and checks its answer: digests are 64 lower-case hex
// digits, ordinals are unique, and every locator names one of the given turns
// with 0 <= start < end <= its length in scalars. A projector that is not
// admitted, or output that breaks these rules, is Invalid.
std::expected<std::vector<ProjectedClaim>, NoteProjectionError> project_claims(
    const NoteProjector& projector, const ProjectRequest& request,
    std::span<const std::string> visible_turn_texts);

// --- The bridge's single result line ------------------------------------------
//
// A projector that runs the note bridge gets back one line of bytes; what the
// library may use of it is decided here and nowhere else. The line is taken
// only when every value in it is exactly right; anything else collapses into
// Invalid with nothing of the line used.

// Why a projector produced no line at all.
enum class NoteProjectorFailure : std::uint8_t { Unavailable, Cancelled };

// A flag shared between a caller and a running projection; it starts clear
// and is read atomically, so any thread may set it.
class ProjectionCancellation {
 public:
  bool is_cancelled() const { return flag_.load(std::memory_order_seq_cst); }
  void cancel() { flag_.store(true, std::memory_order_seq_cst); }

 private:
  std::atomic<bool> flag_{false};
};

inline constexpr std::size_t kLineLimit = 65536;  // bytes, the line feed included

// 1 to 65536 bytes ending with the only line feed, and no carriage return.
bool is_single_line_frame(std::string_view bytes);

// One JSON value with at most 128 levels of nesting; integers and floats stay
// apart. A repeated key is refused here already, which is what `exact_object`
// would do with it anyway.
std::expected<json::Json, json::JsonError> strict_json(std::string_view bytes);

// The member values of an object whose keys are exactly `keys`, in that order;
// nothing for any other kind, count, key or order.
std::optional<std::vector<const json::Json*>> exact_object(const json::Json& value,
                                                          std::initializer_list<std::string_view> keys);

// The UUID of a text written in its one lower-case hyphenated form.
std::optional<std::array<std::uint8_t, 16>> canonical_uuid(std::string_view text);

// Scalars [start, end) of the text, or nothing unless start < end <= its length.
std::optional<std::string> scalar_slice(std::string_view text, std::uint64_t start, std::uint64_t end);

// Parses the raw "note-projection-result/1" line against the request and the
// turn texts (index i is turn i). A refusal by the bridge maps to its own
// kind; every other fault is Invalid. Never a partial list.
std::expected<std::vector<ProjectedClaim>, NoteProjectionError> parse_projection_result(
    std::string_view bytes, const ProjectRequest& request, std::span<const std::string> turn_texts);

}  // namespace session_core::note_projection
