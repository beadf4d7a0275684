/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes digests as lower-case hex. Sha256
 * owns its context through a private State that frees it on destruction. The one-shot helpers
 * create a hasher, feed it and finish it, and sha256_fd_hex streams a descriptor through one
 * hasher in fixed-size reads.
 */
#include "digest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace session_core::digest {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a digest context leaves nothing sensible to do.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;
// A moved-from hasher has no State, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

Sha256Bytes Sha256::finish() {
  Sha256Bytes out{};
  unsigned int len = 0;
  // SHA-256 always fills all 32 bytes, so the length written back is not needed.
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::finish_hex() {
  auto bytes = finish();
  return to_hex(bytes.data(), bytes.size());
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The high nibble comes first: byte 0x3A becomes "3a".
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0f];
  }
  return out;
}

Sha256Bytes sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  auto d = sha256(bytes);
  return to_hex(d.data(), d.size());
}

std::expected<std::string, std::error_code> sha256_fd_hex(int fd, std::size_t chunk,
                                                          std::uint64_t* bytes_read,
                                                          std::optional<std::uint64_t> known_size) {
  // A zero chunk would give an empty buffer, whose read returns 0 and looks like end of file, so
  // kMeetingChunk is used instead.
  std::vector<char> buffer(chunk == 0 ? kMeetingChunk : chunk);
  Sha256 h;
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    h.update(buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    // With known_size 100 and 64 KiB reads, a first read of 100 bytes is short and reaches the
    // size. The loop then ends without a further read that would return 0.
    if (known_size && static_cast<std::size_t>(n) < buffer.size() && total >= *known_size) break;
  }
  if (bytes_read) *bytes_read = total;
  return h.finish_hex();
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace session_core::digest
