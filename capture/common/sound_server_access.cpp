/*
 * Asks a libpulse server whether this user can record, by connecting without autospawn, reading
 * the server's default sink and source, then opening and closing a record stream on the chosen
 * source. A Session holds one main loop and one context per check; open must succeed before
 * sink_monitor or try_record, which reuse its loop and the caller's deadline. Every wait runs
 * through Mainloop::run_until, which polls in bounded slices. Every failure becomes a StreamAccess
 * carrying a state, a libpulse error and a text, and the word functions map that state to fixed
 * record words.
 */
#include "common/sound_server_access.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>

namespace capture_common {

namespace {

using std::chrono::steady_clock;

// Slices of the poll so that a server that never answers cannot hold us past
// the deadline by more than one slice.
constexpr long kPollSliceMicros = 50'000;

// Owns one pa_mainloop, or null when creation failed, which Session::open reports; copying is
// deleted so the loop is freed once.
class Mainloop {
 public:
  Mainloop() : loop_(pa_mainloop_new()) {}
  ~Mainloop() {
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  Mainloop(const Mainloop&) = delete;
  Mainloop& operator=(const Mainloop&) = delete;

  pa_mainloop* get() const { return loop_; }

  // Dispatches events until `done` holds. False when the deadline passed first
  // or the loop itself failed.
  bool run_until(Deadline deadline, const std::function<bool()>& done) {
    // done is tested before the deadline, so a condition already met returns true even past it;
    // with 120 ms left the polls wait at most 50, 50 and 20 ms.
    while (!done()) {
      const auto now = steady_clock::now();
      if (now >= deadline) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
      // pa_mainloop_prepare takes microseconds; the slice is the smaller of time left and 50 ms.
      const int slice = static_cast<int>(std::min<long long>(left, kPollSliceMicros));
      if (pa_mainloop_prepare(loop_, slice) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

 private:
  pa_mainloop* loop_;
};

// Owns a pa_context bound to the given loop's API; the destructor disconnects before dropping the
// reference, and the loop must outlive it.
class Context {
 public:
  explicit Context(pa_mainloop* loop)
      : context_(pa_context_new(pa_mainloop_get_api(loop), "murlo capture access check")) {}
  ~Context() {
    if (context_ == nullptr) return;
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  pa_context* get() const { return context_; }

 private:
  pa_context* context_;
};

// Written by the server-info callback: done marks that it ran, and a name stays empty when the
// server reported none.
struct ServerDefaults {
  bool done = false;
  std::string sink;
  std::string source;
};

// Written by the sink-info callback, which runs per matching sink and then once more at end of
// list or on error: found notes an entry arrived, done only that final call.
struct SinkMonitor {
  bool done = false;
  bool found = false;
  std::string monitor;
};

StreamAccess make(AccessState state, int error, std::string device, std::string detail) {
  return StreamAccess{state, error, std::move(device), std::move(detail)};
}

// Falls back to a fixed text when pa_strerror gives none.
std::string pa_text(int error) {
  const char* text = pa_strerror(error);
  return text != nullptr ? text : "unknown sound server error";
}

// Everything one check needs: a loop, a connected context and the server's
// default devices.
class Session {
 public:
  // context_ is built from loop_.get(); this relies on loop_ being declared first, so the loop
  // exists already and is destroyed after the context.
  explicit Session(const std::optional<std::string>& server)
      : context_(loop_.get()), server_(server) {}

  // Connects and reads the server's defaults. On failure returns the answer
  // the check must give.
  std::optional<StreamAccess> open(Deadline deadline) {
    pa_context* c = context_.get();
    // Either creation can yield null; that is reported here, before any libpulse call uses them.
    if (loop_.get() == nullptr || c == nullptr) {
      return make(AccessState::NoServer, PA_ERR_INTERNAL, "", "could not create a sound server client");
    }
    // Autospawn is off: a check must never start a server as a side effect.
    if (pa_context_connect(c, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      return connection_failure(pa_context_errno(c));
    }
    // Connecting is asynchronous: the wait ends at READY or at any failed or terminated state.
    const bool settled = loop_.run_until(deadline, [c] {
      const pa_context_state_t s = pa_context_get_state(c);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) {
      return make(AccessState::NoServer, PA_ERR_TIMEOUT, "",
                  "the sound server did not answer before the deadline");
    }
    // Settled but not ready means the connection failed; its errno decides between refusal and no
    // server.
    if (pa_context_get_state(c) != PA_CONTEXT_READY) return connection_failure(pa_context_errno(c));

    // The callback writes into defaults_, a member, through the user pointer; wait_operation
    // cancels the operation on timeout so it cannot fire later.
    pa_operation* op = pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* out = static_cast<ServerDefaults*>(user);
          if (info != nullptr) {
            if (info->default_sink_name != nullptr) out->sink = info->default_sink_name;
            if (info->default_source_name != nullptr) out->source = info->default_source_name;
          }
          out->done = true;
        },
        &defaults_);
    // No answer means connected and defaults read.
    if (auto failed = wait_operation(op, deadline, [this] { return defaults_.done; })) return failed;
    return std::nullopt;
  }

  const ServerDefaults& defaults() const { return defaults_; }

  // Returns the sink's monitor through `monitor`; the callback writes into the local result, which
  // is safe because wait_operation cancels the operation before returning on timeout.
  std::optional<StreamAccess> sink_monitor(const std::string& sink, Deadline deadline,
                                           std::string& monitor) {
    SinkMonitor result;
    pa_operation* op = pa_context_get_sink_info_by_name(
        context_.get(), sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* out = static_cast<SinkMonitor*>(user);
          // eol 0 with info is a real entry; end of list and error both fall through to done, so
          // an unknown sink leaves found false.
          if (eol == 0 && info != nullptr) {
            out->found = true;
            if (info->monitor_source_name != nullptr) out->monitor = info->monitor_source_name;
            return;
          }
          out->done = true;
        },
        &result);
    if (auto failed = wait_operation(op, deadline, [&result] { return result.done; })) {
      return failed;
    }
    // A missing sink and a sink without a monitor both answer Denied with PA_ERR_NOENTITY, naming
    // the sink as device.
    if (!result.found || result.monitor.empty()) {
      return make(AccessState::Denied, PA_ERR_NOENTITY, sink,
                  "the default sink " + sink + " has no monitor source");
    }
    monitor = result.monitor;
    return std::nullopt;
  }

  // Opens a record stream on `source` and closes it again.
  StreamAccess try_record(const std::string& source, Deadline deadline) {
    pa_context* c = context_.get();
    // 16-bit little-endian mono at 16 kHz is 32000 bytes/s, so a fragsize of 3200 bytes asks for
    // 0.1 s fragments.
    const pa_sample_spec sample_format{PA_SAMPLE_S16LE, 16000, 1};
    pa_stream* stream = pa_stream_new(c, "murlo access check", &sample_format, nullptr);
    if (stream == nullptr) {
      const int err = pa_context_errno(c);
      return make(AccessState::Denied, err, source, pa_text(err));
    }
    pa_buffer_attr attr{};
    // All-ones fields ask the server for its defaults.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = 3200;
    StreamAccess answer;
    // DONT_MOVE: a check of one device must not be answered by another.
    if (pa_stream_connect_record(stream, source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE |
                                                                PA_STREAM_ADJUST_LATENCY)) < 0) {
      const int err = pa_context_errno(c);
      answer = make(AccessState::Denied, err, source, pa_text(err));
    } else {
      // The stream connects asynchronously: ready or any failed state ends the wait.
      const bool settled = loop_.run_until(deadline, [stream] {
        const pa_stream_state_t s = pa_stream_get_state(stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
      });
      // Four outcomes: deadline gives Denied with PA_ERR_TIMEOUT; ready gives Granted; a failed
      // stream on a dead context gives NoServer; a failed stream on a live context gives Denied
      // with the context's errno.
      if (!settled) {
        answer = make(AccessState::Denied, PA_ERR_TIMEOUT, source,
                      "the record stream did not open before the deadline");
      } else if (pa_stream_get_state(stream) == PA_STREAM_READY) {
        answer = make(AccessState::Granted, 0, source, "");
      } else if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
        const int err = pa_context_errno(c);
        answer = make(AccessState::NoServer, err, source, pa_text(err));
      } else {
        const int err = pa_context_errno(c);
        answer = make(AccessState::Denied, err, source, pa_text(err));
      }
      // Disconnect only after a successful connect; the unref below runs on every path after the
      // stream was created.
      pa_stream_disconnect(stream);
    }
    pa_stream_unref(stream);
    return answer;
  }

 private:
  static StreamAccess connection_failure(int err) {
    // A server that answers but refuses this client is a refusal; anything
    // else means there is no server for us.
    const AccessState state = err == PA_ERR_ACCESS ? AccessState::Denied : AccessState::NoServer;
    return make(state, err, "", pa_text(err));
  }

  // Null op means the request could not be issued: NoServer. The wait ends when done holds, the
  // operation stops running or the context fails.
  std::optional<StreamAccess> wait_operation(pa_operation* op, Deadline deadline,
                                             const std::function<bool()>& done) {
    pa_context* c = context_.get();
    if (op == nullptr) {
      const int err = pa_context_errno(c);
      return make(AccessState::NoServer, err, "", pa_text(err));
    }
    const bool settled = loop_.run_until(deadline, [&] {
      return done() || pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
    });
    // Cancelled before unref so a late reply cannot run the callback against state the caller has
    // already dropped; this timeout maps to Denied, unlike the NoServer of a connect timeout.
    if (!settled) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!settled) {
      return make(AccessState::Denied, PA_ERR_TIMEOUT, "",
                  "the sound server did not answer before the deadline");
    }
    // The context dropped while waiting: treated as no server.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      const int err = pa_context_errno(c);
      return make(AccessState::NoServer, err, "", pa_text(err));
    }
    return std::nullopt;
  }

  // Declaration order matters: loop_ before context_ (see the constructor).
  Mainloop loop_;
  Context context_;
  std::optional<std::string> server_;
  ServerDefaults defaults_;
};

}  // namespace

// NoServer, and any value outside the enum, fall through to "unknown".
std::string_view microphone_word(const StreamAccess& access) {
  switch (access.state) {
    case AccessState::Granted:
      return "authorized";
    case AccessState::Denied:
      return "denied";
    case AccessState::NoServer:
      break;
  }
  return "unknown";
}

// Both Denied and NoServer collapse to "unavailable".
std::string_view system_audio_word(const StreamAccess& access) {
  return access.state == AccessState::Granted ? "authorized" : "unavailable";
}

PulseSoundServerAccess::PulseSoundServerAccess(std::optional<std::string> server)
    : server_(std::move(server)) {}

// Each call builds its own Session, so the connection closes when the session leaves scope on
// return.
StreamAccess PulseSoundServerAccess::check_microphone(Deadline deadline) const {
  Session session(server_);
  if (auto failed = session.open(deadline)) return *failed;
  const std::string source = session.defaults().source;
  // A server without a default source is a refusal, with no device to name.
  if (source.empty()) {
    return make(AccessState::Denied, PA_ERR_NOENTITY, "", "the sound server has no default source");
  }
  return session.try_record(source, deadline);
}

// Connect and defaults, monitor lookup and record all share one deadline, so the whole check is
// bounded by it.
StreamAccess PulseSoundServerAccess::check_system_audio(Deadline deadline) const {
  Session session(server_);
  if (auto failed = session.open(deadline)) return *failed;
  const std::string sink = session.defaults().sink;
  if (sink.empty()) {
    return make(AccessState::Denied, PA_ERR_NOENTITY, "", "the sound server has no default sink");
  }
  std::string monitor;
  if (auto failed = session.sink_monitor(sink, deadline, monitor)) return *failed;
  // Records from the monitor, so the device reported is the monitor source's name, not the sink's.
  return session.try_record(monitor, deadline);
}

}  // namespace capture_common
