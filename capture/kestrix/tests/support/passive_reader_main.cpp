// A reader of one source for the tests, as `parec` would be, that leaves the
// source's device free to suspend when nothing else uses it: a desktop's
// idle outputs sleep, and a witness of what they carried must not wake them.
// It is pinned to the source (the server never moves it) and ends when the
// source goes away.
//
//   passive-reader <source>   (server from PULSE_SERVER)
//
// Writes the source as raw 16 kHz mono signed 16-bit samples to standard
// output, in reads of about 20 ms.

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Reader {
  pa_mainloop* loop = nullptr;
  const char* source = nullptr;
  pa_stream* stream = nullptr;
  int status = 0;
};

void quit(Reader& r, int status) {
  r.status = status;
  pa_mainloop_quit(r.loop, status);
}

bool write_all(const void* data, std::size_t n) {
  const auto* at = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t put = ::write(STDOUT_FILENO, at, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

void on_read(pa_stream* s, std::size_t, void* self) {
  auto& r = *static_cast<Reader*>(self);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    // A hole is what the server never had: nothing to write.
    if (data && !write_all(data, n)) {
      quit(r, 1);
      return;
    }
    pa_stream_drop(s);
  }
}

void on_stream_state(pa_stream* s, void* self) {
  auto& r = *static_cast<Reader*>(self);
  const auto state = pa_stream_get_state(s);
  // Its source unplugged, or the server gone: the end of what it heard.
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) quit(r, 0);
}

void on_context_state(pa_context* c, void* self) {
  auto& r = *static_cast<Reader*>(self);
  const auto state = pa_context_get_state(c);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    std::fprintf(stderr, "passive-reader: %s\n", pa_strerror(pa_context_errno(c)));
    quit(r, 2);
    return;
  }
  if (state != PA_CONTEXT_READY || r.stream) return;
  const pa_sample_spec format{PA_SAMPLE_S16LE, 16000, 1};
  r.stream = pa_stream_new(c, "passive-reader", &format, nullptr);
  if (!r.stream) {
    quit(r, 2);
    return;
  }
  pa_stream_set_state_callback(r.stream, on_stream_state, &r);
  pa_stream_set_read_callback(r.stream, on_read, &r);
  pa_buffer_attr attr{};
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20000, &format));
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
  if (pa_stream_connect_record(r.stream, r.source, &attr, flags) < 0) {
    std::fprintf(stderr, "passive-reader: %s\n", pa_strerror(pa_context_errno(c)));
    quit(r, 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: passive-reader <source>\n");
    return 2;
  }
  Reader r;
  r.source = argv[1];
  r.loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(r.loop), "passive-reader");
  pa_context_set_state_callback(context, on_context_state, &r);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    std::fprintf(stderr, "passive-reader: %s\n", pa_strerror(pa_context_errno(context)));
    return 2;
  }
  int status = 0;
  pa_mainloop_run(r.loop, &status);
  return r.status;
}
