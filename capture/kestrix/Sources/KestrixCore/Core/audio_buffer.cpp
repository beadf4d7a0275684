/*
 * A fixed-size byte ring with three operations. append copies bytes in at write_index_, wrapping
 * at the end. processChunks hands out whole chunks of bytes_per_chunk_, oldest first.
 * drainRemainder hands out whatever is left. available_bytes_ is shared by all three and tells
 * full from empty when the indexes meet. A chunk that straddles the end is first copied into
 * linearization_, so the callback always receives contiguous bytes.
 */
#include "Core/audio_buffer.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "Utils/kestrix_logging.hpp"

namespace kestrix {

// The ring is zero-filled; the linearization block is not.
AudioBuffer::AudioBuffer(std::int64_t max_buffer_size, std::int64_t bytes_per_chunk)
    : buffer_(new std::uint8_t[static_cast<std::size_t>(max_buffer_size)]()),
      linearization_(new std::uint8_t[static_cast<std::size_t>(bytes_per_chunk)]),
      max_buffer_size_(max_buffer_size),
      bytes_per_chunk_(bytes_per_chunk) {}

std::unique_ptr<AudioBuffer> AudioBuffer::create(const StreamFormat& format, double chunk_duration_seconds) {
  const double rate = format.sampleRate;
  const std::int64_t bpf = format.bytesPerFrame();
  if (!std::isfinite(rate) || !std::isfinite(chunk_duration_seconds) || rate <= 0 || bpf <= 0 ||
      rate > 1e7 || chunk_duration_seconds <= 0 || chunk_duration_seconds > 10.0) {
    return nullptr;
  }
  // For example, 48000 Hz stereo 32-bit float has 8 bytes per frame. A 0.5 s chunk is then 24000 ×
  // 8 = 192000 bytes, and the ring is 48000 × 8 × 10 = 3840000 bytes, ten seconds. The 10 s cap on
  // the duration keeps chunk ≤ ring.
  const std::int64_t chunk = static_cast<std::int64_t>(chunk_duration_seconds * rate) * bpf;
  const std::int64_t ring = static_cast<std::int64_t>(rate) * bpf * 10;
  if (chunk <= 0 || ring <= 0 || chunk > ring) return nullptr;
  return std::make_unique<AudioBuffer>(ring, chunk);
}

bool AudioBuffer::append(const std::uint8_t* bytes, std::int64_t count) {
  if (count < 0) {
    KestrixLogging::logger()->error("Audio buffer append called with negative count",
                                    LogContext{{"count", std::to_string(count)}});
    return false;
  }
  // An append that does not fit whole is refused, and nothing is copied.
  if (available_bytes_ + count > max_buffer_size_) {
    KestrixLogging::logger()->error(
        "Audio buffer overflow",
        LogContext{{"requested", std::to_string(count)},
                   {"available", std::to_string(max_buffer_size_ - available_bytes_)}});
    return false;
  }
  if (count == 0) return true;
  // For example, with a ring of 100, write_index_ 90 and count 25: 10 bytes go to 90..99, 15 go to
  // 0..14, and write_index_ becomes 15.
  const std::int64_t first = std::min(count, max_buffer_size_ - write_index_);
  std::memcpy(buffer_.get() + write_index_, bytes, static_cast<std::size_t>(first));
  if (first < count) std::memcpy(buffer_.get(), bytes + first, static_cast<std::size_t>(count - first));
  write_index_ = (write_index_ + count) % max_buffer_size_;
  available_bytes_ += count;
  return true;
}

void AudioBuffer::processChunks(const ChunkFn& fn) {
  while (available_bytes_ >= bytes_per_chunk_) {
    if (read_index_ + bytes_per_chunk_ <= max_buffer_size_) {
      // The pointer goes straight into the ring and stays valid only during the call.
      fn(buffer_.get() + read_index_, bytes_per_chunk_);
    } else {
      const std::int64_t first = max_buffer_size_ - read_index_;
      std::memcpy(linearization_.get(), buffer_.get() + read_index_, static_cast<std::size_t>(first));
      std::memcpy(linearization_.get() + first, buffer_.get(), static_cast<std::size_t>(bytes_per_chunk_ - first));
      fn(linearization_.get(), bytes_per_chunk_);
    }
    read_index_ = (read_index_ + bytes_per_chunk_) % max_buffer_size_;
    available_bytes_ -= bytes_per_chunk_;
  }
}

// Hands out everything left, even less than a chunk, and leaves the ring empty. When the ring is
// already empty, fn is not called.
void AudioBuffer::drainRemainder(const ChunkFn& fn) {
  if (available_bytes_ == 0) return;
  const std::int64_t count = available_bytes_;
  if (read_index_ + count <= max_buffer_size_) {
    fn(buffer_.get() + read_index_, count);
  } else if (count <= bytes_per_chunk_) {
    const std::int64_t first = max_buffer_size_ - read_index_;
    std::memcpy(linearization_.get(), buffer_.get() + read_index_, static_cast<std::size_t>(first));
    std::memcpy(linearization_.get() + first, buffer_.get(), static_cast<std::size_t>(count - first));
    fn(linearization_.get(), count);
  } else {
    // Callers run processChunks first, so this only happens when they did not:
    // hand the bytes out in two calls rather than overrun the chunk block.
    const std::int64_t first = max_buffer_size_ - read_index_;
    fn(buffer_.get() + read_index_, first);
    fn(buffer_.get(), count - first);
  }
  read_index_ = (read_index_ + count) % max_buffer_size_;
  available_bytes_ = 0;
}

}  // namespace kestrix
