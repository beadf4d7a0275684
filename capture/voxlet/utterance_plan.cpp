/*
 * Finds the sample ranges of a file's utterances, either from offsets the caller gives or by
 * measuring the root-mean-square level of each 160-sample frame. plan_utterances is the entry
 * point. On the measured path it first has frame_levels read the whole audio. It then seeks back
 * to sample 0 so the caller can read the audio again from its start. plan_frames works in frames
 * in two passes: it merges padded loud frames into regions, then splits each region at long pauses
 * and, where a stretch is still too long, at a quiet frame. plan_utterances finally scales those
 * frame ranges to samples, clipped to the file's length.
 */
#include "utterance_plan.hpp"

#include <algorithm>
#include <cmath>

namespace voxlet {

namespace {

// The rules below match the transcription worker's, frame for frame, so that
// both engines hear the same utterances.
constexpr std::size_t kRegionPadFrames = 30;
// A loud frame whose padded start lies within this many frames after the current region's end
// extends that region instead of opening a new one.
constexpr std::size_t kRegionGapFrames = 60;
// The floor never drops below this level, even when the loudest frame is itself quiet.
constexpr std::uint16_t kMinLevel = 32;
constexpr std::size_t kQuietFrames = 30;        // a pause this long ends an utterance
constexpr std::size_t kMaxUtteranceFrames = 3000;  // speech this long is cut at its quietest frame
// Frames read per call, so the read buffer holds 16,000 samples.
constexpr std::size_t kReadFrames = 100;

std::unexpected<HelperError> invalid(std::string text) {
  return std::unexpected(HelperError{HelperError::Kind::InvalidAudio, std::move(text)});
}

// count must be nonzero, or the mean divides by zero; frame_levels only passes counts from 1 to
// kFrameSamples.
std::uint16_t level_of(const std::int16_t* samples, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / static_cast<double>(count));
  return static_cast<std::uint16_t>(std::min(rms, 65535.0));
}

}  // namespace

std::expected<std::vector<std::uint16_t>, HelperError> frame_levels(ValidatedAudio& audio) {
  std::vector<std::uint16_t> levels;
  levels.reserve(static_cast<std::size_t>(audio.total_samples() / kFrameSamples + 1));
  std::vector<std::int16_t> block(kFrameSamples * kReadFrames);
  for (;;) {
    auto got = audio.read(block.data(), block.size());
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    // A read returning fewer samples leaves a short last frame measured over only its own samples:
    // 250 samples give frames of 160 and 90.
    for (std::size_t at = 0; at < *got; at += kFrameSamples) {
      levels.push_back(level_of(block.data() + at, std::min<std::size_t>(kFrameSamples, *got - at)));
    }
  }
  return levels;
}

std::vector<SampleRange> plan_frames(const std::vector<std::uint16_t>& levels) {
  if (levels.empty()) return {};
  const std::uint16_t loudest = *std::max_element(levels.begin(), levels.end());
  // The floor is a fiftieth of the loudest frame: loudest 5000 gives 100, while loudest 1000 gives
  // 20, raised to 32.
  const std::uint16_t floor = std::max<std::uint16_t>(kMinLevel, loudest / 50);

  std::vector<SampleRange> regions;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] < floor) continue;
    // Each loud frame claims 30 frames either side, clamped to the file: a loud frame 100 gives
    // [70, 131).
    const std::size_t start = i > kRegionPadFrames ? i - kRegionPadFrames : 0;
    const std::size_t end = std::min(levels.size(), i + 1 + kRegionPadFrames);
    // With the last region ending at 131, any loud frame whose padded start is at most 191 joins
    // it.
    if (!regions.empty() && start <= regions.back().end + kRegionGapFrames) {
      regions.back().end = std::max<std::uint64_t>(regions.back().end, end);
    } else {
      regions.push_back({start, end});
    }
  }

  std::vector<SampleRange> pieces;
  for (const SampleRange& region : regions) {
    // A cut in the middle of every long enough pause that ends in speech.
    constexpr std::size_t kLoud = static_cast<std::size_t>(-1);
    std::vector<std::size_t> cuts;
    std::size_t quiet_from = kLoud;
    for (std::size_t i = region.start; i < region.end; ++i) {
      if (levels[i] < floor) {
        if (quiet_from == kLoud) quiet_from = i;
      } else {
        // A quiet run from frame 200 to loud frame 240 is 40 frames long, so it is cut at 220.
        // Quiet at the end of a region has no loud frame after it and never yields a cut.
        if (quiet_from != kLoud && i - quiet_from >= kQuietFrames) cuts.push_back((quiet_from + i) / 2);
        quiet_from = kLoud;
      }
    }
    cuts.push_back(region.end);
    std::size_t at = region.start;
    for (const std::size_t cut : cuts) {
      // For example, with at 0 and cut 7000, the forced cut is the quietest frame in [1500, 3000),
      // the first one on ties. Each piece is therefore between 1500 and 3000 frames long, and the
      // loop continues from there.
      while (cut - at > kMaxUtteranceFrames) {
        const auto first = levels.begin() + static_cast<std::ptrdiff_t>(at + kMaxUtteranceFrames / 2);
        const auto last = levels.begin() + static_cast<std::ptrdiff_t>(at + kMaxUtteranceFrames);
        const auto forced = static_cast<std::size_t>(std::min_element(first, last) - levels.begin());
        pieces.push_back({at, forced});
        at = forced;
      }
      pieces.push_back({at, cut});
      at = cut;
    }
  }
  return pieces;
}

std::expected<std::vector<SampleRange>, HelperError> pieces_from_offsets(const std::vector<std::uint64_t>& offsets,
                                                                         std::uint64_t total) {
  // Offsets {0, 16000} with total 48000 give [0, 16000) and [16000, 48000).
  if (offsets.empty() || offsets.front() != 0) return invalid("utterance offsets must start at 0");
  std::vector<SampleRange> pieces;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::uint64_t end = i + 1 < offsets.size() ? offsets[i + 1] : total;
    // This rejects repeated or falling offsets, and a last offset at or past total.
    if (end <= offsets[i]) return invalid("utterance offsets must increase inside the audio");
    pieces.push_back({offsets[i], end});
  }
  return pieces;
}

std::expected<std::vector<SampleRange>, HelperError> plan_utterances(
    ValidatedAudio& audio, const std::optional<std::vector<std::uint64_t>>& offsets) {
  if (offsets) return pieces_from_offsets(*offsets, audio.total_samples());
  auto levels = frame_levels(audio);
  if (!levels) return std::unexpected(levels.error());
  // Rewinding is needed because frame_levels left the audio at its end, and the engine reads it
  // again.
  if (auto rewound = audio.seek(0); !rewound) return std::unexpected(rewound.error());
  std::vector<SampleRange> pieces = plan_frames(*levels);
  for (SampleRange& piece : pieces) {
    piece.start *= kFrameSamples;
    // The last frame may be partial, so its end in samples is clipped to the file's length.
    piece.end = std::min(piece.end * kFrameSamples, audio.total_samples());
  }
  // Drops any piece left with no samples after clipping.
  std::erase_if(pieces, [](const SampleRange& piece) { return piece.end <= piece.start; });
  return pieces;
}

}  // namespace voxlet
