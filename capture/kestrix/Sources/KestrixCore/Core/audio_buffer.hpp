// A byte ring holding ten seconds of device audio. Appends take whatever an
// I/O cycle brings (refused whole when they do not fit); whole chunks of a
// fixed duration are handed out oldest first, and the rest is drained at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Core/audio_format.hpp"

namespace kestrix {

class AudioBuffer {
 public:
  using ChunkFn = std::function<void(const std::uint8_t* bytes, std::int64_t count)>;

  // None when the format or duration gives no positive sizes.
  static std::unique_ptr<AudioBuffer> create(const StreamFormat& format, double chunk_duration_seconds);
  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;

  bool append(const std::uint8_t* bytes, std::int64_t count);
  void processChunks(const ChunkFn& fn);
  void drainRemainder(const ChunkFn& fn);

  std::int64_t bytesPerChunk() const { return bytes_per_chunk_; }
  std::int64_t maxBufferSize() const { return max_buffer_size_; }
  std::int64_t availableBytes() const { return available_bytes_; }
  std::int64_t writeIndex() const { return write_index_; }
  std::int64_t readIndex() const { return read_index_; }

  // Tests build rings of any size directly.
  AudioBuffer(std::int64_t max_buffer_size, std::int64_t bytes_per_chunk);

 private:
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::unique_ptr<std::uint8_t[]> linearization_;
  std::int64_t write_index_ = 0;
  std::int64_t read_index_ = 0;
  std::int64_t available_bytes_ = 0;
  std::int64_t max_buffer_size_ = 0;
  std::int64_t bytes_per_chunk_ = 0;
};

}  // namespace kestrix
