// A stand-in for the system's audio player in the playback tests. It is
// started exactly as the player is ("<program> /dev/stdin") and checks what
// it was given: descriptors 0, 1 and 2 only (anything more leaked from the
// application), and a WAV file read from its start on standard input.
//
// Exit status: 3 for a leaked descriptor, 4 for input that is not a WAV file
// from its first byte, 5 for a bad argument list; otherwise 0 at once, or
// (built with PLAYER_PROBE_HOLD) it keeps "playing" until it is killed.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool only_standard_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = ::dirfd(dir);
  bool ok = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own && fd > 2) ok = false;
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "/dev/stdin") != 0) return 5;
  if (!only_standard_descriptors()) return 3;
  char head[4] = {};
  std::size_t got = 0;
  while (got < sizeof head) {
    const ssize_t n = ::read(0, head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof head || std::memcmp(head, "RIFF", 4) != 0) return 4;
  char sink[65536];
  while (::read(0, sink, sizeof sink) > 0) {
  }
#ifdef PLAYER_PROBE_HOLD
  for (;;) ::pause();
#endif
  return 0;
}
