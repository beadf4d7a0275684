/*
 * Reads the speaker-suggestion review files of one meeting and turns a single valid set into
 * per-microphone-turn cluster lists. read_current lists the directory and checks each file's name
 * against the SHA-256 of its bytes. It parses the file with parse_stored_suggestion and, when its
 * digests match the given transcript and recording, applies the set rules in validate_set.
 * validate_set groups intervals by cluster and merges each with merge_cluster into sorted disjoint
 * ranges with prefix sums. Those ranges check the stated seconds per turn and, through
 * overlap_regions, flag turns where two clusters speak at once. Every failure becomes an
 * "unavailable" result with a fixed message.
 */
#include "speaker_suggestion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include <utf8proc.h>

#include "digest.hpp"
#include "fsx.hpp"
#include "meeting_files.hpp"

namespace desktop::speaker_suggestion {
namespace {

using session_core::json::Json;
namespace sj = session_core::json;

constexpr std::string_view kClusterPrefix = "cluster-";
constexpr std::string_view kReviewRequired = "review-required";
constexpr std::string_view kNoSpeakers = "no-speakers";
// Up to this many merged ranges of one cluster in one turn are summed one by
// one, exactly as union_seconds would; beyond it a prefix sum bounds the work
// (equal within rounding, far inside the presence tolerance).
constexpr std::size_t kSequentialSumLimit = 64;

// strong_order gives a total order over doubles, including NaN and signed zeros, so sorting stays
// well defined even on values that later checks reject.
bool total_less(double a, double b) { return std::strong_order(a, b) < 0; }

// Orders ranges by start, then by end, under the same total order; merge_cluster and union_seconds
// rely on start order to merge in one pass.
bool range_less(const std::pair<double, double>& a, const std::pair<double, double>& b) {
  const auto first = std::strong_order(a.first, b.first);
  if (first != 0) return first < 0;
  return std::strong_order(a.second, b.second) < 0;
}

// --- parsing ---------------------------------------------------------------

std::optional<double> number(const Json& object, std::string_view key) {
  // Any JSON number, integer or not, is read as a double; a missing key or a value of another type
  // gives nothing.
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> text(const Json& object, std::string_view key) {
  auto value = sj::get_string(object, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Values above 2^32-1 are rejected rather than truncated, so a source_turn_index of 4294967296
// makes the turn entry, and so the file, fail to parse.
std::optional<std::uint32_t> u32(const Json& object, std::string_view key) {
  auto value = sj::get_u64(object, key);
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<StoredSource> parse_source(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  if (!sj::require_keys(value, {"transcript_sha256", "microphone_audio_sha256", "diarizer_executable_sha256",
                                "diarizer_model_sha256", "diarizer_output_sha256"})) {
    return std::nullopt;
  }
  StoredSource source;
  auto a = text(value, "transcript_sha256");
  auto b = text(value, "microphone_audio_sha256");
  auto c = text(value, "diarizer_executable_sha256");
  auto d = text(value, "diarizer_model_sha256");
  auto e = text(value, "diarizer_output_sha256");
  // Only presence and string type are checked here; the hex form of each digest is checked later
  // in validate_set.
  if (!a || !b || !c || !d || !e) return std::nullopt;
  return StoredSource{std::move(*a), std::move(*b), std::move(*c), std::move(*d), std::move(*e)};
}

std::optional<StoredInterval> parse_interval(const Json& value) {
  if (!value.is_object() || !sj::require_keys(value, {"start", "end", "cluster"})) return std::nullopt;
  auto start = number(value, "start");
  auto end = number(value, "end");
  auto cluster = text(value, "cluster");
  // Only types are checked here; finiteness, start < end, the duration bound and the cluster name
  // are set rules applied in validate_set.
  if (!start || !end || !cluster) return std::nullopt;
  return StoredInterval{*start, *end, std::move(*cluster)};
}

std::optional<StoredTurnSuggestion> parse_turn(const Json& value) {
  if (!value.is_object() || !sj::require_keys(value, {"source_turn_index", "speaker_presence"})) {
    return std::nullopt;
  }
  auto index = u32(value, "source_turn_index");
  auto presence = sj::get_array(value, "speaker_presence");
  if (!index || !presence) return std::nullopt;
  StoredTurnSuggestion turn{*index, {}};
  turn.speaker_presence.reserve((*presence)->size());
  // One malformed presence entry rejects the turn and so the whole file; an empty list parses, and
  // validate_set then requires that no cluster is heard in the turn.
  for (const Json& entry : **presence) {
    if (!entry.is_object() || !sj::require_keys(entry, {"cluster", "seconds"})) return std::nullopt;
    auto cluster = text(entry, "cluster");
    auto seconds = number(entry, "seconds");
    if (!cluster || !seconds) return std::nullopt;
    turn.speaker_presence.push_back({std::move(*cluster), *seconds});
  }
  return turn;
}

// --- the set rules ---------------------------------------------------------

// One cluster's intervals merged into disjoint ranges sorted by start (the
// ranges union_seconds would build), with running sums of their lengths.
struct ClusterRanges {
  std::string name;
  std::vector<std::pair<double, double>> merged;
  std::vector<double> prefix;  // prefix[i] = sum of the lengths of merged[0..i)

  // Index of the first range that ends after `start`; ranges from there on
  // that begin before the turn's end have a piece of positive length in it.
  std::size_t first_after(double start) const {
    // merged is sorted and disjoint, so the ranges ending at or before start form a prefix and a
    // binary search finds its end. Example: ranges [0,1) and [2,3) with start 1 give index 1,
    // since a range ending exactly at the turn's start does not reach into it.
    auto it = std::partition_point(merged.begin(), merged.end(),
                                   [start](const auto& range) { return !(range.second > start); });
    return static_cast<std::size_t>(it - merged.begin());
  }

  bool heard_in(double start, double end) const {
    const std::size_t i = first_after(start);
    // Touching does not count at the far end either: a range starting exactly at end lies outside
    // the turn.
    return i < merged.size() && merged[i].first < end;
  }

  // union_seconds of this cluster's intervals clipped to [start, end).
  double seconds_in(double start, double end) const {
    const std::size_t first = first_after(start);
    // The loop counts the ranges that meet the turn but stops once there are 65, so a turn
    // spanning thousands of ranges is not walked in full.
    std::size_t last = first;
    while (last < merged.size() && merged[last].first < end && last - first <= kSequentialSumLimit) ++last;
    if (last - first <= kSequentialSumLimit) {
      double sum = 0;
      for (std::size_t i = first; i < last; ++i) {
        // Each range is clipped to the turn; only the first and last can stick out, the others
        // give their full length.
        sum += std::min(merged[i].second, end) - std::max(merged[i].first, start);
      }
      return sum;
    }
    // Many ranges: the clipped first and last plus the whole ranges between.
    auto after_end = std::partition_point(merged.begin() + static_cast<std::ptrdiff_t>(first), merged.end(),
                                          [end](const auto& range) { return range.first < end; });
    last = static_cast<std::size_t>(after_end - merged.begin());
    const auto clipped = [&](std::size_t i) {
      return std::min(merged[i].second, end) - std::max(merged[i].first, start);
    };
    // prefix[last - 1] - prefix[first + 1] totals merged[first+1 .. last-2], the ranges wholly
    // inside the turn. This path runs only with more than 64 ranges, so first + 1 < last - 1.
    // Example: 70 ranges of length 1 all inside the turn give 1 + (69 - 1) + 1 = 70.
    return clipped(first) + (prefix[last - 1] - prefix[first + 1]) + clipped(last - 1);
  }
};

ClusterRanges merge_cluster(std::string name, std::vector<std::pair<double, double>> ranges) {
  std::sort(ranges.begin(), ranges.end(), range_less);
  // prefix starts with the 0 of the empty prefix, so it ends with merged.size() + 1 entries.
  ClusterRanges out{std::move(name), {}, {0.0}};
  for (const auto& range : ranges) {
    // In start order a range joins the previous one when it starts at or before that one's end, so
    // touching ranges join. Example: [0,1], [1,2], [3,4] become [0,2], [3,4] with prefix 0, 2, 3.
    if (out.merged.empty() || range.first > out.merged.back().second) {
      out.merged.push_back(range);
    } else {
      out.merged.back().second = std::max(out.merged.back().second, range.second);
    }
  }
  out.prefix.reserve(out.merged.size() + 1);
  for (const auto& range : out.merged) out.prefix.push_back(out.prefix.back() + (range.second - range.first));
  return out;
}

// Where at least two different clusters speak at once, as disjoint ranges of
// positive length sorted by start. Touching ranges never count.
std::vector<std::pair<double, double>> overlap_regions(const std::vector<ClusterRanges>& clusters) {
  struct Event {
    double at;
    int delta;  // -1 (an end) sorts before +1 (a start) at the same time
  };
  std::vector<Event> events;
  for (const auto& cluster : clusters) {
    for (const auto& range : cluster.merged) {
      events.push_back({range.first, +1});
      events.push_back({range.second, -1});
    }
  }
  // With ends sorted before starts at equal times, a range ending at 5 and another starting at 5
  // never lift active to 2 there, so speakers who only touch yield no region.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    if (a.at != b.at) return a.at < b.at;
    return a.delta < b.delta;
  });
  std::vector<std::pair<double, double>> regions;
  int active = 0;
  double opened = 0;
  // Within one cluster the merged ranges are disjoint and never touch, so active counts distinct
  // clusters, and active >= 2 means two clusters at once.
  for (const Event& event : events) {
    const int before = active;
    active += event.delta;
    if (before < 2 && active >= 2) opened = event.at;
    // A region closes when the count drops below two; event.at > opened drops regions of zero
    // length.
    if (before >= 2 && active < 2 && event.at > opened) regions.emplace_back(opened, event.at);
  }
  return regions;
}

// This is the same search as first_after, run over the disjoint regions: the first region ending
// after start overlaps the turn only if it begins before end.
bool overlaps_turn(const std::vector<std::pair<double, double>>& regions, double start, double end) {
  auto it = std::partition_point(regions.begin(), regions.end(),
                                 [start](const auto& region) { return !(region.second > start); });
  return it != regions.end() && it->first < end;
}

// Rejects NaN, infinities, negative starts and empty or reversed spans, so [0, 0) fails.
bool finite_in_range(double start, double end) {
  return std::isfinite(start) && std::isfinite(end) && 0 <= start && start < end;
}

// The SuggestionTurn list of a set that belongs, or nothing when a set rule fails.
std::optional<std::vector<SuggestionTurn>> validate_set(const StoredSuggestion& set,
                                                        std::string_view transcript_sha256,
                                                        std::string_view microphone_sha256,
                                                        std::span<const PresentedTurnSpan> turns) {
  using session_core::digest::is_lower_hex64;
  // 1-2
  if (set.schema != kSuggestionSchema) return std::nullopt;
  // Both caller digests must be well formed and equal to the set's own. The three diarizer digests
  // only need to be well formed, since nothing here compares their values.
  if (!is_lower_hex64(transcript_sha256) || !is_lower_hex64(microphone_sha256) ||
      set.source.transcript_sha256 != transcript_sha256 ||
      set.source.microphone_audio_sha256 != microphone_sha256 ||
      !is_lower_hex64(set.source.diarizer_executable_sha256) ||
      !is_lower_hex64(set.source.diarizer_model_sha256) || !is_lower_hex64(set.source.diarizer_output_sha256)) {
    return std::nullopt;
  }
  // 3-5
  if (!std::isfinite(set.duration_seconds) || !(set.duration_seconds > 0) ||
      set.duration_seconds > kMaxDurationSeconds) {
    return std::nullopt;
  }
  if (set.intervals.size() > kMaxIntervals || set.anonymous_cluster_count > kMaxClusters) return std::nullopt;
  const bool review_required = set.status == kReviewRequired;
  // Only the two statuses are accepted; rule 8 below ties each to what the set may contain.
  if (!review_required && set.status != kNoSpeakers) return std::nullopt;
  // 6
  std::map<std::string, std::vector<std::pair<double, double>>> by_cluster;
  for (const StoredInterval& interval : set.intervals) {
    // Each interval must lie within [0, duration]; an interval ending exactly at the duration is
    // allowed.
    if (!finite_in_range(interval.start, interval.end) || interval.end > set.duration_seconds) {
      return std::nullopt;
    }
    if (!valid_cluster(interval.cluster)) return std::nullopt;
    by_cluster[interval.cluster].emplace_back(interval.start, interval.end);
  }
  // 7: the map's keys are the distinct names in ascending byte order.
  if (by_cluster.size() != set.anonymous_cluster_count) return std::nullopt;
  std::size_t k = 1;
  for (const auto& [name, ranges] : by_cluster) {
    // Cluster numbers must run 1..n with no gap. With at most 8 clusters every name has a single
    // digit, so byte order equals numeric order. Example: {cluster-1, cluster-3} fails at k = 2,
    // and a name valid_cluster accepts, such as cluster-01, also fails here.
    if (name != std::string(kClusterPrefix) + std::to_string(k)) return std::nullopt;
    ++k;
  }
  const std::size_t n = by_cluster.size();
  // 8
  if (review_required && n < 1) return std::nullopt;
  // Together with the check above, a review-required set must name at least one cluster. A
  // no-speakers set must carry no intervals and no presence in any turn entry.
  if (!review_required) {
    if (n != 0 || !set.intervals.empty()) return std::nullopt;
    for (const auto& entry : set.mic_turn_suggestions) {
      if (!entry.speaker_presence.empty()) return std::nullopt;
    }
  }
  // 9
  std::map<std::uint32_t, const PresentedTurnSpan*> microphone;
  // Only microphone turns take part; each must have a valid span and a distinct source_turn_index,
  // or the whole set is rejected.
  for (const PresentedTurnSpan& turn : turns) {
    if (!turn.is_microphone) continue;
    if (!finite_in_range(turn.start, turn.end)) return std::nullopt;
    if (!microphone.emplace(turn.source_turn_index, &turn).second) return std::nullopt;
  }
  // 10
  if (set.mic_turn_suggestions.size() != microphone.size()) return std::nullopt;

  std::vector<ClusterRanges> clusters;
  clusters.reserve(n);
  // by_cluster's order is kept, so clusters stays in ascending name order, as the name check above
  // proved.
  for (auto& [name, ranges] : by_cluster) clusters.push_back(merge_cluster(name, std::move(ranges)));
  const auto regions = overlap_regions(clusters);

  // 11-12
  std::set<std::uint32_t> answered;
  std::vector<SuggestionTurn> out;
  out.reserve(set.mic_turn_suggestions.size());
  for (const StoredTurnSuggestion& entry : set.mic_turn_suggestions) {
    auto found = microphone.find(entry.source_turn_index);
    // Each entry must name a microphone turn, and only once; with the counts already equal,
    // entries and turns match one to one.
    if (found == microphone.end() || !answered.insert(entry.source_turn_index).second) return std::nullopt;
    if (entry.speaker_presence.size() > n) return std::nullopt;
    const double start = found->second->start;
    const double end = found->second->end;

    std::map<std::string_view, double> presence;
    for (const StoredPresence& p : entry.speaker_presence) {
      if (!by_cluster.contains(p.cluster)) return std::nullopt;
      // Stated seconds must be finite and positive, so a cluster that is not heard must be left
      // out rather than listed with zero.
      if (!std::isfinite(p.seconds) || !(p.seconds > 0)) return std::nullopt;
      if (!presence.emplace(p.cluster, p.seconds).second) return std::nullopt;
    }
    std::size_t heard = 0;
    // Every cluster heard in the turn must be stated, with seconds within kPresenceTolerance of
    // its clipped union. Comparing the heard count with the stated count then proves no stated
    // cluster is silent. Example: cluster-1 and cluster-2 stated while only cluster-1 is heard
    // gives heard 1 against 2, and the set fails.
    for (const ClusterRanges& cluster : clusters) {
      if (!cluster.heard_in(start, end)) continue;
      ++heard;
      auto stated = presence.find(cluster.name);
      if (stated == presence.end()) return std::nullopt;
      if (std::abs(cluster.seconds_in(start, end) - stated->second) > kPresenceTolerance) return std::nullopt;
    }
    if (heard != presence.size()) return std::nullopt;

    SuggestionTurn turn;
    turn.source_turn_index = entry.source_turn_index;
    // presence is a std::map, so clusters come out in ascending byte order.
    for (const auto& [name, seconds] : presence) turn.clusters.emplace_back(name);
    turn.has_overlap = overlaps_turn(regions, start, end);
    out.push_back(std::move(turn));
  }
  // Confirms that every microphone turn received an entry.
  if (answered.size() != microphone.size()) return std::nullopt;
  return out;
}

// 64 hex digits plus ".json" make 69 characters.
bool is_review_file_name(std::string_view name) {
  return name.size() == 69 && name.ends_with(".json") &&
         session_core::digest::is_lower_hex64(name.substr(0, 64));
}

// utf8proc_iterate returns a negative code for an invalid or truncated sequence; that or zero ends
// with false. An empty name counts as UTF-8.
bool is_utf8(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t c = 0;
    const auto used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                       static_cast<utf8proc_ssize_t>(text.size() - offset), &c);
    if (used <= 0) return false;
    offset += static_cast<std::size_t>(used);
  }
  return true;
}

// Lets unique_ptr close the DIR stream, which also closes the descriptor handed over by fdopendir.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Every field is read first and checked together, so any missing or mistyped field yields nothing;
// a single bad interval or turn entry rejects the whole file.
std::optional<StoredSuggestion> parse_stored_suggestion(std::string_view bytes) {
  auto parsed = sj::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  if (!sj::require_keys(root, {"schema", "status", "source", "duration_seconds", "anonymous_cluster_count",
                               "intervals", "mic_turn_suggestions"})) {
    return std::nullopt;
  }
  StoredSuggestion set;
  auto schema = text(root, "schema");
  auto status = text(root, "status");
  auto source = parse_source(root["source"]);
  auto duration = number(root, "duration_seconds");
  auto count = sj::get_u64(root, "anonymous_cluster_count");
  auto intervals = sj::get_array(root, "intervals");
  auto turns = sj::get_array(root, "mic_turn_suggestions");
  if (!schema || !status || !source || !duration || !count || !intervals || !turns) return std::nullopt;
  set.schema = std::move(*schema);
  set.status = std::move(*status);
  set.source = std::move(*source);
  set.duration_seconds = *duration;
  // The count is kept as uint64 here; validate_set compares it with kMaxClusters and with the
  // number of distinct cluster names.
  set.anonymous_cluster_count = *count;
  set.intervals.reserve((*intervals)->size());
  for (const Json& value : **intervals) {
    auto interval = parse_interval(value);
    if (!interval) return std::nullopt;
    set.intervals.push_back(std::move(*interval));
  }
  set.mic_turn_suggestions.reserve((*turns)->size());
  for (const Json& value : **turns) {
    auto turn = parse_turn(value);
    if (!turn) return std::nullopt;
    set.mic_turn_suggestions.push_back(std::move(*turn));
  }
  return set;
}

// Only the fields belonging to the state are written, and the turn entries use camelCase keys.
Json SuggestionsRead::to_json() const {
  Json out = Json::object();
  switch (state) {
    case State::None:
      out["state"] = "none";
      break;
    case State::ReviewRequired: {
      out["state"] = "review-required";
      Json list = Json::array();
      for (const SuggestionTurn& turn : suggestion.turns) {
        Json entry = Json::object();
        entry["sourceTurnIndex"] = turn.source_turn_index;
        entry["clusters"] = turn.clusters;
        entry["hasOverlap"] = turn.has_overlap;
        list.push_back(std::move(entry));
      }
      Json set = Json::object();
      set["turns"] = std::move(list);
      out["suggestion"] = std::move(set);
      break;
    }
    case State::Unavailable:
      out["state"] = "unavailable";
      out["message"] = message;
      break;
  }
  return out;
}

SuggestionsRead read_current(const std::filesystem::path& meeting_dir, std::string_view transcript_sha256,
                             std::string_view microphone_sha256, std::span<const PresentedTurnSpan> turns) {
  const std::filesystem::path directory = meeting_dir / kSuggestionsDirName;
  struct stat status {};
  // lstat does not follow a final symlink. A missing directory means there are no suggestions; any
  // other failure means the data cannot be read.
  if (::lstat(directory.c_str(), &status) != 0) {
    return errno == ENOENT ? SuggestionsRead::none() : SuggestionsRead::unavailable(kCannotRead);
  }
  if (!session_core::meeting::require_private_directory(directory)) return SuggestionsRead::unavailable(kInvalid);
  // O_DIRECTORY and O_NOFOLLOW make the open fail when the path is a symlink or not a directory.
  auto opened = session_core::fsx::open_at(AT_FDCWD, directory.string(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!opened) return SuggestionsRead::unavailable(kCannotRead);
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(opened->get()));
  if (!listing) return SuggestionsRead::unavailable(kCannotRead);
  // release happens only after fdopendir succeeded; on the failure path above, opened still owns
  // and closes the descriptor.
  opened->release();  // owned by the listing now

  std::size_t entries = 0;
  std::vector<std::optional<std::vector<SuggestionTurn>>> candidates;
  for (;;) {
    // errno is cleared before each readdir because a null return means both end of listing and
    // error, and only errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return SuggestionsRead::unavailable(kInvalid);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Every entry counts toward the cap, including files for other transcripts that are skipped
    // later.
    if (++entries > kMaxEntries) return SuggestionsRead::unavailable(kTooManyFiles);
    // The name is checked before the read: same outcome, and a stray large
    // file is not read for nothing.
    if (!is_utf8(name) || !is_review_file_name(name)) return SuggestionsRead::unavailable(kInvalid);
    auto bytes = session_core::meeting::read_private_bytes(directory / std::string(name), kReviewSetCap);
    if (!bytes) return SuggestionsRead::unavailable(kInvalid);
    // The bytes must hash to the file's own name, so a file whose contents differ from its name is
    // rejected.
    if (session_core::digest::sha256_hex(*bytes) != name.substr(0, 64)) {
      return SuggestionsRead::unavailable(kInvalid);
    }
    auto set = parse_stored_suggestion(*bytes);
    if (!set) return SuggestionsRead::unavailable(kInvalid);
    if (set->source.transcript_sha256 != transcript_sha256 ||
        set->source.microphone_audio_sha256 != microphone_sha256) {
      continue;  // another transcript or recording
    }
    // validate_set repeats the digest match and also applies every set rule; a matching set that
    // breaks any of them makes the whole read unavailable.
    auto projected = validate_set(*set, transcript_sha256, microphone_sha256, turns);
    if (!projected) return SuggestionsRead::unavailable(kInvalid);
    // A no-speakers set still counts as a candidate, so it conflicts with any other matching set.
    if (set->status == kReviewRequired) {
      candidates.emplace_back(std::move(*projected));
    } else {
      candidates.emplace_back(std::nullopt);
    }
  }
  // No matching file reads as none, and two or more need a single set. A lone no-speakers set also
  // reads as none.
  if (candidates.empty()) return SuggestionsRead::none();
  if (candidates.size() > 1) return SuggestionsRead::unavailable(kNeedSingleSet);
  if (!candidates.front()) return SuggestionsRead::none();
  return SuggestionsRead::review_required(SuggestionSet{std::move(*candidates.front())});
}

// Sorts by start and merges any range that starts at or before the running end, so touching ranges
// join. Example: [0,1], [1,2], [3,4] give (2 - 0) + (4 - 3) = 3.
double union_seconds(std::vector<std::pair<double, double>> ranges) {
  if (ranges.empty()) return 0;
  if (ranges.size() == 1) return ranges.front().second - ranges.front().first;
  std::sort(ranges.begin(), ranges.end(), range_less);
  double sum = 0;
  double start = ranges.front().first;
  double end = ranges.front().second;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first > end) {
      sum += end - start;
      start = ranges[i].first;
      end = ranges[i].second;
    } else {
      end = std::max(end, ranges[i].second);
    }
  }
  return sum + (end - start);
}

bool intervals_overlap_in_turn(std::span<const StoredInterval> intervals, double turn_start, double turn_end) {
  struct Piece {
    double start;
    double end;
    std::string_view cluster;
  };
  std::vector<Piece> pieces;
  for (const StoredInterval& interval : intervals) {
    // Each interval is clipped to the turn, and pieces of zero or negative length are dropped, so
    // merely touching the turn's edge counts for nothing.
    const double start = std::max(interval.start, turn_start);
    const double end = std::min(interval.end, turn_end);
    if (end > start) pieces.push_back({start, end, interval.cluster});
  }
  // The stable sort by start keeps file order among pieces that start together.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return total_less(a.start, b.start); });
  std::map<std::string_view, double> latest_end;
  for (const Piece& piece : pieces) {
    // latest_end holds each cluster's furthest end so far. Since pieces arrive in start order,
    // another cluster whose end passes this piece's start is still speaking. Example: cluster-1
    // [0,2) then cluster-2 [2,3) gives 2 > 2, false, so no overlap.
    for (const auto& [cluster, end] : latest_end) {
      if (cluster != piece.cluster && end > piece.start) return true;
    }
    auto [it, inserted] = latest_end.emplace(piece.cluster, piece.end);
    if (!inserted) it->second = std::max(it->second, piece.end);
  }
  return false;
}

bool valid_cluster(std::string_view name) {
  if (name.size() <= kClusterPrefix.size() || !name.starts_with(kClusterPrefix)) return false;
  std::string_view digits = name.substr(kClusterPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  // The value only needs to stay small: the loop stops as soon as it passes 8, however many digits
  // follow. Examples: cluster-007 gives 7 and passes, while cluster-9 and cluster-0 fail.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 8) {
      // Leading zeros keep the value small; anything past 8 is out of range.
      return false;
    }
  }
  return value >= 1;
}

}  // namespace desktop::speaker_suggestion
