#include "audio.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace voxlet {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// A header chunk larger than this is not a WAV header we can trust.
constexpr std::uint32_t kMaxFormatChunk = 1024;

std::unexpected<HelperError> invalid(std::string text) {
  return std::unexpected(HelperError{HelperError::Kind::InvalidAudio, std::move(text)});
}

std::unexpected<HelperError> unreadable(std::string text) {
  return std::unexpected(HelperError{HelperError::Kind::Platform, "audio file cannot be read: " + text});
}

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads exactly `size` bytes; false at a short file.
std::expected<bool, HelperError> read_exact(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(std::strerror(errno));
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool has_wav_extension(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "wav";
}

}  // namespace

std::expected<ValidatedAudio, HelperError> ValidatedAudio::open(const std::string& path) {
  if (!has_wav_extension(path)) return invalid("audio must be a WAV file");
  // O_NONBLOCK: a FIFO (or device) named *.wav must not stall the open; it is
  // refused below as not a regular file. Regular files ignore the flag.
  auto fd = session_core::fsx::open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
  if (!fd) return unreadable(fd.error().message());
  auto st = session_core::fsx::status_fd(fd->get());
  if (!st) return unreadable(st.error().message());
  if (!S_ISREG(st->mode)) return unreadable("not a regular file");
  constexpr auto kWrongFormat = "audio must be mono 16 kHz PCM16 WAV";

  unsigned char header[12];
  auto got = read_exact(fd->get(), header, sizeof header);
  if (!got) return std::unexpected(got.error());
  if (!*got || std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return unreadable("not a RIFF/WAVE file");
  }

  bool format_seen = false;
  for (;;) {
    unsigned char chunk[8];
    got = read_exact(fd->get(), chunk, sizeof chunk);
    if (!got) return std::unexpected(got.error());
    if (!*got) return unreadable(format_seen ? "no audio data" : "no format description");
    const std::uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > kMaxFormatChunk) return unreadable("malformed format description");
      unsigned char fmt[kMaxFormatChunk + 1];
      const std::size_t padded = size + (size & 1u);
      got = read_exact(fd->get(), fmt, padded);
      if (!got) return std::unexpected(got.error());
      if (!*got) return unreadable("malformed format description");
      std::uint16_t tag = le16(fmt);
      const std::uint16_t channels = le16(fmt + 2);
      const std::uint32_t rate = le32(fmt + 4);
      const std::uint16_t bits = le16(fmt + 14);
      // An extensible header names its real format in the first two bytes of
      // its sub-format GUID.
      if (tag == kFormatExtensible && size >= 40) tag = le16(fmt + 24);
      // 16-bit PCM in WAV is always signed; 8-bit PCM is unsigned.
      if (tag != kFormatPcm || channels != 1 || rate != kSampleRate || bits != 16) {
        return invalid(kWrongFormat);
      }
      format_seen = true;
      continue;
    }
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!format_seen) return unreadable("audio data before its format description");
      // A recording cut short may declare more data than it holds; the data
      // then simply ends early.
      const off_t data_offset = ::lseek(fd->get(), 0, SEEK_CUR);
      if (data_offset < 0) return unreadable(std::strerror(errno));
      return ValidatedAudio(std::move(*fd), size & ~std::uint64_t{1}, static_cast<std::uint64_t>(data_offset));
    }
    const off_t skip = static_cast<off_t>(size) + static_cast<off_t>(size & 1u);
    if (::lseek(fd->get(), skip, SEEK_CUR) < 0) return unreadable(std::strerror(errno));
  }
}

std::expected<void, HelperError> ValidatedAudio::seek(std::uint64_t sample) {
  const std::uint64_t bytes = std::min(sample * 2, data_bytes_);
  if (::lseek(fd_.get(), static_cast<off_t>(data_offset_ + bytes), SEEK_SET) < 0) {
    return unreadable(std::strerror(errno));
  }
  consumed_ = bytes;
  return {};
}

std::expected<std::size_t, HelperError> ValidatedAudio::read(std::int16_t* out, std::size_t max) {
  const std::uint64_t left_samples = (data_bytes_ - consumed_) / 2;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, left_samples));
  if (want == 0) return 0;
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  std::size_t have = 0;
  while (have < want * 2) {
    const ssize_t n = ::read(fd_.get(), bytes + have, want * 2 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(std::strerror(errno));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  have &= ~std::size_t{1};  // a half sample at a cut-off end is dropped
  consumed_ += have;
  if (have == 0) data_bytes_ = consumed_;  // the file ended before its declared data did
  // WAV samples are little-endian, as is every machine this runs on; convert
  // anyway so a big-endian build stays correct.
  for (std::size_t i = 0; i < have / 2; ++i) {
    out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return have / 2;
}

}  // namespace voxlet
