/*
 * Supervises one worker child process from spawn to stop. `spawn` builds four pipes, starts the
 * program as the leader of a new process group, keeps only our ends of the pipes, and starts a
 * standard-error monitor that counts and discards output. `wait_ready` hands the standard-output
 * reader to a one-shot thread and waits up to a timeout for the ready line. After a valid ready
 * line, the same buffered reader goes to a dispatcher thread, which checks each later line and
 * queues it for `request_until` in a bounded `OutputQueue`. The reading threads report trouble
 * only through `install_fault`, which stores the first fault in the shared `FaultSlot` and starts
 * the group's cleanup; callers read that slot at their next check. `stop_owned_group` waits for
 * the cleanup, joins both reading threads, and only then releases the queue and marks the child
 * stopped.
 */
#include "supervision.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <variant>

#include "thread.hpp"

namespace session_core::supervision {

using protocol::ProtocolError;
using Kind = SupervisionError::Kind;

namespace {

// Sends the text to the panic hook before aborting; it is used only when a thread cannot be
// created.
[[noreturn]] void fatal(std::string_view text) {
  thread::report_panic(text);
  std::abort();
}

// The bounded queue from the dispatcher to the requester. Pushing never waits;
// both ends see the other end go away.
class OutputQueue {
 public:
  // Full means `kOutputQueueBound` (32) items are already waiting. ReceiverGone means
  // `drop_receiver` ran, and the item is thrown away.
  enum class Push { Ok, Full, ReceiverGone };
  enum class Pop { Item, Empty, Closed };

  // Receiver-gone is checked before fullness. After the requester leaves, the dispatcher therefore
  // gets ReceiverGone and exits quietly instead of recording an OutputQueueFull fault. The notify
  // happens after the lock is released.
  Push try_push(DispatchItem item) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return Push::ReceiverGone;
      if (items_.size() >= kOutputQueueBound) return Push::Full;
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
    return Push::Ok;
  }

  // Items already queued stay poppable, because `take_locked` returns them before it ever reports
  // Closed.
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_closed_ = true;
    }
    ready_.notify_all();
  }

  // Needs no notify, since the only waiter is the receiver that is going away. Every later
  // `try_push` returns ReceiverGone.
  void drop_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
  }

  Pop try_pop(std::optional<DispatchItem>& out) {
    std::lock_guard lock(mutex_);
    return take_locked(out);
  }

  // Item, Empty (the deadline came first) or Closed.
  Pop pop_until(Instant deadline, std::optional<DispatchItem>& out) {
    std::unique_lock lock(mutex_);
    // If the deadline passes with nothing queued, `take_locked` reports Empty. It reports Closed
    // instead if the sender closed in the meantime.
    ready_.wait_until(lock, deadline, [this] { return !items_.empty() || sender_closed_; });
    return take_locked(out);
  }

 private:
  // Must be called with `mutex_` held. Queued items take precedence over Closed, so lines the
  // dispatcher queued before it exited are still delivered.
  Pop take_locked(std::optional<DispatchItem>& out) {
    if (!items_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      return Pop::Item;
    }
    return sender_closed_ ? Pop::Closed : Pop::Empty;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<DispatchItem> items_;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
};

// The one-shot hand-over from the ready reader to `wait_ready`.
struct ReadyChannel {
  // The reader thread's `Done` guard sets `done` on every exit. The waiter sets `receiver_gone` on
  // timeout, so the thread drops its frame instead of storing it. `frame` and `reader` are filled
  // only while the waiter is still there, and both are read under `mutex`.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool receiver_gone = false;
  std::optional<std::expected<std::string, SupervisionError>> frame;
  std::optional<FrameReader> reader;
};

// Returns a copy taken under the lock, so the caller works on a snapshot that later faults cannot
// change.
std::optional<WorkerFaultRecord> fault_record(const FaultSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.record;
}

// Clamps instead of wrapping. For example, max−10 plus 20 gives max rather than 9.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// The standard-error monitor: counts and discards, records StderrLimit once,
// and keeps reading so the worker never blocks on a full pipe.
void stderr_monitor_body(fsx::UniqueFd fd, const std::shared_ptr<FaultSlot>& fault,
                         const std::shared_ptr<ProcessControl>& control,
                         const std::shared_ptr<std::atomic<std::uint64_t>>& seen) {
  char buffer[kStderrChunkBytes];
  std::uint64_t total = 0;
  bool limit_recorded = false;
  // The second descriptor becomes readable when the cleanup cancels the readers, and that is how a
  // stop ends this thread.
  pollfd fds[2] = {{fd.get(), POLLIN, 0}, {control->reader_cancel_fd(), POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    // Errors seen while a stop is already under way are expected, so they are not recorded as
    // StderrFailed.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (!control->shutting_down()) install_fault(WorkerFault::of(WorkerFault::Kind::StderrFailed), fault, control);
      return;
    }
    // Cancellation is checked before reading, so a cancelled monitor returns even if standard
    // error still has data.
    if (fds[1].revents & POLLIN) return;
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      total = saturating_add(total, static_cast<std::uint64_t>(n));
      // The release store pairs with the acquire load in `stderr_bytes_seen`.
      seen->store(total, std::memory_order_release);
      // Only going over the limit counts. Four full 4096-byte chunks make exactly 16384, which is
      // not a fault, and the next byte is. After the fault the loop keeps reading and discarding.
      if (total > kStderrLimitBytes && !limit_recorded) {
        limit_recorded = true;
        install_fault(WorkerFault::of(WorkerFault::Kind::StderrLimit), fault, control);
      }
      continue;
    }
    // End of file on standard error ends the monitor without a fault.
    if (n == 0) return;
    if (errno == EINTR || errno == EAGAIN) continue;
    if (!control->shutting_down()) {
      install_fault(WorkerFault::of(WorkerFault::Kind::StderrFailed), fault, control);
    }
    return;
  }
}

// The dispatcher: every line after the ready line, checked and queued.
void dispatcher_body(const std::shared_ptr<OutputQueue>& queue, FrameReader& reader,
                     const std::shared_ptr<ProcessControl>& control,
                     const std::shared_ptr<FaultSlot>& fault,
                     const std::shared_ptr<TrackerSlot>& tracker) {
  // Both helpers go through `install_fault`, so only the first fault of the worker is kept and it
  // starts the stop.
  auto record = [&](WorkerFault f) { install_fault(f, fault, control); };
  auto protocol_fault = [&](ProtocolError e) { record(WorkerFault::of_protocol(e)); };
  // Progress is limited per fixed window, not a sliding one. A progress line arriving one second
  // or more after `window_start` opens a new window with a count of 1. Every other progress line
  // adds to the count, and passing `kMaxProgressPerWindow` is a fault.
  Instant window_start = MonotonicClock::now();
  std::size_t window_count = 0;
  for (;;) {
    auto frame = read_bounded_frame(reader);
    // A Protocol error from the reader, such as FrameTooLarge, keeps its exact kind. Every other
    // read error becomes StdoutFailed.
    if (!frame) {
      if (frame.error().kind == Kind::Protocol) {
        protocol_fault(frame.error().protocol);
      } else {
        record(WorkerFault::of(WorkerFault::Kind::StdoutFailed));
      }
      return;
    }
    // An empty frame means a clean end of file or a cancelled read. It is OutputEnded only when no
    // stop is under way, so a stop's own cancellation never shows up as a fault.
    if (frame->empty()) {
      if (!control->shutting_down()) record(WorkerFault::of(WorkerFault::Kind::OutputEnded));
      return;
    }
    if (frame->size() > protocol::kMaxFrameBytes) {
      protocol_fault(ProtocolError::FrameTooLarge);
      return;
    }
    auto output = protocol::parse_output(*frame);
    if (!output) {
      protocol_fault(ProtocolError::MalformedFrame);
      return;
    }
    // The arrival time is taken after parsing. `request_until` compares it with its deadline and
    // with the time of any fault.
    Instant received_at = MonotonicClock::now();
    if (std::holds_alternative<protocol::WorkerProgress>(*output)) {
      if (received_at - window_start >= std::chrono::seconds(1)) {
        window_start = received_at;
        window_count = 1;
      } else {
        ++window_count;
      }
      if (window_count > protocol::kMaxProgressPerWindow) {
        protocol_fault(ProtocolError::ProgressRateExceeded);
        return;
      }
    }
    std::expected<void, ProtocolError> observed;
    {
      std::lock_guard lock(tracker->mutex);
      observed = tracker->tracker.observe(*output);
    }
    if (!observed) {
      protocol_fault(observed.error());
      return;
    }
    // A full queue means the requester is not draining fast enough, and it is treated as a
    // protocol fault. A gone receiver ends the thread silently.
    switch (queue->try_push(DispatchItem{std::move(*output), received_at})) {
      case OutputQueue::Push::Ok:
        break;
      case OutputQueue::Push::Full:
        protocol_fault(ProtocolError::OutputQueueFull);
        return;
      case OutputQueue::Push::ReceiverGone:
        return;
    }
  }
}

IoThread spawn_stderr_monitor(fsx::UniqueFd fd, std::shared_ptr<FaultSlot> fault,
                              std::shared_ptr<ProcessControl> control,
                              std::shared_ptr<std::atomic<std::uint64_t>> seen) {
  // The descriptor is moved into a shared_ptr because `std::function` needs a copyable callable
  // and `UniqueFd` can only be moved.
  auto owned = std::make_shared<fsx::UniqueFd>(std::move(fd));
  return spawn_io_thread("worker-stderr", [owned, fault, control, seen] {
    stderr_monitor_body(std::move(*owned), fault, control, seen);
  });
}

IoThread spawn_dispatcher(std::shared_ptr<OutputQueue> queue, FrameReader reader,
                          std::shared_ptr<ProcessControl> control, std::shared_ptr<FaultSlot> fault,
                          std::shared_ptr<TrackerSlot> tracker) {
  // Wrapped in an optional so that `Closer` can destroy the reader, and with it our end of
  // standard output, before closing the queue.
  auto owned = std::make_shared<std::optional<FrameReader>>(std::move(reader));
  return spawn_io_thread("worker-dispatch", [queue, owned, control, fault, tracker] {
    // Whatever ends the thread, the requester must see the queue closed and our
    // end of standard output must close.
    struct Closer {
      OutputQueue& queue;
      std::optional<FrameReader>& reader;
      // Runs during unwinding too. The reader is reset first and the queue closed second, so a
      // requester woken into Closed finds our end of the pipe already closed.
      ~Closer() {
        reader.reset();
        queue.close_sender();
      }
    } closer{*queue, *owned};
    dispatcher_body(queue, **owned, control, fault, tracker);
  });
}

}  // namespace

// The set starts from `all_operations` and leaves out exactly the two named operations.
protocol::OperationSet internal_alpha_operations() {
  protocol::OperationSet set;
  for (auto op : protocol::all_operations()) {
    if (op != protocol::Operation::ProfileAdopt && op != protocol::Operation::CaptureStart) {
      set.insert(op);
    }
  }
  return set;
}

SupervisionError worker_fault_error(const WorkerFault& fault) {
  switch (fault.kind) {
    case WorkerFault::Kind::Protocol:
      return SupervisionError::of_protocol(fault.protocol);
    case WorkerFault::Kind::OutputEnded:
      return SupervisionError::of(Kind::ExitedDuringRequest);
    case WorkerFault::Kind::StdoutFailed:
      return SupervisionError::of_io(storage::IoError::other("worker stdout failed"));
    case WorkerFault::Kind::StderrFailed:
      return SupervisionError::of_io(storage::IoError::other("worker stderr failed"));
    case WorkerFault::Kind::StderrLimit:
      return SupervisionError::of(Kind::StderrLimit);
  }
  // Reached only for a kind value outside the enumerators.
  return SupervisionError::of(Kind::ProtocolUnavailable);
}

void install_fault(const WorkerFault& fault, const std::shared_ptr<FaultSlot>& slot,
                   const std::shared_ptr<ProcessControl>& control) {
  {
    std::lock_guard lock(slot->mutex);
    // The first fault wins, and every later call returns here without recording anything or
    // signalling.
    if (slot->record) return;
    // The fault's stop is under way before anyone can see the fault: a stop
    // asked for on seeing it joins this one rather than starting its own
    // with a longer grace.
    const auto at = MonotonicClock::now();
    if (!control->shutting_down()) control->begin_cleanup(true, kFaultGrace);
    slot->record = WorkerFaultRecord{at, fault};
  }
}

// The buffer is allocated once at `kReadBufferBytes`. `start_` and `end_` mark the bytes that are
// read but not yet handed out.
FrameReader::FrameReader(fsx::UniqueFd fd, int cancel_fd)
    : fd_(std::move(fd)), cancel_fd_(cancel_fd), buffer_(new char[kReadBufferBytes]) {}

std::expected<std::string, SupervisionError> read_bounded_frame(FrameReader& r) {
  std::string frame;
  for (;;) {
    // The pipe is polled only when the buffer is empty, so lines already buffered are returned
    // without any system call. After a cancel, every call with an empty buffer returns an empty
    // frame at once.
    if (r.start_ == r.end_) {
      if (r.cancelled_) return std::string();
      pollfd fds[2] = {{r.fd_.get(), POLLIN, 0}, {r.cancel_fd_, POLLIN, 0}};
      // A negative cancel descriptor means only the pipe is polled, and the read can end only by
      // data, end of file or an error.
      const nfds_t count = r.cancel_fd_ >= 0 ? 2 : 1;
      if (poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SupervisionError::of_io(storage::IoError::from_errno(errno)));
      }
      // Cancellation wins even when data is also ready, and any partial frame built so far is
      // dropped.
      if (count == 2 && (fds[1].revents & POLLIN)) {
        // The stop has ended: whatever is still buffered belongs to no request.
        r.cancelled_ = true;
        return std::string();
      }
      ssize_t n = ::read(r.fd_.get(), r.buffer_.get(), kReadBufferBytes);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(SupervisionError::of_io(storage::IoError::from_errno(errno)));
      }
      // The partial frame is returned as it is, and it is empty when the end came on a line
      // boundary.
      if (n == 0) return frame;
      r.start_ = 0;
      r.end_ = static_cast<std::size_t>(n);
    }
    const char* begin = r.buffer_.get() + r.start_;
    const std::size_t available = r.end_ - r.start_;
    const void* newline = std::memchr(begin, '\n', available);
    // Takes the bytes up to and including the first line feed, or everything buffered if there is
    // none. With the buffer "ab\ncd", the first call takes 3 bytes and returns "ab\n". The next
    // call takes "cd" and then reads more.
    const std::size_t piece =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1 : available;
    // The check runs before appending, and the line feed counts toward the limit. On failure the
    // offending bytes stay in the buffer.
    if (frame.size() + piece > protocol::kMaxFrameBytes) {
      return std::unexpected(SupervisionError::of_protocol(ProtocolError::FrameTooLarge));
    }
    frame.append(begin, piece);
    r.start_ += piece;
    if (newline) return frame;
  }
}

IoThread spawn_io_thread(std::string name, std::function<void()> body) {
  // The flag is shared between the handle and the thread. It is set with release semantics only
  // when `run_guarded` reports that the body failed.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t = thread::spawn_named(std::move(name), [failed, body = std::move(body)] {
      if (!thread::run_guarded(body)) failed->store(true, std::memory_order_release);
    });
    return IoThread{std::move(t), std::move(failed)};
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
}

// The status is read after the join, so the acquire load sees the thread's final store. Resetting
// the handle makes a second call a no-op that succeeds.
storage::IoResult<void> join_thread(std::optional<IoThread>& handle) {
  if (!handle) return {};
  if (handle->thread.joinable()) handle->thread.join();
  bool failed = handle->failed->load(std::memory_order_acquire);
  handle.reset();
  if (failed) return std::unexpected(storage::IoError::other("worker I/O thread panicked"));
  return {};
}

// ---------------------------------------------------------------------------

struct OwnedChild::State {
  // `output` is set only by a successful `wait_ready`, and a non-null value is what `is_ready`
  // reports. `tracker` and `fault` exist from construction so that every thread shares the same
  // slots. `stdout_reader` holds the standard-output read end from `spawn` until `wait_ready`
  // takes it. `stopped` becomes true only after a stop whose cleanup and joins succeeded.
  std::shared_ptr<OutputQueue> output;  // the receiving end; set once ready
  std::shared_ptr<ProcessControl> control;
  std::shared_ptr<TrackerSlot> tracker = std::make_shared<TrackerSlot>();
  std::shared_ptr<FaultSlot> fault = std::make_shared<FaultSlot>();
  std::optional<IoThread> dispatcher;
  std::optional<IoThread> stderr_monitor;
  std::optional<FrameReader> stdout_reader;
  std::shared_ptr<std::atomic<std::uint64_t>> stderr_seen =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  bool stopped = false;
};

OwnedChild::OwnedChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
OwnedChild::OwnedChild(OwnedChild&& other) noexcept = default;

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    // The worker this object already owns is stopped first, with its error dropped, before the
    // other one is taken over.
    if (state_) (void)stop_owned_group(kDropGrace, true);
    state_ = std::move(other.state_);
  }
  return *this;
}

OwnedChild::~OwnedChild() {
  // A moved-from object has a null `state_` and does nothing here.
  if (state_) (void)stop_owned_group(kDropGrace, true);
}

std::expected<OwnedChild, SupervisionError> OwnedChild::spawn(spawn::Command command) {
  auto io = [](std::error_code code) {
    return std::unexpected(SupervisionError::of_io(storage::IoError::from_code(code)));
  };
  struct stat st;
  // `stat` follows symbolic links. The check runs before any pipe exists, so a missing program
  // creates nothing.
  if (::stat(command.program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(SupervisionError::of(Kind::ExecutableMissing));
  }

  auto liveness = spawn::make_pipe();
  if (!liveness) return io(liveness.error());
  auto in = spawn::make_pipe();
  if (!in) return io(in.error());
  auto out = spawn::make_pipe();
  if (!out) return io(out.error());
  auto err = spawn::make_pipe();
  if (!err) return io(err.error());

  const int liveness_fd = liveness->read.get();
  // The liveness read end is mapped onto its own number, so the number written into the variable
  // is valid in the worker.
  command.set.emplace_back(std::string(kLivenessVariable), std::to_string(liveness_fd));
  // Every end is close-on-exec; only these mappings reach the worker. The
  // liveness read end keeps its own number, which the variable names.
  command.fds = {
      {0, in->read.get()},
      {1, out->write.get()},
      {2, err->write.get()},
      {liveness_fd, liveness_fd},
  };
  // A new group lets the cleanup signal the worker and everything left in its group at once.
  command.group = spawn::ProcessGroup::new_group();
  auto started = spawn::start(command);
  if (!started) return io(started.error());

  // The worker's ends now live in the worker only.
  liveness->read.reset();
  in->read.reset();
  out->write.reset();
  err->write.reset();

  const pid_t pid = started->pid();
  // Kills the group and reaps the child, so a setup failure after the start leaves no process
  // behind.
  auto kill_and_reap = [&] {
    (void)spawn::signal_group(pid, SIGKILL);
    (void)started->wait();
  };
  // Only our end of standard input is non-blocking: the worker's reads must block.
  if (auto nb = spawn::set_nonblocking(in->write.get()); !nb) {
    kill_and_reap();
    return io(nb.error());
  }
  // The started process, our standard-input end and the liveness write end all move into the
  // control block.
  auto control = ProcessControl::create(std::move(*started), std::move(in->write),
                                        std::move(liveness->write));
  if (!control) {
    (void)spawn::signal_group(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(SupervisionError::of_io(control.error()));
  }

  auto state = std::make_unique<State>();
  state->control = std::move(*control);
  // The reader uses the control's cancel descriptor, so a stop ends its pending read. The monitor
  // starts at once, so standard error is drained even before the ready line.
  state->stdout_reader.emplace(std::move(out->read), state->control->reader_cancel_fd());
  state->stderr_monitor =
      spawn_stderr_monitor(std::move(err->read), state->fault, state->control, state->stderr_seen);
  return OwnedChild(std::move(state));
}

std::expected<protocol::WorkerReady, SupervisionError> OwnedChild::wait_ready(
    Duration timeout, const protocol::OperationSet& expected) {
  State& s = *state_;
  // Allowed only once per worker. A second call, or a call after a stop, fails without stopping
  // anything.
  if (s.output || s.stopped) return std::unexpected(SupervisionError::of(Kind::ProtocolUnavailable));
  if (!s.stdout_reader) {
    return std::unexpected(
        SupervisionError::of_io(storage::IoError::other("worker stdout missing")));
  }

  auto channel = std::make_shared<ReadyChannel>();
  // The reader is moved into a shared_ptr so the thread keeps it alive even if the waiter gives
  // up.
  auto reader = std::make_shared<FrameReader>(std::move(*s.stdout_reader));
  s.stdout_reader.reset();
  std::optional<IoThread> ready_thread = spawn_io_thread("worker-ready", [channel, reader] {
    // Runs on every exit, a failing body included, so the waiter always wakes.
    struct Done {
      ReadyChannel& channel;
      ~Done() {
        {
          std::lock_guard lock(channel.mutex);
          channel.done = true;
        }
        channel.done_cv.notify_all();
      }
    } done{*channel};
    auto frame = read_bounded_frame(*reader);
    // Holding the lock while checking `receiver_gone` means the frame is stored only if the waiter
    // has not yet timed out.
    std::lock_guard lock(channel->mutex);
    if (channel->receiver_gone) return;
    channel->frame.emplace(std::move(frame));
    channel->reader.emplace(std::move(*reader));
  });

  bool arrived;
  {
    std::unique_lock lock(channel->mutex);
    // Returns false only when `done` is still false at the timeout, and `receiver_gone` is set
    // under the same lock.
    arrived = channel->done_cv.wait_for(lock, timeout, [&] { return channel->done; });
    if (!arrived) channel->receiver_gone = true;
  }

  // Stops the worker and returns `error`, or Cleanup when the stop failed.
  auto fail = [this](SupervisionError error) -> std::unexpected<SupervisionError> {
    if (auto stopped = stop_owned_group(kFaultGrace, true); !stopped) {
      return std::unexpected(SupervisionError::cleanup(stopped.error()));
    }
    return std::unexpected(std::move(error));
  };
  // A recorded fault such as StderrLimit explains the failure better than a generic error, so it
  // is preferred.
  auto fault_or = [this](SupervisionError otherwise) {
    if (auto fault = current_fault_error()) return *fault;
    return otherwise;
  };

  // The stop comes before the join because it is what unblocks the reader thread.
  if (!arrived) {
    // The stop ends the reader's pending read, so the join below is bounded.
    auto result = fail(SupervisionError::of(Kind::ReadyTimeout));
    (void)join_thread(ready_thread);
    return result;
  }
  (void)join_thread(ready_thread);  // a failed reader counts as one that sent nothing

  std::optional<std::expected<std::string, SupervisionError>> frame;
  std::optional<FrameReader> buffered;
  {
    std::lock_guard lock(channel->mutex);
    frame = std::move(channel->frame);
    buffered = std::move(channel->reader);
  }
  // No frame means the reader thread failed before storing one. An empty frame means end of file
  // or cancellation came before any line.
  if (!frame) return fail(fault_or(SupervisionError::of(Kind::ExitedBeforeReady)));
  if (!*frame) return fail(fault_or(frame->error()));
  if ((*frame)->empty()) return fail(fault_or(SupervisionError::of(Kind::ExitedBeforeReady)));
  // A fault recorded by the stderr monitor spoils even a well-formed ready line.
  if (auto fault = current_fault_error()) return fail(*fault);
  auto ready = protocol::parse_ready(**frame, expected);
  if (!ready) return fail(SupervisionError::of_protocol(ready.error()));

  // `output` is set before the dispatcher starts, so `is_ready` is true from here until a
  // successful stop.
  s.output = std::make_shared<OutputQueue>();
  // The same buffered reader: bytes that followed the ready line in the same
  // read are the dispatcher's first input.
  (void)join_thread(s.dispatcher);
  s.dispatcher = spawn_dispatcher(s.output, std::move(*buffered), s.control, s.fault, s.tracker);
  return std::move(*ready);
}

std::expected<void, SupervisionError> OwnedChild::check_health() const {
  const State& s = *state_;
  // The checks run in a fixed order: a cleanup failure first, then not ready or stopped, then a
  // recorded fault, then a stop in progress.
  if (auto failure = s.control->cleanup_failure_error()) return std::unexpected(*failure);
  if (s.stopped || !s.output) return std::unexpected(SupervisionError::of(Kind::ProtocolUnavailable));
  if (auto fault = current_fault_error()) return std::unexpected(*fault);
  if (s.control->shutting_down()) {
    return std::unexpected(SupervisionError::of(Kind::ProtocolUnavailable));
  }
  return {};
}

std::optional<WorkerFaultRecord> OwnedChild::current_fault_record() const {
  return fault_record(*state_->fault);
}

std::optional<SupervisionError> OwnedChild::current_fault_error() const {
  auto record = current_fault_record();
  if (!record) return std::nullopt;
  return worker_fault_error(record->fault);
}

SupervisionError OwnedChild::abort_error(SupervisionError error) {
  // A failed stop replaces the error with Cleanup.
  if (auto stopped = stop_owned_group(kFaultGrace, true); !stopped) {
    return SupervisionError::cleanup(stopped.error());
  }
  return error;
}

storage::IoResult<void> OwnedChild::stop_owned_group(Duration grace, bool sigterm_first) {
  State& s = *state_;
  // Only a successful stop sets `stopped`. After a failure, later calls run the cleanup path again
  // and return the recorded failure.
  if (s.stopped) return {};
  // If `install_fault` has already begun the cleanup, this call joins that stop. The wait returns
  // once the cleanup has finished.
  s.control->begin_cleanup(sigterm_first, grace);
  s.control->wait_cleanup_finished();

  // The cleanup has signalled the readers' cancel descriptor, so both joins are
  // bounded even when a descendant outside the group still holds a pipe; the
  // threads are joined after a failed cleanup too, so none outlives the worker.
  auto dispatcher_joined = join_thread(s.dispatcher);
  auto monitor_joined = join_thread(s.stderr_monitor);
  if (!dispatcher_joined) s.control->record_cleanup_failure(dispatcher_joined.error());
  if (!monitor_joined) s.control->record_cleanup_failure(monitor_joined.error());
  // On failure the queue and reader are left in place and `stopped` stays false.
  if (auto failure = s.control->cleanup_failure()) return std::unexpected(*failure);

  if (s.output) {
    // By now the dispatcher has been joined, so this only frees queued items and makes any later
    // push return ReceiverGone.
    s.output->drop_receiver();
    s.output.reset();
  }
  s.stdout_reader.reset();
  s.stopped = true;
  return {};
}

storage::IoResult<void> OwnedChild::stop_and_wait(Duration grace) {
  return stop_owned_group(grace, true);
}

void OwnedChild::cancel_request(std::string_view request_id) {
  // Uses the tracker lock that the dispatcher's `observe` also takes.
  std::lock_guard lock(state_->tracker->mutex);
  state_->tracker->tracker.cancel(request_id);
}

std::expected<protocol::WorkerResult, SupervisionError> OwnedChild::request_until(
    const protocol::WorkerCommand& command, Instant deadline, const ProgressCallback& on_progress) {
  State& s = *state_;
  // Failures before registration leave the worker running, except a recorded fault, which goes
  // through `abort_error`.
  if (s.stopped || !s.output) return std::unexpected(SupervisionError::of(Kind::ProtocolUnavailable));
  if (auto failure = s.control->cleanup_failure_error()) return std::unexpected(*failure);
  if (auto fault = current_fault_error()) return std::unexpected(abort_error(*fault));
  if (s.control->shutting_down()) {
    return std::unexpected(SupervisionError::of(Kind::ProtocolUnavailable));
  }
  if (MonotonicClock::now() >= deadline) {
    return std::unexpected(SupervisionError::of(Kind::DeadlineExceeded));
  }
  auto line = command.to_line();
  if (!line) return std::unexpected(SupervisionError::of_protocol(line.error()));
  if (line->size() > protocol::kMaxFrameBytes) {
    return std::unexpected(SupervisionError::of_protocol(ProtocolError::FrameTooLarge));
  }
  {
    std::lock_guard lock(s.tracker->mutex);
    // The request is registered before the line is written, so the dispatcher can accept the
    // worker's replies as soon as they arrive.
    if (auto registered = s.tracker->tracker.register_command(command); !registered) {
      return std::unexpected(SupervisionError::of_protocol(registered.error()));
    }
  }

  // From here on every failure stops the worker.
  auto give_up = [&](SupervisionError error) {
    // The tracker forgets the request before the stop begins.
    cancel_request(command.request_id);
    return std::unexpected(abort_error(std::move(error)));
  };
  const auto deadline_exceeded = SupervisionError::of(Kind::DeadlineExceeded);

  // A timed-out or failed write stops the worker, because a partial line may already be in the
  // pipe.
  WriteOutcome written = s.control->write_until(*line, deadline);
  if (written.kind == WriteOutcome::Kind::DeadlinePassed) return give_up(deadline_exceeded);
  if (written.kind == WriteOutcome::Kind::Failed) {
    return give_up(SupervisionError::of_io(*written.error));
  }

  // Holds the queue while waiting: a stop from another owner cannot pull it away.
  std::shared_ptr<OutputQueue> queue = s.output;
  for (;;) {
    std::optional<DispatchItem> item;
    auto popped = queue->try_pop(item);
    // With no fault recorded, the loop waits until the deadline. Once a fault is recorded, it
    // drains what is already queued and then treats the queue as closed instead of waiting.
    if (popped == OutputQueue::Pop::Empty) {
      if (!current_fault_record()) {
        if (MonotonicClock::now() >= deadline) return give_up(deadline_exceeded);
        popped = queue->pop_until(deadline, item);
        if (popped == OutputQueue::Pop::Empty) return give_up(deadline_exceeded);
      } else {
        popped = queue->try_pop(item);
        if (popped == OutputQueue::Pop::Empty) popped = OutputQueue::Pop::Closed;
      }
    }
    if (popped == OutputQueue::Pop::Closed) break;

    // A line that arrived at or after the deadline fails the request even if it is the result.
    if (item->received_at >= deadline) return give_up(deadline_exceeded);
    // A worker may exit right after its last line: an end of output recorded at
    // or after the line's arrival does not spoil it. Any other fault does.
    auto fault = current_fault_record();
    // For example, a result received at t=10 followed by OutputEnded recorded at t=11 is not
    // spoiled. A StderrLimit fault at any time spoils the line.
    bool spoiled = fault && !(fault->fault.kind == WorkerFault::Kind::OutputEnded &&
                              fault->at >= item->received_at);
    if (auto* progress = std::get_if<protocol::WorkerProgress>(&item->output)) {
      if (spoiled) return give_up(worker_fault_error(fault->fault));
      std::expected<void, ProtocolError> accepted =
          on_progress ? on_progress(*progress) : std::unexpected(ProtocolError::InvalidProgress);
      if (!accepted) return give_up(SupervisionError::of_protocol(accepted.error()));
      continue;
    }
    // A spoiled result is never returned; the worker is stopped and the fault's error is reported.
    if (spoiled) return std::unexpected(abort_error(worker_fault_error(fault->fault)));
    return std::get<protocol::WorkerResult>(std::move(item->output));
  }

  // The queue closed without a result, so the error is the recorded fault's or, with none
  // recorded, ExitedDuringRequest.
  auto fault = current_fault_error();
  return give_up(fault ? *fault : SupervisionError::of(Kind::ExitedDuringRequest));
}

pid_t OwnedChild::pid() const { return state_->control->pid(); }
pid_t OwnedChild::process_group_id() const { return state_->control->process_group_id(); }
// True from a successful `wait_ready` until a successful stop.
bool OwnedChild::is_ready() const { return state_->output != nullptr; }
bool OwnedChild::is_stopped() const { return state_->stopped; }
std::uint64_t OwnedChild::stderr_bytes_seen() const {
  // The acquire load pairs with the monitor's release store.
  return state_->stderr_seen->load(std::memory_order_acquire);
}
const std::shared_ptr<ProcessControl>& OwnedChild::control() const { return state_->control; }

}  // namespace session_core::supervision
