/*
 * Writes the two legs of a capture as 16 kHz mono 16-bit PCM WAV files. BoundedWAVWriter::create
 * makes a hidden partial file exclusively with mode 0600 and writes a zero-length header. After
 * that, append counts bytes against a bound under the mutex and hands each block to a serial
 * queue; write_step writes it and patches the two size fields so the file stays a valid WAV. The
 * first fault is stored and later blocks are dropped. PrivateWAVPair keeps its own copy of the
 * directory descriptor, refuses existing names, creates both writers, and in finish drains,
 * verifies and optionally promotes both files without replacing anything.
 */
#include "Output/private_wav_pair.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fsx.hpp"

namespace kestrix {
namespace {

// Little-endian, as the RIFF fields require: 16000 (0x3E80) is stored as 80 3E 00 00.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t read_u16_le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

TapwellFault fault(std::string code, std::optional<TapwellLeg> leg, std::string detail) {
  return TapwellFault{std::move(code), leg, std::move(detail)};
}

// An empty view succeeds without calling the write function. Any error it returns becomes
// wav_write_failed with no leg, and the error_code itself is discarded.
std::expected<void, TapwellFault> write_all_fault(const WavBlockWrite& write, int fd,
                                                  std::string_view bytes) {
  if (bytes.empty()) return {};
  if (!write(fd, bytes)) return std::unexpected(fault("wav_write_failed", std::nullopt, "WAV write failed"));
  return {};
}

}  // namespace

// The RIFF size is 36 + data_bytes because 36 header bytes follow the size field. The fields are:
// format 1 (PCM), 1 channel, 16000 Hz, byte rate 32000 (16000 × 2 bytes), block align 2 and 16
// bits. One second, data_bytes = 32000, gives a RIFF size of 32036.
std::array<std::uint8_t, 44> wav_header(std::uint32_t data_bytes) {
  std::array<std::uint8_t, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, 16000);
  put_u32(h.data() + 28, 32000);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// When renameat2 fails with anything other than EINVAL or ENOSYS, that errno is returned directly.
// In the fallback, linkat fails with EEXIST when `to` exists. If the unlink of `from` then fails,
// the new link is removed so the file is left only under `from`.
int rename_no_replace(int directory_fd, const char* from, const char* to) {
  if (::renameat2(directory_fd, from, directory_fd, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: a hard link never replaces either.
  if (::linkat(directory_fd, from, directory_fd, to, 0) != 0) return errno;
  if (::unlinkat(directory_fd, from, 0) != 0) {
    err = errno;
    ::unlinkat(directory_fd, to, 0);
    return err;
  }
  return 0;
}

// --- BoundedWAVWriter ---------------------------------------------------------

BoundedWAVWriter::BoundedWAVWriter(int directory_fd, std::string partial_name, TapwellLeg leg,
                                   std::int64_t max_pending_bytes, OnFailure on_failure,
                                   WavBlockWrite block_write)
    : directory_fd_(directory_fd),
      partial_name_(std::move(partial_name)),
      leg_(leg),
      max_pending_bytes_(max_pending_bytes),
      on_failure_(std::move(on_failure)),
      block_write_(std::move(block_write)) {
  // An empty block_write (the default argument) is replaced by fsx::write_all, so block_write_ is
  // always callable afterwards.
  if (!block_write_) {
    block_write_ = [](int fd, std::string_view bytes) { return session_core::fsx::write_all(fd, bytes); };
  }
}

std::expected<std::unique_ptr<BoundedWAVWriter>, TapwellFault> BoundedWAVWriter::create(
    int directory_fd, std::string partial_name, TapwellLeg leg, std::int64_t max_pending_bytes,
    OnFailure on_failure, WavBlockWrite block_write) {
  // Plain new because the constructor is private, which make_unique cannot reach.
  std::unique_ptr<BoundedWAVWriter> w(new BoundedWAVWriter(directory_fd, std::move(partial_name), leg,
                                                           max_pending_bytes, std::move(on_failure),
                                                           std::move(block_write)));
  w->queue_ = std::make_unique<SerialQueue>("tessaly.wav." + std::string(leg_name(leg)));
  // O_EXCL makes an existing name fail with file_exists, which is reported as
  // capture_no_overwrite. O_NOFOLLOW refuses a symbolic link at the final path component.
  auto opened = session_core::fsx::open_at(directory_fd, w->partial_name_,
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!opened) {
    const bool exists = opened.error() == std::errc::file_exists;
    return std::unexpected(fault(exists ? "capture_no_overwrite" : "wav_open_failed", leg,
                                 "cannot create private partial WAV"));
  }
  w->descriptor_ = opened->release();
  // The mode given to open is filtered by the process umask, so fchmod sets exactly 0600. Setting
  // descriptor_ to -1 on each failure path keeps the destructor from closing the descriptor a
  // second time.
  if (::fchmod(w->descriptor_, 0600) != 0) {
    ::close(w->descriptor_);
    w->descriptor_ = -1;
    return std::unexpected(fault("wav_mode_failed", leg, "cannot enforce WAV mode 0600"));
  }
  // The file starts out as a valid WAV with zero frames, so it is readable even if no block is
  // ever written.
  auto header = wav_header(0);
  std::string_view bytes(reinterpret_cast<const char*>(header.data()), header.size());
  if (auto r = write_all_fault(w->block_write_, w->descriptor_, bytes); !r) {
    ::close(w->descriptor_);
    w->descriptor_ = -1;
    return std::unexpected(r.error());
  }
  return w;
}

BoundedWAVWriter::~BoundedWAVWriter() {
  queue_.reset();  // joins the writer thread before anything it uses goes away
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool BoundedWAVWriter::append(PcmBlock block) {
  // Each sample is 2 bytes, so a 3-byte block is refused outright and nothing is counted.
  if (block.empty() || block.size() % 2 != 0) return false;
  const auto size = static_cast<std::int64_t>(block.size());
  {
    std::lock_guard lock(mutex_);
    if (closing_ || stored_fault_) return false;
    // pending_bytes_ counts bytes accepted but not yet written. With a bound of 64000 and 60000
    // pending, a 6400-byte block overflows. This fault is stored directly, without calling
    // on_failure_, and every later append is refused; finish returns it.
    if (pending_bytes_ + size > max_pending_bytes_) {
      stored_fault_ = fault("writer_queue_overflow", leg_,
                            "bounded WAV queue exceeded " + std::to_string(max_pending_bytes_) + " bytes");
      return false;
    }
    pending_bytes_ += size;
  }
  // The block is moved into the task. `this` is captured raw, which is why the destructor joins
  // the queue before anything else is released.
  queue_->async([this, b = std::move(block)] { write_step(b); });
  return true;
}

// Runs on the queue thread, one block at a time in append order.
void BoundedWAVWriter::write_step(const PcmBlock& block) {
  const auto size = static_cast<std::int64_t>(block.size());
  {
    // Once a write has failed the file offset no longer matches the frame
    // count, so nothing queued behind it may be written.
    std::lock_guard lock(mutex_);
    // The dropped block's bytes still leave pending_bytes_, so the bound reflects only blocks that
    // remain queued.
    if (stored_fault_) {
      pending_bytes_ -= size;
      return;
    }
  }
  std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size());
  // The disk write happens outside the mutex, so append on an audio thread never waits on I/O.
  auto written = write_all_fault(block_write_, descriptor_, bytes);
  if (!written) {
    store_and_report(written.error());
    return;
  }
  std::int64_t frames = 0;
  {
    std::lock_guard lock(mutex_);
    // Frames are bytes / 2: a 640-byte block adds 320 frames.
    frames_ += size / 2;
    pending_bytes_ -= size;
    frames = frames_;
  }
  // The header is patched after every block, so the file on disk always describes exactly the
  // blocks written so far.
  if (auto patched = patch_header(frames); !patched) store_and_report(patched.error());
}

// Only the first fault is kept and reported. The callback runs outside the mutex, so it may call
// back into the writer.
void BoundedWAVWriter::store_and_report(TapwellFault f) {
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    if (!stored_fault_) {
      stored_fault_ = f;
      report = true;
    }
  }
  if (report && on_failure_) on_failure_(std::move(f));
}

// kMaxWavDataBytes is 2^32 − 37, the largest data size for which 36 + data still fits the 32-bit
// RIFF field. pwrite does not move the file offset, so the next write_all keeps appending at the
// end.
std::expected<void, TapwellFault> BoundedWAVWriter::patch_header(std::int64_t frames) {
  const std::uint64_t data = 2 * static_cast<std::uint64_t>(frames);
  if (data > kMaxWavDataBytes) {
    return std::unexpected(fault("wav_too_large", leg_, "WAV exceeded the RIFF size limit"));
  }
  std::uint8_t riff[4];
  std::uint8_t size[4];
  put_u32(riff, static_cast<std::uint32_t>(36 + data));
  put_u32(size, static_cast<std::uint32_t>(data));
  if (::pwrite(descriptor_, riff, 4, 4) != 4 || ::pwrite(descriptor_, size, 4, 40) != 4) {
    return std::unexpected(fault("wav_header_failed", leg_, "cannot update WAV frame counts"));
  }
  return {};
}

std::int64_t BoundedWAVWriter::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Setting closing_ first stops new appends, and the empty sync task returns only after every
// queued block has been processed. A sync failure is reported only when no earlier fault exists,
// so the first cause wins. Verification runs only when no fault is stored.
std::expected<void, TapwellFault> BoundedWAVWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  queue_->sync([] {});
  std::optional<TapwellFault> stored;
  {
    std::lock_guard lock(mutex_);
    stored = stored_fault_;
  }
  if (descriptor_ >= 0) {
    if (!session_core::fsx::full_sync(descriptor_) && !stored) {
      store_and_report(fault("wav_sync_failed", leg_, "WAV could not be synchronized"));
    }
    ::close(descriptor_);
    descriptor_ = -1;
  }
  {
    std::lock_guard lock(mutex_);
    if (stored_fault_) return std::unexpected(*stored_fault_);
  }
  return verify_readable();
}

// Same drain and close as finish, but the sync result is ignored and the file is not read back.
// PrivateWAVPair::create uses it to close the mic writer when the system writer cannot be created.
void BoundedWAVWriter::closeReadable() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  queue_->sync([] {});
  if (descriptor_ >= 0) {
    (void)session_core::fsx::full_sync(descriptor_);
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

// Reopens the file by name instead of trusting the closed descriptor. The size must be 44 + 2 ×
// frames, so 320 frames needs 684 bytes. The header check compares the tags, format, channels,
// rate, bits and data size; the byte rate and block align are not compared.
std::expected<void, TapwellFault> BoundedWAVWriter::verify_readable() {
  auto opened = session_core::fsx::open_at(directory_fd_, partial_name_, O_RDONLY | O_NOFOLLOW);
  if (!opened) return std::unexpected(fault("wav_readback_failed", leg_, "final WAV cannot be reopened"));
  const int fd = opened->get();
  const std::int64_t frames = this->frames();
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size != 44 + 2 * frames) {
    return std::unexpected(
        fault("wav_readback_failed", leg_, "final WAV byte count disagrees with written samples"));
  }
  std::uint8_t h[44];
  if (::pread(fd, h, sizeof h, 0) != 44) {
    return std::unexpected(fault("wav_readback_failed", leg_, "final WAV header is unreadable"));
  }
  const bool ok = std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WAVE", 4) == 0 &&
                  read_u16_le(h + 20) == 1 && read_u16_le(h + 22) == 1 &&
                  read_u32_le(h + 24) == 16000 && read_u16_le(h + 34) == 16 &&
                  read_u32_le(h + 40) == static_cast<std::uint32_t>(2 * frames);
  if (!ok) {
    return std::unexpected(
        fault("wav_readback_failed", leg_, "final WAV is not mono 16 kHz signed 16-bit PCM"));
  }
  return {};
}

// --- PrivateWAVPair -------------------------------------------------------------

std::expected<void, TapwellFault> PrivateWAVPair::requireAbsent(int directory_fd, const std::string& name) {
  struct stat st{};
  // AT_SYMLINK_NOFOLLOW inspects a link itself, so a dangling link still counts as present.
  if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(fault("capture_no_overwrite", std::nullopt, "refusing to replace existing " + name));
  }
  if (errno == ENOENT) return {};
  return std::unexpected(fault("capture_path_check_failed", std::nullopt, "cannot inspect " + name));
}

std::expected<std::unique_ptr<PrivateWAVPair>, TapwellFault> PrivateWAVPair::create(
    int directory_fd, std::int64_t max_pending_bytes, OnFailure on_failure, WavBlockWrite block_write) {
  std::unique_ptr<PrivateWAVPair> pair(new PrivateWAVPair());
  // Duplicating the descriptor lets the pair own it independently of the caller's. Close-on-exec
  // keeps it out of child processes.
  pair->directory_fd_ = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
  if (pair->directory_fd_ < 0) {
    return std::unexpected(fault("capture_directory_unavailable", std::nullopt, "cannot retain capture directory"));
  }
  // Both final and partial names are checked before anything is created. Promotion still renames
  // with no replacement, because a name can appear after this check.
  for (const char* name : {"mic.wav", "system.wav", ".mic.wav.partial", ".system.wav.partial"}) {
    if (auto r = requireAbsent(pair->directory_fd_, name); !r) return std::unexpected(r.error());
  }
  auto mic = BoundedWAVWriter::create(pair->directory_fd_, ".mic.wav.partial", TapwellLeg::mic,
                                      max_pending_bytes, on_failure, block_write);
  if (!mic) return std::unexpected(mic.error());
  pair->mic_ = std::move(*mic);
  auto system = BoundedWAVWriter::create(pair->directory_fd_, ".system.wav.partial", TapwellLeg::system,
                                         max_pending_bytes, on_failure, block_write);
  if (!system) {
    pair->mic_->closeReadable();
    return std::unexpected(system.error());
  }
  pair->system_ = std::move(*system);
  return pair;
}

// The writers are destroyed first because they hold this same directory descriptor number and
// their threads must be joined before it is closed.
PrivateWAVPair::~PrivateWAVPair() {
  mic_.reset();
  system_.reset();
  if (directory_fd_ >= 0) ::close(directory_fd_);
}

std::expected<TapwellReceipt, TapwellFault> PrivateWAVPair::finish(bool promote) {
  {
    std::lock_guard lock(mutex_);
    // A second finish is refused under the mutex, so the writers are finished at most once through
    // the pair.
    if (finished_) {
      return std::unexpected(fault("wav_already_finalized", std::nullopt, "capture WAV pair was finalized twice"));
    }
    finished_ = true;
  }
  // Both writers are finished before either result is checked, so both are drained and closed even
  // when the mic leg failed. The mic fault takes precedence.
  auto mic_done = mic_->finish();
  auto system_done = system_->finish();
  if (!mic_done) return std::unexpected(mic_done.error());
  if (!system_done) return std::unexpected(system_done.error());
  TapwellReceipt receipt{mic_->frames(), system_->frames()};
  // Without promotion, the verified files stay under their hidden partial names.
  if (!promote) return receipt;

  std::optional<TapwellFault> failure;
  // EEXIST means a final name appeared after creation and is reported as capture_no_overwrite. If
  // the system rename fails, mic.wav is renamed back so the two legs are never half promoted. A
  // failed rollback replaces the system fault.
  if (int err = rename_no_replace(directory_fd_, ".mic.wav.partial", "mic.wav"); err != 0) {
    failure = fault(err == EEXIST ? "capture_no_overwrite" : "wav_promote_failed", TapwellLeg::mic,
                    "cannot promote .mic.wav.partial to mic.wav");
  } else if (int err2 = rename_no_replace(directory_fd_, ".system.wav.partial", "system.wav"); err2 != 0) {
    failure = fault(err2 == EEXIST ? "capture_no_overwrite" : "wav_promote_failed", TapwellLeg::system,
                    "cannot promote .system.wav.partial to system.wav");
    if (rename_no_replace(directory_fd_, "mic.wav", ".mic.wav.partial") != 0) {
      failure = fault("wav_promotion_rollback_failed", TapwellLeg::mic,
                      "cannot restore the first leg after pair promotion failed");
    }
  }
  // The directory is synchronized on every promotion attempt so that the renames are durable. A
  // sync failure replaces any earlier promotion fault.
  if (!session_core::fsx::full_sync(directory_fd_)) {
    failure = fault("capture_directory_sync_failed", std::nullopt, "capture directory could not be synchronized");
  }
  if (failure) return std::unexpected(*failure);
  return receipt;
}

}  // namespace kestrix
