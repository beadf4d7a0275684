/*
 * Turns voice sessions and comparison speech into enrollment guidance: shortfalls, advisories,
 * running totals, an overall status and a headline sentence. evaluate_enrollment_evidence checks
 * the sessions, then the analyzer versions, then the comparison speech, then material still
 * unprepared, appending shortfalls in that order. It then moves the blocking kinds to the front
 * without reordering either group. Finally it derives the status from what was found and takes the
 * headline from the first shortfall's sentence().
 */
#include "enrollment_guidance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <initializer_list>
#include <set>

#include "json.hpp"
#include "utf8_text.hpp"

namespace session_core::enrollment_guidance {

namespace {

using Kind = ShortfallKind;

// Clamps at the 32-bit maximum: 4000000000 + 1000000000 gives 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(sum);
}

std::uint32_t count_u32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Seconds as the sentences show them: no decimal places, rounded.
std::string whole(double value) {
  // Large enough for any finite double in %.0f, whose widest form has 309 digits and a sign; 59.6
  // prints as "60".
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

// Fills each "{}" of `pattern` with the next value, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    // A placeholder left without a value stays as a literal "{}", and spare values are ignored:
    // "{} of {}" with "1" and "2" gives "1 of 2".
    if (pattern.substr(at, 2) == "{}" && next != values.end()) {
      out += *next++;
      ++at;
    } else {
      out += pattern[at];
    }
  }
  return out;
}

// The label as a quoted string with escapes, whatever bytes it holds.
std::string quoted_label(std::string_view label) {
  // Written as a JSON string, so quotes and control characters are escaped; if the writer fails,
  // an empty quoted string is shown instead.
  auto text = json::write_compact(json::Json(utf8_text::lossy(label)));
  return text ? *text : std::string("\"\"");
}

EnrollmentShortfall make(Kind kind, std::uint32_t value = 0, std::uint32_t required = 0) {
  EnrollmentShortfall s;
  s.kind = kind;
  s.value = value;
  s.required = required;
  return s;
}
EnrollmentShortfall naming(Kind kind, std::string text) {
  EnrollmentShortfall s = make(kind);
  s.text = std::move(text);
  return s;
}

// Only an exact byte match with one of the two labels is permitted; differences in case or spacing
// are not.
bool permitted(std::string_view label) { return label == kConsentingPerson || label == kPublicOrLicensed; }

// Called only when there are shortfalls, so two or more sessions here means work is still needed.
EnrollmentStatus by_session_count(std::uint32_t sessions) {
  if (sessions == 0) return EnrollmentStatus::NoSessions;
  if (sessions == 1) return EnrollmentStatus::OneSession;
  return EnrollmentStatus::SessionsIncomplete;
}

}  // namespace

// These six kinds set the status to Blocked and are sorted ahead of all others. Every other kind
// leaves the status to the session and comparison checks.
bool is_blocking(ShortfallKind kind) {
  switch (kind) {
    case Kind::CaptureTimeMissing:
    case Kind::DuplicateSession:
    case Kind::ComparisonNotPermitted:
    case Kind::DuplicateComparison:
    case Kind::MixedAnalyzerVersions:
    case Kind::AnalyzerVersionMismatch:
      return true;
    default:
      return false;
  }
}

// Each kind reads its own fields: counts from value and required, durations from seconds and
// required_seconds, and the label from text.
std::string EnrollmentShortfall::sentence() const {
  switch (kind) {
    case Kind::CaptureTimeMissing:
      return "One voice session does not record when it was captured, so nothing establishes it as a separate "
             "session. Record it again.";
    case Kind::TooFewSessions:
      return fill(
          "{} of {} voice sessions recorded. A setting tuned on one session alone cannot be trusted, so the app "
          "needs both before it offers one.",
          {std::to_string(value), std::to_string(required)});
    case Kind::SessionsTooClose:
      return fill(
          "Two voice sessions were recorded {} minutes apart. Return at least {} minutes after the first one \u2014 "
          "a different day is ideal \u2014 and record again.",
          {std::to_string(value), std::to_string(required)});
    case Kind::DuplicateSession:
      return "The same recording was supplied as more than one voice session. Pieces of one recording are not "
             "separate sessions, and carry none of the session-to-session variation the second one is for. Record "
             "another session instead.";
    case Kind::SessionTooThin:
      return fill(
          "One voice session holds {} judgeable speech segments and each needs {}. Only speech of at least 2 "
          "seconds counts, so record that session again and talk normally throughout.",
          {std::to_string(value), std::to_string(required)});
    case Kind::TooFewSegments:
      return fill(
          "{} judgeable speech segments across your sessions can express at most one measured option, and setup "
          "offers a choice rather than a single setting; {} are needed. Record a longer session.",
          {std::to_string(value), std::to_string(required)});
    case Kind::ComparisonMissing:
      return "Supply permitted speech that is not you: at least 60 seconds across at least 20 segments. Use "
             "public-domain or licensed playback, or a person who knowingly consents to make this recording. "
             "Without it the threshold says how much of you it drops and nothing about what it lets through.";
    case Kind::ComparisonNotPermitted:
      return fill(
          "A comparison recording is labelled {}, which is not a permitted source. Use public-domain or licensed "
          "playback, or a person who knowingly consents. Do not use a private conversation, an unaware bystander, "
          "or unlicensed program audio.",
          {quoted_label(text)});
    case Kind::DuplicateComparison:
      return "The same comparison recording was supplied more than once. One recording cannot raise the evidence "
             "by appearing twice. Supply different permitted speech.";
    case Kind::ComparisonTooShort:
      return fill(
          "{} of {} seconds of judgeable comparison speech. Supply more permitted speech that is not you.",
          {whole(seconds), whole(required_seconds)});
    case Kind::ComparisonTooFewSegments:
      return fill(
          "{} of {} comparison speech segments. One long passage cannot stand in for a spread of separate ones.",
          {std::to_string(value), std::to_string(required)});
    case Kind::MaterialPending:
      // The count is widened to 64 bits before the addition, so two counts near the 32-bit maximum
      // show their true sum instead of wrapping.
      return fill(
          "{} recording(s) are stored whole, waiting for their private voice material to be prepared. Nothing "
          "more to record for them; they do not count until that completes.",
          {std::to_string(std::uint64_t{value} + pending_comparisons)});
    case Kind::MixedAnalyzerVersions:
      return "Stored voice material was prepared with different versions of the voice analyzer and cannot be "
             "combined into one profile. Setup must restart under the current version.";
    case Kind::AnalyzerVersionMismatch:
      return "Stored voice material was prepared with a different version of the voice analyzer than this app "
             "uses, so it cannot become a profile here. Setup must restart under the current version.";
  }
  // Reached only for a value outside the enumerators, which yields an empty sentence.
  return {};
}

EnrollmentGuidance evaluate_enrollment_evidence(const EnrollmentEvidence& evidence,
                                                const std::optional<std::string>& expected_analyzer_version) {
  EnrollmentGuidance out;
  auto& found = out.shortfalls;
  const auto& sessions = evidence.voice_sessions;
  const auto& comparisons = evidence.comparison_speech;
  out.session_count = count_u32(sessions.size());
  for (const auto& s : sessions) out.session_segments = saturating_add(out.session_segments, s.judgeable_segments);

  // 1-3: the sessions.
  const bool time_missing =
      std::any_of(sessions.begin(), sessions.end(), [](const auto& s) { return !s.captured_at_epoch_seconds; });
  // One missing capture time also skips the spacing check below, since the times cannot all be
  // sorted.
  if (time_missing) found.push_back(make(Kind::CaptureTimeMissing));
  // Zero sessions still report TooFewSessions, with a value of 0.
  if (sessions.size() < kRequiredSessions) {
    found.push_back(make(Kind::TooFewSessions, out.session_count, kRequiredSessions));
  }
  // The remaining session checks need at least one session; otherwise min_element below would
  // return an end iterator that is then dereferenced.
  if (!sessions.empty()) {
    std::set<std::string_view> seen;
    for (const auto& s : sessions) {
      // Every repeat after the first is reported, so three copies of one recording give two
      // DuplicateSession shortfalls.
      if (!seen.insert(s.recording_identity).second) {
        found.push_back(naming(Kind::DuplicateSession, s.recording_identity));
      }
    }
    if (sessions.size() >= 2 && !time_missing) {
      std::vector<std::uint64_t> times;
      for (const auto& s : sessions) times.push_back(*s.captured_at_epoch_seconds);
      // Sorting makes each gap non-negative and between neighbouring times. Only the first
      // too-close gap is reported, in whole minutes rounded down, so 1799 seconds shows as 29.
      std::sort(times.begin(), times.end());
      for (std::size_t i = 1; i < times.size(); ++i) {
        const std::uint64_t gap = times[i] - times[i - 1];
        if (gap < kRequiredSpacingSeconds) {
          found.push_back(make(Kind::SessionsTooClose, static_cast<std::uint32_t>(gap / 60), kRequiredSpacingMinutes));
          break;
        }
      }
    }
    // Only the thinnest session is reported, once, however many fall short.
    const auto thinnest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
                            return a.judgeable_segments < b.judgeable_segments;
                          })->judgeable_segments;
    if (thinnest < kRequiredSessionSegments) {
      found.push_back(make(Kind::SessionTooThin, thinnest, kRequiredSessionSegments));
    }
    // Below the required total is a shortfall; between the required and the advised totals is only
    // an advisory, which never affects the status.
    if (sessions.size() >= 2) {
      if (out.session_segments < kRequiredTotalSegments) {
        found.push_back(make(Kind::TooFewSegments, out.session_segments, kRequiredTotalSegments));
      } else if (out.session_segments < kAdvisedTotalSegments) {
        out.advisories.push_back({out.session_segments, kAdvisedTotalSegments});
      }
    }
  }

  // 4: one analyzer version across everything prepared.
  std::set<std::string_view> versions;
  // Items with no analyzer version are unprepared and take no part. The mismatch check runs only
  // when exactly one version is found and an expected one is given.
  for (const auto& s : sessions) {
    if (s.analyzer_version) versions.insert(*s.analyzer_version);
  }
  for (const auto& c : comparisons) {
    if (c.analyzer_version) versions.insert(*c.analyzer_version);
  }
  if (versions.size() > 1) {
    found.push_back(make(Kind::MixedAnalyzerVersions));
  } else if (versions.size() == 1 && expected_analyzer_version && *versions.begin() != *expected_analyzer_version) {
    found.push_back(make(Kind::AnalyzerVersionMismatch));
  }
  // Records whether anything at all was found before the comparison checks; the status step uses
  // it to choose a session-count status over ComparisonNeeded.
  const bool sessions_short = !found.empty();

  // 5: comparison speech.
  if (comparisons.empty()) {
    found.push_back(make(Kind::ComparisonMissing));
  } else {
    std::set<std::string_view> seen;
    for (const auto& c : comparisons) {
      // A rejected or repeated recording adds no seconds or segments. A rejected one never enters
      // seen, so it is not also reported as a duplicate.
      if (!permitted(c.source_label)) {
        found.push_back(naming(Kind::ComparisonNotPermitted, c.source_label));
        continue;
      }
      if (!seen.insert(c.recording_identity).second) {
        found.push_back(naming(Kind::DuplicateComparison, c.recording_identity));
        continue;
      }
      // A negative or non-finite duration is no speech at all: added as it
      // is, NaN would make every later comparison false and pass the check.
      if (std::isfinite(c.judgeable_seconds) && c.judgeable_seconds > 0.0) {
        out.comparison_seconds += c.judgeable_seconds;
      }
      out.comparison_segments = saturating_add(out.comparison_segments, c.judgeable_segments);
    }
    // This is checked even when every comparison was rejected, in which case the totals tested
    // here are 0.
    if (!(out.comparison_seconds >= kRequiredComparisonSeconds)) {
      EnrollmentShortfall short_speech = make(Kind::ComparisonTooShort);
      short_speech.seconds = out.comparison_seconds;
      short_speech.required_seconds = kRequiredComparisonSeconds;
      found.push_back(short_speech);
    }
    if (out.comparison_segments < kRequiredComparisonSegments) {
      found.push_back(make(Kind::ComparisonTooFewSegments, out.comparison_segments, kRequiredComparisonSegments));
    }
  }

  // 6: material still to be prepared.
  out.sessions_pending = count_u32(static_cast<std::size_t>(
      std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return !s.analyzer_version; })));
  // Sessions and comparisons without an analyzer version are pending, and one MaterialPending
  // shortfall carries both counts.
  out.comparisons_pending = count_u32(static_cast<std::size_t>(
      std::count_if(comparisons.begin(), comparisons.end(), [](const auto& c) { return !c.analyzer_version; })));
  if (out.sessions_pending > 0 || out.comparisons_pending > 0) {
    EnrollmentShortfall pending = make(Kind::MaterialPending, out.sessions_pending);
    pending.pending_comparisons = out.comparisons_pending;
    found.push_back(pending);
  }

  // 7-9.
  std::stable_partition(found.begin(), found.end(), [](const auto& s) { return is_blocking(s.kind); });
  // ComparisonNotPermitted and DuplicateComparison are blocking, so only these three comparison
  // kinds can reach the test below.
  const auto comparison_kind = [](const auto& s) {
    return s.kind == Kind::ComparisonMissing || s.kind == Kind::ComparisonTooShort ||
           s.kind == Kind::ComparisonTooFewSegments;
  };
  // Two sessions with nothing short and no comparisons give ComparisonNeeded. One session with no
  // comparisons has already found TooFewSessions, so it gives OneSession. Pending material alone
  // falls through to the session-count status.
  if (found.empty()) {
    out.status = EnrollmentStatus::Ready;
  } else if (is_blocking(found.front().kind)) {
    out.status = EnrollmentStatus::Blocked;
  } else if (std::any_of(found.begin(), found.end(), comparison_kind)) {
    out.status = sessions_short ? by_session_count(out.session_count) : EnrollmentStatus::ComparisonNeeded;
  } else {
    out.status = by_session_count(out.session_count);
  }
  // Because blocking shortfalls were moved first without reordering, the headline is the first
  // blocking shortfall if there is one, else the first in check order.
  if (!found.empty()) out.headline = found.front().sentence();
  return out;
}

}  // namespace session_core::enrollment_guidance
