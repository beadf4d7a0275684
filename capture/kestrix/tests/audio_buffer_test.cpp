/*
 * Tests AudioBuffer: how sizes follow from a device format, all-or-nothing appends against a fixed
 * capacity, and byte order kept across the ring's wrap for whole-chunk and remainder reads.
 */
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Core/audio_buffer.hpp"

namespace {

using kestrix::AudioBuffer;

// Returns n bytes counting up from `first`, wrapping at 256, so output order can be checked byte
// by byte.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(AudioBuffer, SizesFollowTheDeviceFormat) {
  auto ring = AudioBuffer::create(kestrix::f32_format(48000, 1), 0.2);
  ASSERT_TRUE(ring);
  // 48000 frames/s × 4 bytes (mono float) × 0.2 s = 38400 bytes per chunk; 1920000 is 50 such
  // chunks, ten seconds of this format.
  EXPECT_EQ(ring->bytesPerChunk(), 38400);
  EXPECT_EQ(ring->maxBufferSize(), 1920000);
  EXPECT_FALSE(AudioBuffer::create(kestrix::f32_format(0, 1), 0.2));
  EXPECT_FALSE(AudioBuffer::create(kestrix::f32_format(48000, 0), 0.2));
}

TEST(AudioBuffer, FillsExactlyAndRefusesAWholeBlockThatDoesNotFit) {
  AudioBuffer ring(100, 20);
  auto a = bytes(10, 0);
  ASSERT_TRUE(ring.append(a.data(), 10));
  // Emptying the first 10 bytes moves the read index to 10, so the next 90 bytes fill the ring
  // exactly to its end.
  ring.drainRemainder([](const std::uint8_t*, std::int64_t) {});  // read index now 10
  auto b = bytes(90, 0);
  ASSERT_TRUE(ring.append(b.data(), 90));
  auto c = bytes(11, 0);
  // Only 10 bytes are free, so the 11-byte block is refused whole and nothing of it is stored.
  EXPECT_FALSE(ring.append(c.data(), 11));
  EXPECT_EQ(ring.availableBytes(), 90);
  EXPECT_TRUE(ring.append(c.data(), 10));
  EXPECT_EQ(ring.availableBytes(), 100);
  // A negative length is refused; a zero length is accepted as a no-op.
  EXPECT_FALSE(ring.append(c.data(), -1));
  EXPECT_TRUE(ring.append(c.data(), 0));
}

TEST(AudioBuffer, WrappingAppendsAndChunksKeepByteOrder) {
  AudioBuffer ring(100, 30);
  auto first = bytes(80, 0);
  ASSERT_TRUE(ring.append(first.data(), 80));
  std::vector<std::uint8_t> out;
  ring.processChunks([&](const std::uint8_t* p, std::int64_t n) { out.insert(out.end(), p, p + n); });
  // 80 bytes with 30-byte chunks give two chunks (60 bytes), leaving 20 unread.
  EXPECT_EQ(out.size(), 60u);
  auto second = bytes(40, 80);  // crosses the end of the ring
  ASSERT_TRUE(ring.append(second.data(), 40));
  // Writing starts at 80: 20 bytes reach the end and 20 wrap to the start.
  EXPECT_EQ(ring.writeIndex(), 20);
  // 60 bytes are available (read index 60), so two chunks come out, the second spanning the wrap
  // at 100.
  ring.processChunks([&](const std::uint8_t* p, std::int64_t n) { out.insert(out.end(), p, p + n); });
  ring.drainRemainder([&](const std::uint8_t* p, std::int64_t n) {
    EXPECT_LT(n, 30);
    out.insert(out.end(), p, p + n);
  });
  EXPECT_EQ(ring.availableBytes(), 0);
  ASSERT_EQ(out.size(), 120u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], static_cast<std::uint8_t>(i)) << i;
  int calls = 0;
  // Draining an empty ring never calls the callback.
  ring.drainRemainder([&](const std::uint8_t*, std::int64_t) { calls++; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
