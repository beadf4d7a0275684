// SHA-256 over bytes and over open files, written as 64 lower-case hex digits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace session_core::digest {

inline constexpr std::size_t kMeetingChunk = 64 * 1024;     // files of a meeting directory
inline constexpr std::size_t kResourceChunk = 1024 * 1024;  // packaged runtime and model files

using Sha256Bytes = std::array<std::uint8_t, 32>;

// Streaming hasher (OpenSSL EVP underneath).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Sha256Bytes finish();        // the hasher is spent afterwards
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Bytes sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string to_hex(const std::uint8_t* data, std::size_t size);

// Hashes everything readable from `fd` (from its current offset) in `chunk`-sized
// reads, retrying on EINTR. `bytes_read` receives the total when given.
// `known_size` is as for fsx::read_up_to: a short read that reaches the size a
// status of this regular file gave ends the file.
std::expected<std::string, std::error_code> sha256_fd_hex(int fd, std::size_t chunk,
                                                          std::uint64_t* bytes_read = nullptr,
                                                          std::optional<std::uint64_t> known_size = std::nullopt);

// Exactly 64 characters 0-9 a-f.
bool is_lower_hex64(std::string_view text);
// Exactly 64 hexadecimal characters of either case.
bool is_hex64(std::string_view text);

}  // namespace session_core::digest
