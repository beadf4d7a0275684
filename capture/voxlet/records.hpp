// The two records voxlet writes, "voxlet-capability/1" and
// "speech-engine-result/1", and the one way they reach the output file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "json.hpp"

namespace voxlet {

enum class CapabilityState { Unavailable, AssetsRequired, Ready };
std::string_view wire_name(CapabilityState state);  // "unavailable", "assets-required", "ready"

// What the speech engine can do for one locale.
struct Capability {
  CapabilityState state = CapabilityState::Unavailable;
  std::optional<std::string> reason;  // absent for Ready
  std::string locale;
  std::string os_version;  // never empty
  std::string asset_identity = "os-managed";
};

// A timed span of text; `end` is always greater than `start`.
struct Segment {
  std::string text;
  double start = 0;
  double end = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};
using Utterance = Segment;

// One pass of the engine over the file.
struct Run {
  std::int64_t repeat = 0;
  double process_seconds = 0;
  double total_seconds = 0;
  std::string text;
  std::vector<Segment> segments;
  std::vector<Utterance> utterances;
  std::int64_t timing_issue_count = 0;
  std::uint64_t process_peak_rss_bytes = 0;
  std::string timing_granularity;
};

struct Result {
  std::string engine = "apple";  // the protocol's engine word, which callers check
  std::optional<std::string> engine_version;  // success only
  std::string model_identity;
  std::string locale;
  double setup_seconds = 0;
  std::vector<Run> runs;
  std::string status;  // "ok" or "error"
  std::optional<std::string> error;
  std::string memory_scope = "process-only; Apple system service not included";
};

session_core::json::Json to_json(const Capability& capability);
session_core::json::Json to_json(const Result& result);

// The failure records of a run whose arguments parsed.
Capability failure_capability(const std::string& requested_locale, std::string reason,
                              std::string os_version);
Result failure_result(const std::string& requested_locale);

// Compact JSON with sorted keys and no final line break.
std::expected<std::string, HelperError> encode(const session_core::json::Json& record);

// Stores the encoded record at `path` atomically. The temporary sibling is
// created with mode 0600, so the record is never visible, under any name, with
// wider permissions; it is flushed and then renamed over the target.
std::expected<void, HelperError> write_record(const std::string& path,
                                              const session_core::json::Json& record);

}  // namespace voxlet
