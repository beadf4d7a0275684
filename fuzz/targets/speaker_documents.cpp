// Saved speaker names and speaker suggestions. Both readers take a meeting
// directory, so each input is stored where they look for it (a private file
// in a private directory of a scratch meeting) and read through the same entry
// points the transcript commands use: the corrections document with its
// document rules and label map, and one review set with its set rules against
// a fixed list of presented turns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "digest.hpp"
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

struct Scratch {
  fs::path root;
  fs::path meeting;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "murlo-fuzz-speakers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    meeting = root / "meeting";
    if (::mkdir(meeting.c_str(), 0700) != 0) std::abort();
    if (::mkdir((meeting / ss::kSuggestionsDirName).c_str(), 0700) != 0) std::abort();
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void store(const fs::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  static const sc::Uuid meeting_id = *session_core::uuid::parse(kMeetingId);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const fs::path corrections = scratch.meeting / sc::kCorrectionsFileName;
  store(corrections, bytes);
  (void)sc::read_document(scratch.meeting, meeting_id);
  (void)sc::current_labels(scratch.meeting, meeting_id, kCorrectedTranscript);
  ::unlink(corrections.c_str());

  (void)ss::parse_stored_suggestion(bytes);
  const fs::path review_set =
      scratch.meeting / ss::kSuggestionsDirName / (session_core::digest::sha256_hex(bytes) + ".json");
  store(review_set, bytes);
  (void)ss::read_current(scratch.meeting, kTranscript, kMicrophone, kTurns).to_json();
  ::unlink(review_set.c_str());
  return 0;
}
