// The page bridge's HTTP request reader. The reader takes a socket, so each
// input is sent whole through a local socket pair whose sending end is then
// shut down: the reader sees the bytes as a client would send them, then the
// end of the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "fsx.hpp"
#include "page_bridge_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  const session_core::fsx::UniqueFd reader(pair[0]);
  const session_core::fsx::UniqueFd writer(pair[1]);
  // Room for more than the driver's largest input, so the whole input is
  // queued before the reader starts; a longer replayed file is cut where the
  // socket is full rather than blocking.
  const int room = 1 << 20;
  (void)::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::send(writer.get(), data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(writer.get(), SHUT_WR);
  if (auto request = desktop::bridge::read_request(reader.get())) {
    (void)request->header("host");
    (void)request->header("x-shell-token");
  }
  return 0;
}
