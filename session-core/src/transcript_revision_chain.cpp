/*
 * Resolves a stored transcript revision by walking its digest chain. Each revision's bytes are
 * fetched through a TranscriptRevisionReader and hashed against the digest that named them. Views
 * are followed through their parent digest until a document without the view schema is reached,
 * and that document is then checked as a capture base, which yields the set of withheld turns. A
 * second pass runs from the base back up to the asked-for view and requires each view to restore
 * exactly one more withheld turn than its parent. The reader can be the caller's own, one over the
 * meeting directory, or a primed one. The error text and canonical digest helpers live alongside
 * this walk.
 */
#include "transcript_revision_chain.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "capture_receipts.hpp"
#include "digest.hpp"
#include "json.hpp"
#include "meeting_files.hpp"

namespace session_core::transcript_restoration {
namespace {

using json::Json;
using Error = TranscriptArtifactError;

// Indexed by the enumerator's value, so the order here must follow the declaration order of
// TranscriptArtifactError, one text per enumerator.
constexpr std::array<std::string_view, 7> kTexts = {
    "transcript artifact is missing",
    "transcript artifact is unsafe or changed",
    "transcript artifact contract is malformed",
    "transcript view chain is cyclic",
    "transcript view chain is too deep",
    "transcript view restores a turn that was not withheld",
    "transcript view is not a one-turn successor",
};

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

// Converts the key to std::string for the lookup and returns a pointer into `object`, or nullptr
// when the key is absent.
const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// Treats an absent key and an explicit JSON null alike, as having no value.
bool non_null(const Json* value) { return value != nullptr && !value->is_null(); }

// The base checks of the walk, on the generic value; returns the withheld set.
std::expected<std::set<std::uint32_t>, Error> check_base(const Json& base) {
  const Json* schema = find(base, "schema");
  if (schema == nullptr || !schema->is_string() || *schema != "capture-transcript/1") {
    return fail(Error::ContractMalformed);
  }
  const Json* source = find(base, "source");
  if (source == nullptr || !source->is_string()) return fail(Error::ContractMalformed);
  const Json* attribution = find(base, "attribution");
  if (attribution == nullptr || !attribution->is_string() ||
      (*attribution != "none" && *attribution != "channel" && *attribution != "named")) {
    return fail(Error::ContractMalformed);
  }
  // The transcript reader takes any value here, null included, and a chain
  // must read every base that reads on its own.
  if (find(base, "capture_health") == nullptr) return fail(Error::ContractMalformed);
  const Json* turns = find(base, "turns");
  // Checking the size before the loop keeps the per-turn work to at most kMaxBaseTurns iterations.
  if (turns == nullptr || !turns->is_array() || turns->size() > kMaxBaseTurns) {
    return fail(Error::ContractMalformed);
  }
  std::set<std::uint32_t> withheld;
  // The turn's position in the "turns" array, counted over every turn whether or not it is
  // withheld; the withheld set records these positions.
  std::uint32_t index = 0;
  for (const Json& turn : *turns) {
    if (!turn.is_object()) return fail(Error::ContractMalformed);
    const Json* start = find(turn, "start");
    const Json* end = find(turn, "end");
    const Json* text = find(turn, "text");
    const Json* gated = find(turn, "gated");
    if (start == nullptr || !start->is_number() || end == nullptr || !end->is_number()) {
      return fail(Error::ContractMalformed);
    }
    if (text == nullptr || !text->is_string() ||
        text->get_ref<const std::string&>().size() > kMaxBaseTurnTextBytes) {
      return fail(Error::ContractMalformed);
    }
    // Absent, null and false all mean not withheld, as the transcript reader has it.
    if (non_null(gated) && !gated->is_boolean()) return fail(Error::ContractMalformed);
    const double s = start->get<double>();
    const double e = end->get<double>();
    // Rejects NaN, infinity, a negative start and an end before its start; a turn with start equal
    // to end passes.
    if (!std::isfinite(s) || !std::isfinite(e) || s < 0 || e < s) return fail(Error::ContractMalformed);
    const bool is_gated = non_null(gated) && gated->get<bool>();
    // A non-null gate_score or gate_reason is allowed only on a withheld turn, so {"gated": false,
    // "gate_score": 0.4} is malformed.
    if ((non_null(find(turn, "gate_score")) || non_null(find(turn, "gate_reason"))) && !is_gated) {
      return fail(Error::ContractMalformed);
    }
    if (is_gated) withheld.insert(index);
    ++index;
  }
  return withheld;
}

// A view read from its bytes: every rule of the walk except the chain's own.
std::expected<operations::TranscriptView, Error> check_view(std::string_view bytes,
                                                           const operations::Uuid& meeting_id) {
  auto view = operations::read_transcript_view(bytes);
  if (!view) return fail(Error::ContractMalformed);
  // A view that restores nothing is rejected, so every view in a chain adds at least one turn.
  if (!view->validate() || view->restored_source_turn_indices.empty()) return fail(Error::ContractMalformed);
  if (view->meeting_id != meeting_id) return fail(Error::ContractMalformed);
  auto canonical = operations::canonical_bytes(*view);
  // The bytes must already be the view's canonical serialization, so each view has exactly one
  // accepted digest, and a reformatted copy of the same view fails here.
  if (!canonical || *canonical != bytes) return fail(Error::ContractMalformed);
  return std::move(*view);
}

// std::includes needs both ranges sorted ascending. withheld_list comes from a std::set, and the
// restored indices are compared as given.
bool includes(const std::vector<std::uint32_t>& outer, const std::vector<std::uint32_t>& inner) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

}  // namespace

// Looks up the fixed text by enumerator value in kTexts.
std::string_view display(TranscriptArtifactError error) { return kTexts[static_cast<std::size_t>(error)]; }

std::string describe(const TranscriptRestorationError& error) {
  namespace re = restoration_error;
  struct Describe {
    std::string operator()(const re::Lease& e) const {
      return "Lease: " + std::string(meeting_coordination::display(e.error));
    }
    std::string operator()(const re::Meeting& e) const { return "Meeting: " + meeting::display(e.error); }
    std::string operator()(const re::Store& e) const { return "Store: " + operation_store::display(e.error); }
    std::string operator()(const re::Contract& e) const { return "Contract: " + e.message; }
    std::string operator()(const re::Worker& e) const {
      return std::string("Worker: ") + (e.worker_reported_failure ? "declined" : "unreachable");
    }
    std::string operator()(const re::Artifact& e) const { return "Artifact: " + std::string(display(e.error)); }
    std::string operator()(const re::StateConflict& e) const { return "StateConflict: " + e.message; }
    std::string operator()(const re::Interrupted& e) const {
      return "Interrupted(" + std::to_string(e.phase) + ")";
    }
    std::string operator()(const re::MeetingPath&) const { return "MeetingPath"; }
  };
  // std::visit needs Describe to have a call operator for every alternative of the variant, so a
  // new error kind must get one here.
  return std::visit(Describe{}, error);
}

namespace {
// Every serialization failure in this file is reported as a StateConflict that carries
// kContractNotSerializable.
std::unexpected<TranscriptRestorationError> not_serializable() {
  return std::unexpected(TranscriptRestorationError(restoration_error::StateConflict{std::string(kContractNotSerializable)}));
}

// Hashes the canonical bytes rather than any in-memory form, so equal records give equal digests.
template <typename Record>
std::expected<std::string, TranscriptRestorationError> digest_of(const Record& record) {
  auto bytes = operations::canonical_bytes(record);
  if (!bytes) return not_serializable();
  return digest::sha256_hex(*bytes);
}
}  // namespace

std::expected<std::string, TranscriptRestorationError> canonical_bytes(const meeting::MeetingRecord& record) {
  auto text = meeting::canonical_text(record);
  if (!text) return not_serializable();
  return std::move(*text);
}

std::expected<std::string, TranscriptRestorationError> digest_canonical(
    const operations::TranscriptRestorationRequest& request) {
  return digest_of(request);
}

std::expected<std::string, TranscriptRestorationError> digest_canonical(
    const operations::TranscriptRestorationResult& result) {
  return digest_of(result);
}

std::expected<std::string, TranscriptArtifactError> read_revision(const std::filesystem::path& meeting_dir,
                                                                  std::string_view digest) {
  // A digest that fails the lower-hex check is rejected as malformed before it is placed in a
  // path.
  if (!digest::is_lower_hex64(digest)) return fail(Error::ContractMalformed);
  // Resolved like every meeting artifact: `transcript` must be a real private
  // directory, not a link to somewhere else.
  auto path = meeting::resolve_artifact(meeting_dir, "transcript/" + std::string(digest) + ".json");
  if (!path) {
    // Only a not-found I/O error counts as Missing; every other resolution failure becomes
    // UnsafeOrChanged.
    const bool absent = path.error().kind == meeting::MeetingError::Io && path.error().io->not_found();
    return fail(absent ? Error::Missing : Error::UnsafeOrChanged);
  }
  auto bytes = meeting::read_private_bytes(*path, kMaxRevisionBytes);
  if (!bytes) {
    const bool absent = bytes.error().kind == meeting::MeetingError::Io && bytes.error().io->not_found();
    return fail(absent ? Error::Missing : Error::UnsafeOrChanged);
  }
  // A file whose content does not hash to its own name is treated as changed, even when it is
  // otherwise readable.
  if (digest::sha256_hex(*bytes) != digest) return fail(Error::UnsafeOrChanged);
  return std::move(*bytes);
}

std::expected<ResolvedStoredTranscript, TranscriptArtifactError> inspect_revision_chain(
    const TranscriptRevisionReader& reader, const operations::Uuid& meeting_id, std::string_view digest) {
  // Checked here as well, because a caller's reader may never validate the digest it receives.
  if (!digest::is_lower_hex64(digest)) return fail(Error::ContractMalformed);

  // A digest seen a second time means the parent links loop back on themselves, which is reported
  // as ChainCyclic.
  std::set<std::string> visited;
  std::vector<std::pair<std::string, operations::TranscriptView>> views;  // asked-for first
  std::uint64_t view_bytes = 0;
  std::string current(digest);
  std::string base_bytes;
  std::set<std::uint32_t> withheld;
  for (;;) {
    if (!visited.insert(current).second) return fail(Error::ChainCyclic);
    // Checked before the read, so when views.size() reaches kMaxChainViews (20000) the walk fails
    // even if the next revision is the base; the deepest accepted chain is 19999 views plus its
    // base.
    if (views.size() >= kMaxChainViews) return fail(Error::ChainTooDeep);
    auto bytes = reader(current);
    if (!bytes) return fail(bytes.error());
    // Applied to whatever the reader returns, so no reader can substitute bytes for a digest.
    if (digest::sha256_hex(*bytes) != current) return fail(Error::UnsafeOrChanged);
    auto parsed = json::parse_strict(*bytes);
    if (!parsed || !parsed->is_object()) return fail(Error::ContractMalformed);
    const Json* schema = find(*parsed, "schema");
    // Only the view schema string selects the view path; any other object, including one with no
    // "schema", is checked as a base.
    if (schema != nullptr && schema->is_string() && *schema == operations::kTranscriptViewSchema) {
      auto view = check_view(*bytes, meeting_id);
      if (!view) return fail(view.error());
      const std::uint64_t size = bytes->size();
      // Saturating addition, so the running total cannot wrap around below kMaxChainViewBytes.
      view_bytes = view_bytes > std::numeric_limits<std::uint64_t>::max() - size
                       ? std::numeric_limits<std::uint64_t>::max()
                       : view_bytes + size;
      if (view_bytes > kMaxChainViewBytes) return fail(Error::ChainTooDeep);
      // The parent digest is copied out before the view is moved into `views`.
      std::string parent = view->parent_transcript_sha256;
      views.emplace_back(std::move(current), std::move(*view));
      current = std::move(parent);
      continue;
    }
    auto base = check_base(*parsed);
    if (!base) return fail(base.error());
    withheld = std::move(*base);
    base_bytes = std::move(*bytes);
    break;
  }

  // Walk up from the view nearest the base: each adds exactly one withheld turn.
  const std::string& base_digest = current;
  const std::vector<std::uint32_t> withheld_list(withheld.begin(), withheld.end());
  std::string previous_digest = base_digest;
  std::vector<std::uint32_t> previous;
  // `views` holds the asked-for view first, so reverse iteration starts at the view whose parent
  // is the base.
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    const auto& [view_digest, view] = *it;
    // Every view must name the same base and its immediate predecessor as its parent; for the
    // first view the predecessor is the base itself.
    if (view.base_transcript_sha256 != base_digest || view.parent_transcript_sha256 != previous_digest) {
      return fail(Error::ContractMalformed);
    }
    const auto& next = view.restored_source_turn_indices;
    const bool within_withheld = includes(withheld_list, next);
    // With withheld {2,5,7}, the chain [5] then [2,5] passes. [5] then [2,7] fails as
    // NotOneTurnSuccessor because 5 is dropped, and [5] then [5,9] fails as RestoresUnwithheldTurn
    // because 9 is not withheld.
    const bool sound = includes(next, previous) && next.size() == previous.size() + 1 && within_withheld;
    // When a view restores a turn outside the withheld set, that error is reported rather than the
    // successor error.
    if (!sound) return fail(within_withheld ? Error::NotOneTurnSuccessor : Error::RestoresUnwithheldTurn);
    previous = next;
    previous_digest = view_digest;
  }

  ResolvedStoredTranscript out;
  out.revision.transcript_sha256 = std::string(digest);
  out.revision.base_transcript_sha256 = base_digest;
  // Ends as the asked-for view's restored indices, or stays empty when `digest` names the base
  // itself.
  out.revision.restored_source_turn_indices = std::move(previous);
  // The asked-for view, present only when the walk began at a view.
  if (!views.empty()) out.revision.tip_view = views.front().second;
  out.revision.withheld_turn_indices = std::move(withheld);
  out.base_transcript_bytes = std::move(base_bytes);
  return out;
}

std::expected<ResolvedStoredTranscript, TranscriptArtifactError> resolve_stored_transcript_with(
    const TranscriptRevisionReader& reader, const operations::Uuid& meeting_id, std::string_view digest) {
  return inspect_revision_chain(reader, meeting_id, digest);
}

std::expected<ResolvedStoredTranscript, TranscriptArtifactError> resolve_stored_transcript_primed(
    const std::filesystem::path& meeting_dir, const operations::Uuid& meeting_id, std::string_view digest,
    std::string primed_bytes) {
  // Kept in an optional so the primed bytes are handed out at most once; they are still hashed by
  // the walk like any read.
  std::optional<std::string> primed(std::move(primed_bytes));
  const std::string asked(digest);
  // Captures locals by reference, which holds because inspect_revision_chain calls the reader only
  // during this function.
  TranscriptRevisionReader reader =
      [&](std::string_view wanted) -> std::expected<std::string, TranscriptArtifactError> {
    if (wanted == asked && primed) {
      std::string bytes = std::move(*primed);
      primed.reset();
      return bytes;
    }
    return read_revision(meeting_dir, wanted);
  };
  return inspect_revision_chain(reader, meeting_id, digest);
}

std::expected<InspectedTranscriptRevision, TranscriptArtifactError>
StoredTranscriptArtifactInspector::inspect_revision(const std::filesystem::path& meeting_dir,
                                                    const operations::Uuid& meeting_id,
                                                    std::string_view digest) const {
  // The same walk over read_revision; the base bytes are dropped and only the revision is
  // returned.
  TranscriptRevisionReader reader = [&](std::string_view wanted) { return read_revision(meeting_dir, wanted); };
  auto resolved = inspect_revision_chain(reader, meeting_id, digest);
  if (!resolved) return fail(resolved.error());
  return std::move(resolved->revision);
}

}  // namespace session_core::transcript_restoration
