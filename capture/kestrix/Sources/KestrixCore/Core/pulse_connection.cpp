/*
 * Wraps a PulseAudio client made of a threaded main loop and a context, and offers synchronous
 * queries, a server-change subscription and record streams. Every public call takes the loop lock
 * and starts an asynchronous operation whose callback fills a struct on the caller's stack and
 * signals the loop. It then waits in wait_locked until the callback reports done, the operation
 * stops running or the deadline passes; on timeout the operation is cancelled before the struct
 * goes away. Record streams keep a pointer to their connection and lock its loop, so the
 * connection has to outlive them. Stream callbacks run on the loop thread and forward data, holes,
 * overflows and disruptions to RecordCallbacks.
 */
#include "Core/pulse_connection.hpp"

#include "Core/serial_queue.hpp"

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

namespace kestrix {
namespace {

// Wakes a waiter at its deadline.
void signal_loop(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
  // A broadcast of 0 wakes wait_locked without waiting for an accept; the waiter rechecks its own
  // deadline after waking.
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Signals on every context state change so that connect's wait re-reads the state.
void context_state(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

PulseError timeout_error() { return PulseError{PA_ERR_TIMEOUT, pulse_error_text(PA_ERR_TIMEOUT)}; }

// A scoped hold of the loop lock. pa_threaded_mainloop_wait releases the lock while sleeping and
// takes it back on waking.
struct Lock {
  explicit Lock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~Lock() { pa_threaded_mainloop_unlock(m_); }
  pa_threaded_mainloop* m_;
};

// Detaches every callback first so nothing reaches a stream object that is
// going away, then drops the server's stream. The caller holds the lock.
void release_stream(pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_overflow_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_set_suspended_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

}  // namespace

// pa_strerror can return null for a code it does not know; a fixed text is returned instead.
std::string pulse_error_text(int code) {
  const char* t = pa_strerror(code);
  return t ? t : "unknown error";
}

std::expected<std::unique_ptr<PulseConnection>, PulseError> PulseConnection::connect(const std::string& client_name,
                                                                                     PulseDeadline deadline) {
  // Every early return destroys c, and its destructor frees whichever of the loop and the context
  // were created so far.
  std::unique_ptr<PulseConnection> c(new PulseConnection());
  c->mainloop_ = pa_threaded_mainloop_new();
  if (!c->mainloop_) return std::unexpected(PulseError{PA_ERR_INTERNAL, pulse_error_text(PA_ERR_INTERNAL)});
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->mainloop_), client_name.c_str());
  if (!c->context_) return std::unexpected(PulseError{PA_ERR_INTERNAL, pulse_error_text(PA_ERR_INTERNAL)});
  pa_context_set_state_callback(c->context_, context_state, c->mainloop_);
  // With NOAUTOSPAWN, a server that is not running is a connection error rather than a reason to
  // start one.
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    const int err = pa_context_errno(c->context_);
    return std::unexpected(PulseError{err, pulse_error_text(err)});
  }
  // The loop thread starts only after the state callback is attached, so no state change goes
  // unsignalled.
  if (pa_threaded_mainloop_start(c->mainloop_) < 0) {
    return std::unexpected(PulseError{PA_ERR_INTERNAL, pulse_error_text(PA_ERR_INTERNAL)});
  }
  Lock lock(c->mainloop_);
  pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
  // Waits until the context is READY or has failed or terminated. If the deadline has already
  // passed, this fails at once unless the context has already settled.
  const bool settled = c->wait_locked(
      [&] {
        state = pa_context_get_state(c->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      deadline);
  if (!settled) return std::unexpected(timeout_error());
  // Settled but not READY means failed or terminated; the context's errno says why.
  if (state != PA_CONTEXT_READY) {
    const int err = pa_context_errno(c->context_);
    return std::unexpected(PulseError{err, pulse_error_text(err)});
  }
  // The server's name is asked for once, to tell which implementation is answering.
  struct Name {
    pa_threaded_mainloop* loop;
    bool done = false;
    std::string server;
  } name{c->mainloop_, false, {}};
  pa_operation* op = pa_context_get_server_info(
      c->context_,
      [](pa_context*, const pa_server_info* info, void* self) {
        auto* n = static_cast<Name*>(self);
        if (info && info->server_name) n->server = info->server_name;
        n->done = true;
        pa_threaded_mainloop_signal(n->loop, 0);
      },
      &name);
  if (!op) {
    const int err = pa_context_errno(c->context_);
    return std::unexpected(PulseError{err, pulse_error_text(err)});
  }
  const bool answered = c->wait_locked([&] { return name.done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                                       deadline);
  // Cancelling before name leaves scope keeps a late callback from writing into it.
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) return std::unexpected(timeout_error());
  // "PulseAudio (on PipeWire 0.3.65)"
  c->pipewire_ = name.server.find("PipeWire") != std::string::npos;
  return c;
}

// The callbacks are detached and the context disconnected under the lock, so none reaches this
// object while it is destroyed. The loop thread is then stopped outside the lock, and the context
// is freed before the loop.
PulseConnection::~PulseConnection() {
  if (mainloop_) {
    {
      Lock lock(mainloop_);
      if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      }
    }
    pa_threaded_mainloop_stop(mainloop_);
  }
  if (context_) pa_context_unref(context_);
  if (mainloop_) pa_threaded_mainloop_free(mainloop_);
}

// The caller must hold the loop lock. A timer calls signal_loop at the deadline, so a wait wakes
// even if no callback ever signals. The result is true as soon as done() holds. It is false at the
// deadline, or at once when the deadline has already passed. Example: with 5 s left, the timer is
// set to pa_rtclock_now() plus 5000000 µs.
bool PulseConnection::wait_locked(const std::function<bool()>& done, PulseDeadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
  pa_time_event* wake = nullptr;
  if (left > 0) {
    wake = pa_context_rttime_new(context_, pa_rtclock_now() + static_cast<pa_usec_t>(left), signal_loop, mainloop_);
  }
  bool ok = true;
  while (!done()) {
    // Without a timer nothing would wake the wait, so it gives up here instead of blocking for
    // good.
    if (std::chrono::steady_clock::now() >= deadline || !wake) {
      ok = false;
      break;
    }
    pa_threaded_mainloop_wait(mainloop_);
  }
  // The timer is freed whether or not it fired.
  if (wake) pa_threaded_mainloop_get_api(mainloop_)->time_free(wake);
  return ok;
}

namespace {

// The shared result slot for the lookups. first and second hold names, source holds a source's
// description, and found marks that the first entry has been taken.
struct Query {
  pa_threaded_mainloop* loop = nullptr;
  bool done = false;
  bool found = false;
  std::string first;
  std::string second;
  SourceDescription source;
};

// A null operation counts as not pending, so a wait on it ends at once.
bool operation_pending(pa_operation* op) { return op && pa_operation_get_state(op) == PA_OPERATION_RUNNING; }

template <typename Start>
std::expected<void, PulseError> run_query(pa_threaded_mainloop* loop, pa_context* ctx, PulseConnection& c,
                                          Query& q, Start start, PulseDeadline deadline,
                                          bool (PulseConnection::*wait)(const std::function<bool()>&, PulseDeadline)) {
  // The caller holds the lock. q has to stay alive until this returns, and the cancel on timeout
  // is what stops the callback from touching it afterwards.
  q.loop = loop;
  pa_operation* op = start();
  // A null operation means the request could not be sent; the context's errno is reported.
  if (!op) {
    const int err = pa_context_errno(ctx);
    return std::unexpected(PulseError{err, pulse_error_text(err)});
  }
  const bool finished = (c.*wait)([&] { return q.done || !operation_pending(op); }, deadline);
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished) return std::unexpected(timeout_error());
  return {};
}

// A lookup by name answers with its entry (none when the name is unknown) and
// then with the end of the list; `Take` keeps what the caller needs of the
// first entry.
template <typename Info, void (*Take)(Query&, const Info&)>
void take_first(pa_context*, const Info* info, int eol, void* self) {
  auto* q = static_cast<Query*>(self);
  // Only the first entry is kept; any later entries are ignored.
  if (info && !q->found) {
    q->found = true;
    Take(*q, *info);
  }
  // Any nonzero eol ends the query, so an error end and a normal end both release the wait. found
  // stays false when no entry came.
  if (eol != 0) {
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  }
}

void take_monitor(Query& q, const pa_sink_info& info) {
  // A sink without a monitor leaves first empty, and sink_monitor reports that as no entity.
  q.first = info.monitor_source_name ? info.monitor_source_name : "";
}

void take_source(Query& q, const pa_source_info& info) {
  q.source.name = info.name ? info.name : "";
  q.source.index = info.index;
  q.source.sampleRate = info.sample_spec.rate;
  q.source.channels = info.sample_spec.channels;
}

}  // namespace

// Returns the default sink name and the default source name. A name the server does not report
// becomes an empty string, and the caller decides what that means.
std::expected<std::pair<std::string, std::string>, PulseError> PulseConnection::defaults(PulseDeadline deadline) {
  Lock lock(mainloop_);
  Query q;
  auto r = run_query(mainloop_, context_, *this, q,
                     [&] {
                       return pa_context_get_server_info(
                           context_,
                           [](pa_context*, const pa_server_info* info, void* self) {
                             auto* qq = static_cast<Query*>(self);
                             if (info) {
                               qq->first = info->default_sink_name ? info->default_sink_name : "";
                               qq->second = info->default_source_name ? info->default_source_name : "";
                             }
                             qq->done = true;
                             pa_threaded_mainloop_signal(qq->loop, 0);
                           },
                           &q);
                     },
                     deadline, &PulseConnection::wait_locked);
  if (!r) return std::unexpected(r.error());
  return std::make_pair(q.first, q.second);
}

std::expected<std::string, PulseError> PulseConnection::sink_monitor(const std::string& sink, PulseDeadline deadline) {
  Lock lock(mainloop_);
  Query q;
  auto r = run_query(mainloop_, context_, *this, q,
                     [&] {
                       return pa_context_get_sink_info_by_name(context_, sink.c_str(),
                                                               take_first<pa_sink_info, take_monitor>, &q);
                     },
                     deadline, &PulseConnection::wait_locked);
  if (!r) return std::unexpected(r.error());
  // An unknown sink and a sink without a monitor both give PA_ERR_NOENTITY.
  if (!q.found || q.first.empty()) return std::unexpected(PulseError{PA_ERR_NOENTITY, pulse_error_text(PA_ERR_NOENTITY)});
  return q.first;
}

std::expected<SourceDescription, PulseError> PulseConnection::source(const std::string& name, PulseDeadline deadline) {
  Lock lock(mainloop_);
  Query q;
  auto r = run_query(mainloop_, context_, *this, q,
                     [&] {
                       return pa_context_get_source_info_by_name(context_, name.c_str(),
                                                                 take_first<pa_source_info, take_source>, &q);
                     },
                     deadline, &PulseConnection::wait_locked);
  if (!r) return std::unexpected(r.error());
  if (!q.found) return std::unexpected(PulseError{PA_ERR_NOENTITY, pulse_error_text(PA_ERR_NOENTITY)});
  return q.source;
}

// Collects the monitor of every sink, skipping sinks that have none. It waits like run_query, but
// with its own list struct.
std::expected<std::vector<std::string>, PulseError> PulseConnection::sink_monitors(PulseDeadline deadline) {
  Lock lock(mainloop_);
  struct List {
    pa_threaded_mainloop* loop;
    bool done = false;
    std::vector<std::string> monitors;
  } list{mainloop_, false, {}};
  pa_operation* op = pa_context_get_sink_info_list(
      context_,
      [](pa_context*, const pa_sink_info* info, int eol, void* self) {
        auto* l = static_cast<List*>(self);
        if (info && info->monitor_source_name) l->monitors.emplace_back(info->monitor_source_name);
        if (eol != 0) {
          l->done = true;
          pa_threaded_mainloop_signal(l->loop, 0);
        }
      },
      &list);
  if (!op) {
    const int err = pa_context_errno(context_);
    return std::unexpected(PulseError{err, pulse_error_text(err)});
  }
  const bool finished = wait_locked([&] { return list.done || !operation_pending(op); }, deadline);
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished) return std::unexpected(timeout_error());
  return list.monitors;
}

// Runs on the loop thread. Change events of a sink are dropped. New and removed sinks, and every
// server event, reach the handler: true for a server event, false for a sink event.
void PulseConnection::on_subscription(pa_context*, int event, std::uint32_t, void* self) {
  auto* c = static_cast<PulseConnection*>(self);
  const int facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK &&
      (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE) {
    return;  // volume and state changes of a sink that stays
  }
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
  if (c->on_server_change_) c->on_server_change_(facility == PA_SUBSCRIPTION_EVENT_SERVER);
}

namespace {
struct Completion {
  pa_threaded_mainloop* loop = nullptr;
  bool done = false;
  bool success = false;
};
void complete(pa_context*, int success, void* self) {
  auto* q = static_cast<Completion*>(self);
  q->done = true;
  q->success = success != 0;
  pa_threaded_mainloop_signal(q->loop, 0);
}
}  // namespace

// Passing an empty function unsubscribes: the callback is detached and the mask is set to none.
// The handler and callback are installed before the request, so an event that arrives right after
// it already reaches the new handler.
std::expected<void, PulseError> PulseConnection::subscribe_server(std::function<void(bool)> on_change,
                                                                  PulseDeadline deadline) {
  Lock lock(mainloop_);
  on_server_change_ = std::move(on_change);
  const bool on = static_cast<bool>(on_server_change_);
  pa_context_subscribe_cb_t notice = [](pa_context* c, pa_subscription_event_type_t event, std::uint32_t index,
                                       void* self) { on_subscription(c, static_cast<int>(event), index, self); };
  pa_context_set_subscribe_callback(context_, on ? notice : nullptr, on ? this : nullptr);
  Completion q{mainloop_};
  pa_operation* op = pa_context_subscribe(
      context_,
      on ? static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK)
         : PA_SUBSCRIPTION_MASK_NULL,
      complete, &q);
  if (!op) {
    const int err = pa_context_errno(context_);
    return std::unexpected(PulseError{err, pulse_error_text(err)});
  }
  const bool finished = wait_locked([&] { return q.done || !operation_pending(op); }, deadline);
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished) return std::unexpected(timeout_error());
  // The server refused the request. Its errno can be 0, in which case PA_ERR_UNKNOWN is reported.
  if (!q.success) {
    const int err = pa_context_errno(context_);
    return std::unexpected(PulseError{err ? err : PA_ERR_UNKNOWN, pulse_error_text(err ? err : PA_ERR_UNKNOWN)});
  }
  return {};
}

// Moves a record stream to another source, addressed by the stream's server-side index. A closed
// stream, or one that belongs to another connection, gives PA_ERR_BADSTATE.
std::expected<void, PulseError> PulseConnection::move_record(PulseRecordStream& stream, const std::string& source,
                                                             PulseDeadline deadline) {
  Lock lock(mainloop_);
  if (!stream.stream_ || stream.connection_ != this) {
    return std::unexpected(PulseError{PA_ERR_BADSTATE, pulse_error_text(PA_ERR_BADSTATE)});
  }
  // Set before the request: the server announces the move to the stream before
  // it answers the request.
  stream.moving_to_ = source;
  Completion q{mainloop_};
  pa_operation* op = pa_context_move_source_output_by_name(context_, pa_stream_get_index(stream.stream_),
                                                           source.c_str(), complete, &q);
  if (!op) {
    // Cleared on every failure, so that a later move the server makes on its own is still reported
    // as a disruption.
    stream.moving_to_.clear();
    const int err = pa_context_errno(context_);
    return std::unexpected(PulseError{err, pulse_error_text(err)});
  }
  const bool finished = wait_locked([&] { return q.done || !operation_pending(op); }, deadline);
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished || !q.success) {
    stream.moving_to_.clear();
    if (!finished) return std::unexpected(timeout_error());
    const int err = pa_context_errno(context_);
    return std::unexpected(PulseError{err ? err : PA_ERR_UNKNOWN, pulse_error_text(err ? err : PA_ERR_UNKNOWN)});
  }
  return {};
}

// Opens a float32 record stream on source, using format's rate and channel count, and waits until
// it is READY. fragment_ms sets the fragment size: for example, 20 ms at 16000 Hz mono is 320
// frames of 4 bytes, which is 1280 bytes.
std::expected<std::unique_ptr<PulseRecordStream>, PulseError> PulseConnection::record(
    const std::string& source, const StreamFormat& format, unsigned fragment_ms, RecordCallbacks callbacks,
    PulseDeadline deadline, RecordFlags record_flags) {
  pa_sample_spec sample_format{};
  sample_format.format = PA_SAMPLE_FLOAT32LE;
  sample_format.rate = static_cast<std::uint32_t>(format.sampleRate);
  sample_format.channels = static_cast<std::uint8_t>(format.channelsPerFrame);
  // Rejects a rate or channel count the server cannot take, such as 0, before anything is created.
  if (!pa_sample_spec_valid(&sample_format)) return std::unexpected(PulseError{PA_ERR_INVALID, pulse_error_text(PA_ERR_INVALID)});

  std::unique_ptr<PulseRecordStream> rs(new PulseRecordStream());
  rs->connection_ = this;
  // The callbacks are stored before the stream exists, so they are in place when the first server
  // callback fires.
  rs->callbacks_ = std::move(callbacks);
  Lock lock(mainloop_);
  rs->stream_ = pa_stream_new(context_, "kestrix-record", &sample_format, nullptr);
  if (!rs->stream_) {
    const int err = pa_context_errno(context_);
    return std::unexpected(PulseError{err, pulse_error_text(err)});
  }
  // rs.get() is handed to each server callback; release_stream detaches them all before the object
  // can go away.
  pa_stream_set_state_callback(rs->stream_, PulseRecordStream::on_state, rs.get());
  pa_stream_set_read_callback(rs->stream_, PulseRecordStream::on_read, rs.get());
  pa_stream_set_overflow_callback(rs->stream_, PulseRecordStream::on_overflow, rs.get());
  pa_stream_set_moved_callback(rs->stream_, PulseRecordStream::on_moved, rs.get());
  pa_stream_set_suspended_callback(rs->stream_, PulseRecordStream::on_suspended, rs.get());
  pa_buffer_attr attr{};
  // -1 leaves a field to the server. Only fragsize is chosen here, and ADJUST_LATENCY makes the
  // server size its buffering to match it.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(pa_usec_t{fragment_ms} * 1000, &sample_format));
  int flag_bits = PA_STREAM_ADJUST_LATENCY;
  // pinned stops the server from moving the stream on its own. let_suspend lets the source suspend
  // while this stream is attached to it.
  if (record_flags.pinned) flag_bits |= PA_STREAM_DONT_MOVE;
  if (record_flags.let_suspend) flag_bits |= PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND;
  const auto flags = static_cast<pa_stream_flags_t>(flag_bits);
  if (pa_stream_connect_record(rs->stream_, source.c_str(), &attr, flags) < 0) {
    const int err = pa_context_errno(context_);
    return std::unexpected(PulseError{err, pulse_error_text(err)});
  }
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;
  const bool settled = wait_locked(
      [&] {
        state = pa_stream_get_state(rs->stream_);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      deadline);
  // On failure the stream is released here, so an error return leaves nothing on the server. A
  // timeout is reported as PA_ERR_TIMEOUT.
  if (!settled || state != PA_STREAM_READY) {
    const int err = settled ? pa_context_errno(context_) : PA_ERR_TIMEOUT;
    release_stream(rs->stream_);
    rs->stream_ = nullptr;
    return std::unexpected(PulseError{err ? err : PA_ERR_UNKNOWN, pulse_error_text(err ? err : PA_ERR_UNKNOWN)});
  }
  // Set only now, so failures seen during the connect wait are returned as errors rather than
  // reported as disruptions.
  rs->running_ = true;
  return rs;
}

// --- PulseRecordStream ----------------------------------------------------------

PulseRecordStream::~PulseRecordStream() { close(); }

// A second call does nothing. The connection must still be alive, because its loop is locked here.
void PulseRecordStream::close() {
  if (!stream_) return;
  Lock lock(connection_->mainloop_);
  release_stream(stream_);
  stream_ = nullptr;
}

std::string PulseRecordStream::device_name() {
  // Empty when the stream is closed or when the server reports no device.
  if (!stream_) return {};
  Lock lock(connection_->mainloop_);
  const char* name = pa_stream_get_device_name(stream_);
  return name ? name : "";
}

namespace {
// The capture time of the sample at the stream's read index: everything from
// there to the write index waits in the stream, so it was captured that long
// ago. The source's own latency is left out: the server reports it unreliably
// while a stream starts (hundreds of milliseconds for the first update), and
// it is the same for every stream on that source, so leaving it out moves no
// stretch of a leg against another.
std::uint64_t captured_at(pa_stream* s) {
  const std::uint64_t now = monotonic_ns();
  const pa_sample_spec* format = pa_stream_get_sample_spec(s);
  const std::size_t readable = pa_stream_readable_size(s);
  // pa_stream_readable_size returns (size_t)-1 on error, and then no age is subtracted.
  const pa_usec_t waiting = format && readable != static_cast<std::size_t>(-1) ? pa_bytes_to_usec(readable, format) : 0;
  const std::uint64_t age_ns = static_cast<std::uint64_t>(waiting) * 1000;
  // Example: 3200 readable bytes at 16000 Hz mono float are 800 frames, which is 50000 µs, so the
  // block is stamped 50 ms before now. An age larger than the clock gives 0 instead of wrapping.
  return age_ns < now ? now - age_ns : 0;
}
}  // namespace

// Drains every fragment that is available now. A peek error or a zero size ends the drain without
// a drop.
void PulseRecordStream::on_read(pa_stream* s, std::size_t, void* self) {
  auto* rs = static_cast<PulseRecordStream*>(self);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    std::size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    // A null pointer with a nonzero size is a hole in the stream; it goes to hole instead of data.
    if (data == nullptr) {
      if (rs->callbacks_.hole) rs->callbacks_.hole();
    } else if (rs->callbacks_.data) {
      // The capture time is computed before the drop, while this fragment still counts as readable
      // and its start is the read index.
      rs->callbacks_.data(static_cast<const std::uint8_t*>(data), n, captured_at(s));
    }
    // Each peeked fragment, hole or data, is dropped before the next peek.
    pa_stream_drop(s);
  }
}

void PulseRecordStream::on_state(pa_stream* s, void* self) {
  auto* rs = static_cast<PulseRecordStream*>(self);
  // Signals on every state change so record's wait sees it. disrupted fires only once record has
  // marked the stream running.
  pa_threaded_mainloop_signal(rs->connection_->mainloop_, 0);
  const auto state = pa_stream_get_state(s);
  if (rs->running_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
    if (rs->callbacks_.disrupted) rs->callbacks_.disrupted(state == PA_STREAM_FAILED ? "failed" : "terminated");
  }
}

void PulseRecordStream::on_overflow(pa_stream*, void* self) {
  auto* rs = static_cast<PulseRecordStream*>(self);
  if (rs->callbacks_.overflow) rs->callbacks_.overflow();
}

// A move to the target that move_record set is this connection's own move and is swallowed once.
// Any other move, including one to another device while a move is pending, is a disruption.
void PulseRecordStream::on_moved(pa_stream* s, void* self) {
  auto* rs = static_cast<PulseRecordStream*>(self);
  const char* now = pa_stream_get_device_name(s);
  if (!rs->moving_to_.empty() && now && rs->moving_to_ == now) {
    rs->moving_to_.clear();  // our own move
    return;
  }
  if (rs->callbacks_.disrupted) rs->callbacks_.disrupted("moved");
}

void PulseRecordStream::on_suspended(pa_stream* s, void* self) {
  auto* rs = static_cast<PulseRecordStream*>(self);
  // pa_stream_is_suspended gives 1, 0, or a negative value on error; a negative value triggers
  // neither callback.
  const int suspended = pa_stream_is_suspended(s);
  if (suspended == 1 && rs->callbacks_.disrupted) rs->callbacks_.disrupted("suspended");
  if (suspended == 0 && rs->callbacks_.resumed) rs->callbacks_.resumed();
}

}  // namespace kestrix
