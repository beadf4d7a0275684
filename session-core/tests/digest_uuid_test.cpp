/*
 * Tests the SHA-256 and UUID helpers. Hashes are checked against the standard vectors for the
 * empty string and "abc", across split updates, and over a file descriptor read in chunks,
 * whatever size the caller states. UUIDs are checked for lowercase version-4 shape and uniqueness,
 * and raw bytes for their hyphenated formatting.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "digest.hpp"
#include "uuid.hpp"

namespace sd = session_core::digest;
namespace su = session_core::uuid;

TEST(Sha256, KnownVectorsAndStreaming) {
  EXPECT_EQ(sd::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sd::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding "a" then "bc" must give the same digest as hashing "abc" in one call.
  sd::Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish_hex(), sd::sha256_hex("abc"));
}

TEST(Sha256, HashesAFileInChunks) {
  // mkstemp fills in the XXXXXX and opens the file; the path is unlinked once hashing ends.
  char path[] = "/tmp/murlo-digest-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data(3 * 1024 * 1024 + 17, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Rewinds after writing so the hash starts at the first byte.
  lseek(fd, 0, SEEK_SET);
  std::uint64_t n = 0;
  // n receives the number of bytes read, which must equal the data size.
  auto hex = sd::sha256_fd_hex(fd, sd::kResourceChunk, &n);
  close(fd);
  unlink(path);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(*hex, sd::sha256_hex(data));
  EXPECT_EQ(n, data.size());
}

// As for fsx::read_up_to: a stated size, right or stale, never changes what is hashed.
TEST(Sha256, AStatedSizeNeverCutsWhatIsHashed) {
  char path[] = "/tmp/murlo-digest-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Three full kMeetingChunk chunks plus 5 bytes leaves a short final chunk.
  std::string data(3 * sd::kMeetingChunk + 5, 'y');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Stated sizes of zero, below, equal to and above the real size must all give the same hash and
  // byte count.
  for (std::uint64_t stated : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{sd::kMeetingChunk},
                               std::uint64_t{data.size()}, std::uint64_t{data.size() + 1000}}) {
    lseek(fd, 0, SEEK_SET);
    std::uint64_t n = 0;
    auto hex = sd::sha256_fd_hex(fd, sd::kMeetingChunk, &n, stated);
    ASSERT_TRUE(hex.has_value());
    EXPECT_EQ(*hex, sd::sha256_hex(data)) << "stated " << stated;
    EXPECT_EQ(n, data.size()) << "stated " << stated;
  }
  close(fd);
  unlink(path);
}

TEST(Sha256, HexShapes) {
  EXPECT_TRUE(sd::is_lower_hex64(std::string(64, 'a')));
  EXPECT_FALSE(sd::is_lower_hex64(std::string(64, 'A')));
  // is_hex64 accepts uppercase where is_lower_hex64 does not.
  EXPECT_TRUE(sd::is_hex64(std::string(64, 'A')));
  EXPECT_FALSE(sd::is_lower_hex64(std::string(63, 'a')));
  EXPECT_FALSE(sd::is_lower_hex64(std::string(64, 'g')));
}

TEST(Uuid, FreshIdsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = su::new_v4();
    ASSERT_TRUE(su::is_lower_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Uppercase is rejected, and so is version digit 1. The same string passes is_lower_hyphenated,
  // which does not require version 4.
  EXPECT_FALSE(su::is_lower_v4("6F9619FF-8B86-4011-B42D-00C04FC964FF"));
  EXPECT_FALSE(su::is_lower_v4("6f9619ff-8b86-1011-b42d-00c04fc964ff"));
  EXPECT_TRUE(su::is_lower_hyphenated("6f9619ff-8b86-1011-b42d-00c04fc964ff"));
  std::array<std::uint8_t, 16> b{};
  // Byte i is i*17, giving 0x00, 0x11 … 0xff. These format as lowercase hex with hyphens after the
  // 4th, 6th, 8th and 10th bytes.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(su::format(b), "00112233-4455-6677-8899-aabbccddeeff");
}
