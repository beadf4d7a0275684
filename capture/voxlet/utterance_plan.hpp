// Where the utterances of a file lie, so that each can be decoded as a whole
// of its own.
//
// The recogniser hears an utterance best, and the same way wherever it sits
// in a file, when it is decoded alone: its own cepstral mean, no state from
// the utterance before. A caller that already knows the utterances (the
// transcription worker cuts every leg the same way for both engines) passes
// their sample offsets; otherwise voxlet finds them itself from the level of
// every 10 ms frame, by the same rules the worker uses: speech regions above a
// floor relative to the loudest frame, padded and merged, cut in the middle of
// every pause of 0.3 s, and at the quietest frame of speech that runs on for
// 30 s without one. Only one utterance is ever held in memory, so memory does
// not grow with the length of the file.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "arguments.hpp"
#include "audio.hpp"

namespace voxlet {

// Samples [start, end) of the file.
struct SampleRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

inline constexpr std::uint64_t kFrameSamples = 160;  // 10 ms at 16 kHz

// The level (root mean square) of every 10 ms frame; the last frame may be
// shorter. Reads the audio to its end.
std::expected<std::vector<std::uint16_t>, HelperError> frame_levels(ValidatedAudio& audio);

// Utterances found from the frame levels, in frames [start, end), in order;
// they tile the speech regions and leave the quiet between regions out.
std::vector<SampleRange> plan_frames(const std::vector<std::uint16_t>& levels);

// The utterances of a file of `total` samples whose pieces start at the given
// sample offsets: each runs to the next offset, the last to the end. The
// offsets must start at 0 and increase, all inside the file.
std::expected<std::vector<SampleRange>, HelperError> pieces_from_offsets(const std::vector<std::uint64_t>& offsets,
                                                                         std::uint64_t total);

// The utterances of the file in samples: from the offsets when given, else
// found from its levels (the audio is read once for that, then rewound).
std::expected<std::vector<SampleRange>, HelperError> plan_utterances(ValidatedAudio& audio,
                                                                     const std::optional<std::vector<std::uint64_t>>& offsets);

}  // namespace voxlet
