// The private WAV pair of a meeting recording: one 16 kHz mono signed 16-bit
// WAV file per leg, created exclusively with mode 0600 under a hidden partial
// name, written by its own bounded background writer so the audio threads
// never touch the disk, kept a complete WAV file after every block, flushed
// and read back at the end, and promoted to its final name as a pair.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "Core/capture_types.hpp"
#include "Core/serial_queue.hpp"

namespace kestrix {

inline constexpr std::uint64_t kMaxWavDataBytes = 4'294'967'259ULL;

// The 44-byte canonical header for `data_bytes` of samples.
std::array<std::uint8_t, 44> wav_header(std::uint32_t data_bytes);
std::uint32_t read_u32_le(const std::uint8_t* bytes);

// How a writer puts a block into its file; the real one is fsx::write_all.
using WavBlockWrite = std::function<std::expected<void, std::error_code>(int fd, std::string_view bytes)>;

class BoundedWAVWriter {
 public:
  static std::expected<std::unique_ptr<BoundedWAVWriter>, TapwellFault> create(
      int directory_fd, std::string partial_name, TapwellLeg leg, std::int64_t max_pending_bytes,
      OnFailure on_failure, WavBlockWrite block_write = {});
  ~BoundedWAVWriter();
  BoundedWAVWriter(const BoundedWAVWriter&) = delete;
  BoundedWAVWriter& operator=(const BoundedWAVWriter&) = delete;

  // Queues a whole block for writing; false when it is refused (empty, odd,
  // closing, after a fault, or over the pending-bytes bound).
  bool append(PcmBlock block);
  // Drains, flushes, closes and reads the file back.
  std::expected<void, TapwellFault> finish();
  // Drains, flushes and closes without verifying.
  void closeReadable();

  std::int64_t frames() const;
  TapwellLeg leg() const { return leg_; }

 private:
  BoundedWAVWriter(int directory_fd, std::string partial_name, TapwellLeg leg,
                   std::int64_t max_pending_bytes, OnFailure on_failure, WavBlockWrite block_write);
  void write_step(const PcmBlock& block);
  std::expected<void, TapwellFault> patch_header(std::int64_t frames);
  std::expected<void, TapwellFault> verify_readable();
  void store_and_report(TapwellFault fault);

  int directory_fd_;
  std::string partial_name_;
  TapwellLeg leg_;
  std::int64_t max_pending_bytes_;
  OnFailure on_failure_;
  WavBlockWrite block_write_;
  mutable std::mutex mutex_;
  int descriptor_ = -1;
  std::int64_t pending_bytes_ = 0;
  std::int64_t frames_ = 0;
  std::optional<TapwellFault> stored_fault_;
  bool closing_ = false;
  std::unique_ptr<SerialQueue> queue_;
};

class PrivateWAVPair {
 public:
  static std::expected<std::unique_ptr<PrivateWAVPair>, TapwellFault> create(
      int directory_fd, std::int64_t max_pending_bytes, OnFailure on_failure,
      WavBlockWrite block_write = {});
  ~PrivateWAVPair();  // closes the pair's own directory descriptor
  PrivateWAVPair(const PrivateWAVPair&) = delete;
  PrivateWAVPair& operator=(const PrivateWAVPair&) = delete;

  BoundedWAVWriter& mic() { return *mic_; }
  BoundedWAVWriter& system() { return *system_; }
  BoundedWAVWriter& writer(TapwellLeg leg) { return leg == TapwellLeg::mic ? *mic_ : *system_; }

  // Finishes both writers and, when `promote`, renames both partial files to
  // their final names without replacing anything (rolling the first back if the
  // second fails) and flushes the directory.
  std::expected<TapwellReceipt, TapwellFault> finish(bool promote);

  // Fails with "capture_no_overwrite" when `name` exists (as anything, even a
  // dangling link) and "capture_path_check_failed" when it cannot be inspected.
  static std::expected<void, TapwellFault> requireAbsent(int directory_fd, const std::string& name);

 private:
  PrivateWAVPair() = default;
  int directory_fd_ = -1;
  std::unique_ptr<BoundedWAVWriter> mic_;
  std::unique_ptr<BoundedWAVWriter> system_;
  std::mutex mutex_;
  bool finished_ = false;
};

// renameat2 with RENAME_NOREPLACE (link + unlink where the file system lacks
// it): never replaces an existing name. Returns 0 or an errno value.
int rename_no_replace(int directory_fd, const char* from, const char* to);

}  // namespace kestrix
