// Saved speaker names and speaker suggestions. Both readers take a meeting
// directory, so each input is stored where they look for it (a private file
// in a private directory of a scratch meeting) and read through the same entry
// points the transcript commands use: the corrections document with its
// document rules and label map, and one review set with its set rules against
// a fixed list of presented turns.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "digest.hpp"
#include "scratch.hpp"
#include "speaker_correction.hpp"
#include "speaker_suggestion.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = desktop::speaker_correction;
namespace ss = desktop::speaker_suggestion;

// The seeds are written for this meeting, these digests and these turns.
constexpr std::string_view kMeetingId = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
const std::string kCorrectedTranscript(64, 'a');
const std::string kTranscript(64, '1');
const std::string kMicrophone(64, '2');
// Turn 0: Me 10-20; turn 1: Them 20-30; turn 2: withheld; turn 3: Me 40-50.
constexpr std::array<ss::PresentedTurnSpan, 4> kTurns{{
    {10, 20, 0, true}, {20, 30, 1, false}, {30, 40, 2, false}, {40, 50, 3, true}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const murlo_fuzz::Scratch scratch("speakers");
  static const fs::path meeting = scratch.dir(fs::path("meeting") / ss::kSuggestionsDirName).parent_path();
  static const sc::Uuid meeting_id = *session_core::uuid::parse(kMeetingId);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const fs::path corrections = meeting / sc::kCorrectionsFileName;
  murlo_fuzz::store(corrections, bytes);
  (void)sc::read_document(meeting, meeting_id);
  (void)sc::current_labels(meeting, meeting_id, kCorrectedTranscript);
  ::unlink(corrections.c_str());

  (void)ss::parse_stored_suggestion(bytes);
  const fs::path review_set =
      meeting / ss::kSuggestionsDirName / (session_core::digest::sha256_hex(bytes) + ".json");
  murlo_fuzz::store(review_set, bytes);
  (void)ss::read_current(meeting, kTranscript, kMicrophone, kTurns).to_json();
  ::unlink(review_set.c_str());
  return 0;
}
