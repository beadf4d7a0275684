#include "note_trace.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace desktop {

bool note_trace_enabled() { return std::getenv("MURLO_NOTE_TRACE") != nullptr; }

void note_trace(std::string_view line) {
  if (!note_trace_enabled()) return;
  std::string text = "[note-trace] ";
  text.append(line);
  text.push_back('\n');
  // One write keeps a line whole when other threads also trace.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace desktop
