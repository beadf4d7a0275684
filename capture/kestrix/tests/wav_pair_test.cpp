// The private WAV pair: headers kept current, exclusive private files, pair
// promotion without replacing anything, and a writer that stops at its first
// failed write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "Output/private_wav_pair.hpp"
#include "common/testing/process_fixture.hpp"
#include "tapwell_process.hpp"

namespace {

using kestrix::PcmBlock;
using kestrix::PrivateWAVPair;
using kestrix::TapwellFault;
using kestrix::TapwellLeg;
namespace fs = std::filesystem;

// A temporary directory together with an open descriptor on it; the pair and writer create their
// files relative to that descriptor. The destructor closes the descriptor.
struct Dir {
  capture_common::testing::TempDir tmp;
  int fd;
  static Dir make() {
    auto t = capture_common::testing::TempDir::create("wav-test");
    EXPECT_TRUE(t.has_value());
    int fd = ::open(t->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return Dir{std::move(*t), fd};
  }
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
  std::string path(const std::string& name) const { return tmp.file(name); }
  // Uses lstat so that a dangling symlink counts as an existing name.
  bool exists(const std::string& name) const {
    struct stat st{};
    return ::lstat(path(name).c_str(), &st) == 0;
  }
};

// A PCM block of the given byte count, with every byte set to fill.
PcmBlock block(std::size_t bytes, std::uint8_t fill = 1) { return PcmBlock(bytes, fill); }

// A leg with no audio is only its 44-byte header. finish(true) renames both partial files to their
// final names, and a second finish is refused.
TEST(WavPair, EmptyLegsAreValidFilesAndArePromoted) {
  auto d = Dir::make();
  // The third argument is the writer's queue bound in bytes, as the overflow test's message shows
  // for a bound of 10.
  auto pair = PrivateWAVPair::create(d.fd, 160000, {});
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(fs::file_size(d.path(".mic.wav.partial")), 44u);
  auto receipt = (*pair)->finish(true);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(*receipt, (kestrix::TapwellReceipt{0, 0}));
  auto mic = kestrix::testing::read_helper_wav(d.path("mic.wav"));
  ASSERT_TRUE(mic.has_value());
  EXPECT_TRUE(mic->empty());
  EXPECT_FALSE(d.exists(".mic.wav.partial"));
  struct stat st{};
  ASSERT_EQ(::stat(d.path("system.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = (*pair)->finish(true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "wav_already_finalized");
}

// 6400 + 3200 bytes make 4800 16-bit samples. The 3-byte and 0-byte blocks are refused and add
// nothing, and finish(false) leaves the partial file where it is.
TEST(WavPair, HeaderDescribesTheAudioWrittenSoFar) {
  auto d = Dir::make();
  auto pair = PrivateWAVPair::create(d.fd, 160000, {});
  ASSERT_TRUE(pair.has_value());
  ASSERT_TRUE((*pair)->mic().append(block(6400)));
  ASSERT_TRUE((*pair)->mic().append(block(3200)));
  EXPECT_FALSE((*pair)->mic().append(block(3)));
  EXPECT_FALSE((*pair)->mic().append(block(0)));
  auto receipt = (*pair)->finish(false);
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->micSamples, 4800);
  auto mic = kestrix::testing::read_helper_wav(d.path(".mic.wav.partial"));
  ASSERT_TRUE(mic.has_value());
  EXPECT_EQ(mic->size(), 4800u);
  EXPECT_FALSE(d.exists("mic.wav"));  // not promoted
}

struct Existing {
  const char* name;
  const char* kind;  // "file", "dir", "dangling"
};

// The case by its name in test listings (the default prints its bytes,
// pointers included, which differ from build to build).
void PrintTo(const Existing& c, std::ostream* os) { *os << c.kind << " " << c.name; }

class WavPairRefuses : public ::testing::TestWithParam<Existing> {};

// An existing regular file, directory or dangling symlink under either a final or a partial name
// makes create fail. The other leg's partial file must not be left behind.
TEST_P(WavPairRefuses, AnyExistingNameWithoutCreatingAPartial) {
  auto d = Dir::make();
  const auto& e = GetParam();
  const std::string kind = e.kind;
  if (kind == "file") std::ofstream(d.path(e.name)) << "x";
  if (kind == "dir") fs::create_directory(d.path(e.name));
  if (kind == "dangling") fs::create_symlink(d.path("nowhere"), d.path(e.name));
  auto pair = PrivateWAVPair::create(d.fd, 160000, {});
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error(), (TapwellFault{"capture_no_overwrite", std::nullopt,
                                        std::string("refusing to replace existing ") + e.name}));
  // Checks the partial name this case did not create itself.
  const std::string other = std::string(e.name) == ".mic.wav.partial" ? ".system.wav.partial" : ".mic.wav.partial";
  EXPECT_FALSE(d.exists(other));
}

INSTANTIATE_TEST_SUITE_P(Names, WavPairRefuses,
                         ::testing::Values(Existing{"mic.wav", "file"}, Existing{"mic.wav", "dir"},
                                           Existing{"mic.wav", "dangling"}, Existing{"system.wav", "file"},
                                           Existing{".system.wav.partial", "file"}));

// system.wav appears only after create. Promotion then fails on the system leg, mic.wav is renamed
// back to its partial name, and the foreign 8-byte file stays untouched.
TEST(WavPair, SecondLegThatCannotBePromotedPutsTheFirstBack) {
  auto d = Dir::make();
  auto pair = PrivateWAVPair::create(d.fd, 160000, {});
  ASSERT_TRUE(pair.has_value());
  std::ofstream(d.path("system.wav")) << "appeared";
  auto r = (*pair)->finish(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (TapwellFault{"capture_no_overwrite", TapwellLeg::system,
                                     "cannot promote .system.wav.partial to system.wav"}));
  EXPECT_TRUE(d.exists(".mic.wav.partial"));
  EXPECT_FALSE(d.exists("mic.wav"));
  EXPECT_EQ(fs::file_size(d.path("system.wav")), 8u);
}

TEST(WavWriter, StopsAtTheFirstFailedWriteAndReportsItOnce) {
  auto d = Dir::make();
  std::mutex m;
  // Write 1 is the header, write 2 the first block, and write 3, the second block, fails. The lock
  // guards the counter, which the writer may touch from another thread.
  int writes = 0;  // the header is write 1
  kestrix::WavBlockWrite failing_third = [&](int fd, std::string_view bytes) -> std::expected<void, std::error_code> {
    std::lock_guard lock(m);
    if (++writes == 3) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return {};
  };
  std::atomic<int> reports{0};
  auto writer = kestrix::BoundedWAVWriter::create(d.fd, ".mic.wav.partial", TapwellLeg::mic, 160000,
                                                  [&](TapwellFault) { reports++; }, failing_third);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->append(block(100, 1)));
  ASSERT_TRUE((*writer)->append(block(100, 2)));  // fails
  (*writer)->append(block(100, 3));               // may be queued behind it
  (*writer)->append(block(100, 4));
  auto r = (*writer)->finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "wav_write_failed");
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(writes, 3);  // nothing written after the failure
  // Only the first block's 100 bytes count, which is 50 samples; the file is 44 + 100 = 144 bytes.
  EXPECT_EQ((*writer)->frames(), 50);
  EXPECT_EQ(fs::file_size(d.path(".mic.wav.partial")), 144u);
  auto samples = kestrix::testing::read_helper_wav(d.path(".mic.wav.partial"));
  EXPECT_TRUE(samples.has_value());  // still a complete WAV of the first block
}

// With a 10-byte bound, the 12-byte block overflows. The fault is stored, so even a 2-byte block
// that would fit is refused. The overflow is reported only through finish, never through the
// callback.
TEST(WavWriter, OverflowIsStoredAndRefusesEverythingAfter) {
  auto d = Dir::make();
  std::atomic<int> reports{0};
  auto writer = kestrix::BoundedWAVWriter::create(d.fd, ".mic.wav.partial", TapwellLeg::mic, 10,
                                                  [&](TapwellFault) { reports++; });
  ASSERT_TRUE(writer.has_value());
  EXPECT_FALSE((*writer)->append(block(12)));
  EXPECT_FALSE((*writer)->append(block(2)));
  auto r = (*writer)->finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (TapwellFault{"writer_queue_overflow", TapwellLeg::mic, "bounded WAV queue exceeded 10 bytes"}));
  EXPECT_EQ(reports.load(), 0);
}

TEST(WavWriter, FileShortenedBehindTheWritersBackFailsTheReadBack) {
  auto d = Dir::make();
  kestrix::WavBlockWrite shortening = [](int fd, std::string_view bytes) -> std::expected<void, std::error_code> {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    // After each non-header write, the file is cut back to 120 bytes, short of the 44 + 100 = 144
    // the writer expects, so finish's read-back sees the mismatch.
    if (bytes.size() != 44 && ::ftruncate(fd, 120) != 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    return {};
  };
  auto writer = kestrix::BoundedWAVWriter::create(d.fd, ".mic.wav.partial", TapwellLeg::mic, 160000, {}, shortening);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->append(block(100)));
  auto r = (*writer)->finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (TapwellFault{"wav_readback_failed", TapwellLeg::mic,
                                     "final WAV byte count disagrees with written samples"}));
}

}  // namespace
