/*
 * Records the microphone leg of a sitting as 16-bit PCM into a pipe the caller owns.
 * SittingCaptureCoordinator moves from paused to arming to recording to stopping to terminal on
 * its control queue. activate starts the microphone, the first non-empty block schedules
 * mark_ready to build a BoundedPipeWriter, and later blocks are appended to it. The writer writes
 * each block whole on its own serial queue from a duplicated non-blocking descriptor, caps the
 * bytes in flight and fails a write that stalls past a deadline. Faults go through record, which
 * keeps the first and schedules finish; stop, interrupt and abort run finish synchronously, and
 * each finish that finds the sitting not yet terminal delivers one final update.
 */
#include "Core/sitting_coordinator.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "Utils/kestrix_logging.hpp"

namespace kestrix {
namespace {

TapwellFault fault(std::string code, std::optional<TapwellLeg> leg, std::string detail) {
  return TapwellFault{std::move(code), leg, std::move(detail)};
}

TapwellFault write_failed(const std::string& detail) {
  return fault("sitting_stream_write_failed", TapwellLeg::mic, detail);
}

}  // namespace

// --- BoundedPipeWriter ------------------------------------------------------------

std::expected<std::shared_ptr<BoundedPipeWriter>, TapwellFault> BoundedPipeWriter::create(
    int audio_fd, std::int64_t max_pending_bytes, double stall_deadline_seconds, OnFailure on_failure) {
  std::shared_ptr<BoundedPipeWriter> w(new BoundedPipeWriter());
  w->max_pending_bytes_ = max_pending_bytes;
  w->stall_deadline_ = stall_deadline_seconds;
  w->on_failure_ = std::move(on_failure);
  // The lowest free descriptor number is duplicated with close-on-exec, so closing it in finish
  // leaves the caller's audio_fd open.
  w->descriptor_ = ::fcntl(audio_fd, F_DUPFD_CLOEXEC, 0);
  if (w->descriptor_ < 0) {
    return std::unexpected(fault("sitting_stream_unavailable", std::nullopt, "cannot retain sitting audio descriptor"));
  }
  // A duplicated descriptor shares its file status flags with the original, so O_NONBLOCK also
  // applies to audio_fd.
  const int flags = ::fcntl(w->descriptor_, F_GETFL);
  if (flags == -1 || ::fcntl(w->descriptor_, F_SETFL, flags | O_NONBLOCK) == -1) {
    ::close(w->descriptor_);
    w->descriptor_ = -1;
    w->closed_ = true;
    return std::unexpected(fault("sitting_stream_unavailable", std::nullopt, "cannot make the sitting stream non-blocking"));
  }
  w->queue_ = std::make_unique<SerialQueue>("tessaly.sitting-stream");
  return w;
}

BoundedPipeWriter::~BoundedPipeWriter() {
  // Resetting the queue first drops queued blocks and, from any other thread, waits for a write in
  // progress before the descriptor is closed.
  queue_.reset();
  if (!closed_ && descriptor_ >= 0) ::close(descriptor_);
}

std::optional<TapwellFault> BoundedPipeWriter::stored_fault() const {
  std::lock_guard lock(mutex_);
  return stored_fault_;
}

bool BoundedPipeWriter::append(PcmBlock block) {
  // Each frame is one 2-byte sample; empty or odd-sized blocks are refused without storing a
  // fault.
  if (block.empty() || block.size() % 2 != 0) return false;
  const auto size = static_cast<std::int64_t>(block.size());
  {
    std::lock_guard lock(mutex_);
    if (closing_ || stored_fault_) return false;
    // The cap counts bytes accepted but not yet written. With a limit of 1000 and 800 pending, a
    // 300-byte block gives 1100 > 1000: the overflow fault is stored and every later append
    // returns false.
    if (pending_bytes_ + size > max_pending_bytes_) {
      stored_fault_ = fault("sitting_stream_overflow", TapwellLeg::mic,
                            "bounded sitting stream exceeded " + std::to_string(max_pending_bytes_) + " bytes");
      return false;
    }
    pending_bytes_ += size;
  }
  queue_->async([this, b = std::move(block)] {
    bool skip = false;
    {
      std::lock_guard lock(mutex_);
      // After a fault, queued blocks still leave pending_bytes_, but they are neither written nor
      // counted.
      skip = stored_fault_.has_value();
    }
    std::optional<TapwellFault> failure;
    if (!skip) failure = write_whole_block(b);
    std::optional<TapwellFault> report;
    {
      std::lock_guard lock(mutex_);
      pending_bytes_ -= static_cast<std::int64_t>(b.size());
      // Only the first fault is passed to on_failure_, outside the lock; an overflow stored by
      // append is reported through its false return instead.
      if (failure && !stored_fault_) {
        stored_fault_ = failure;
        report = failure;
      }
      // For example, a 960-byte block adds 480 frames.
      if (!skip && !failure) frames_ += static_cast<std::int64_t>(b.size() / 2);
    }
    if (report && on_failure_) on_failure_(*report);
  });
  return true;
}

std::optional<TapwellFault> BoundedPipeWriter::write_whole_block(const PcmBlock& block) {
  const double stall = stall_deadline_;
  // A deadline per block, starting when its write starts. A deadline that is
  // not a positive number makes every wait end at once.
  const std::uint64_t start = monotonic_ns();
  const double budget_ns = std::isfinite(stall) && stall > 0 ? stall * 1e9 : 0.0;
  // A stall of 0.5 s gives a budget of 5e8 ns; the 9e18 clamp keeps a huge finite stall inside the
  // uint64 range.
  const std::uint64_t deadline = start + static_cast<std::uint64_t>(std::min(budget_ns, 9.0e18));
  std::size_t offset = 0;
  while (offset < block.size()) {
    // Partial writes advance offset, so each block is written whole before the next one starts.
    ssize_t n = ::write(descriptor_, block.data() + offset, block.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return write_failed("sitting stream write failed with errno " + std::to_string(errno));
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return write_failed("sitting stream write failed with errno " + std::to_string(err));
    }
    const std::uint64_t now = monotonic_ns();
    if (now >= deadline) {
      return write_failed("sitting stream reader stalled past " + format_double(stall) + "s without draining");
    }
    // The poll waits at most 100 ms before write is retried and the deadline checked again: with
    // 250 ms left it polls for 100 ms, and with under 1 ms left the timeout is 0.
    const std::uint64_t left_ms = (deadline - now) / 1'000'000ULL;
    pollfd p{descriptor_, POLLOUT, 0};
    const int timeout = static_cast<int>(std::min<std::uint64_t>(left_ms, 100));
    // Any poll result other than an error is ignored; the loop retries the write either way.
    if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
      return write_failed("sitting stream poll failed with errno " + std::to_string(errno));
    }
  }
  return std::nullopt;
}

std::int64_t BoundedPipeWriter::finish() {
  {
    std::lock_guard lock(mutex_);
    // From here append refuses blocks. The empty sync step runs after every block queued before
    // it, so all of them have been written or skipped before the descriptor is closed.
    closing_ = true;
  }
  queue_->sync([] {});
  std::lock_guard lock(mutex_);
  if (!closed_) {
    ::close(descriptor_);
    closed_ = true;
  }
  return frames_;
}

// --- SittingCaptureCoordinator ----------------------------------------------------

std::expected<std::shared_ptr<SittingCaptureCoordinator>, TapwellFault> SittingCaptureCoordinator::create(
    int audio_fd, std::shared_ptr<MeetingAudioSource> mic, std::int64_t max_pending_bytes,
    double write_stall_seconds, OnUpdate on_update) {
  if (!mic || mic->leg() != TapwellLeg::mic) {
    return std::unexpected(fault("source_leg_mismatch", std::nullopt, "sitting capture records the microphone leg only"));
  }
  if (max_pending_bytes < 1) {
    return std::unexpected(fault("invalid_queue_limit", std::nullopt, "sitting stream limit must be positive"));
  }
  // F_GETFD fails on a descriptor that is not open.
  if (::fcntl(audio_fd, F_GETFD) == -1) {
    return std::unexpected(fault("sitting_stream_unavailable", std::nullopt, "sitting audio descriptor is invalid"));
  }
  struct stat st{};
  // Only a FIFO is accepted as the sitting's destination.
  if (::fstat(audio_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return std::unexpected(fault("sitting_stream_unavailable", std::nullopt,
                                 "sitting audio descriptor must be a pipe, never a file this helper owns"));
  }
  std::shared_ptr<SittingCaptureCoordinator> c(new SittingCaptureCoordinator());
  c->mic_ = std::move(mic);
  c->audio_fd_ = audio_fd;
  c->max_pending_bytes_ = max_pending_bytes;
  c->write_stall_seconds_ = write_stall_seconds;
  c->on_update_ = std::move(on_update);
  c->control_queue_ = std::make_unique<SerialQueue>("tessaly.sitting-control");
  return c;
}

// The queue goes first, so queued steps are dropped and a running one finishes before the other
// members are destroyed.
SittingCaptureCoordinator::~SittingCaptureCoordinator() { control_queue_.reset(); }

TapwellState SittingCaptureCoordinator::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void SittingCaptureCoordinator::run_sync(const std::function<void()>& work) {
  // On the control queue the work runs inline, because sync from there would wait on itself.
  if (control_queue_->is_current()) {
    work();
    return;
  }
  control_queue_->sync(work);
}

void SittingCaptureCoordinator::deliver(const SittingCaptureUpdate& update) {
  if (on_update_) on_update_(update);
}

void SittingCaptureCoordinator::activate() {
  std::weak_ptr<SittingCaptureCoordinator> weak = weak_from_this();
  control_queue_->async([weak] {
    if (auto self = weak.lock()) self->begin();
  });
}

void SittingCaptureCoordinator::begin() {
  TapwellState was;
  {
    std::lock_guard lock(mutex_);
    was = state_;
    // Only paused moves on to arming. A terminal sitting ignores the call, and any other state,
    // such as a second activate while arming, ends the sitting with invalid_start.
    if (was == TapwellState::paused) state_ = TapwellState::arming;
  }
  if (was == TapwellState::terminal) return;
  if (was != TapwellState::paused) {
    finish(false, false, fault("invalid_start", std::nullopt, "sitting start is valid only while paused"));
    return;
  }
  std::weak_ptr<SittingCaptureCoordinator> weak = weak_from_this();
  // The callbacks hold weak references, so they do not keep the coordinator alive and do nothing
  // once it is gone.
  auto started = mic_->start(
      [weak](PcmBlock block, BlockTime) {
        if (auto self = weak.lock()) self->receive(std::move(block));
      },
      [weak](TapwellFault f) {
        if (auto self = weak.lock()) self->source_failure(std::move(f));
      });
  if (!started) {
    // A start error is either a TapwellFault or a SourceError; the latter is wrapped under the
    // source_start_failed code.
    TapwellFault f = std::holds_alternative<TapwellFault>(started.error())
                         ? std::get<TapwellFault>(started.error())
                         : fault("source_start_failed", std::nullopt, std::get<SourceError>(started.error()).description);
    if (state() != TapwellState::terminal) finish(false, false, f);
  }
}

void SittingCaptureCoordinator::source_failure(TapwellFault f) {
  {
    std::lock_guard lock(mutex_);
    // While stopping, source faults are ignored unless finish is draining the microphone; faults
    // during draining are only stored, for finish to read.
    if (state_ == TapwellState::stopping && !stop_draining_) return;
  }
  record(std::move(f));
}

void SittingCaptureCoordinator::receive(PcmBlock block) {
  if (block.empty()) return;
  TapwellState st;
  std::shared_ptr<BoundedPipeWriter> writer;
  bool draining = false;
  {
    std::lock_guard lock(mutex_);
    st = state_;
    writer = writer_;
    draining = stop_draining_;
  }
  // In arming the block is dropped and only mark_ready is scheduled; blocks that arrive before it
  // runs each schedule another mark_ready, which returns at once once the state has left arming.
  if (st == TapwellState::arming) {
    std::weak_ptr<SittingCaptureCoordinator> weak = weak_from_this();
    control_queue_->async([weak] {
      if (auto self = weak.lock()) self->mark_ready();
    });
  } else if (st == TapwellState::recording || (st == TapwellState::stopping && draining)) {
    append(std::move(block), writer);
  }
}

void SittingCaptureCoordinator::mark_ready() {
  // The state may have changed between scheduling and running this step.
  if (state() != TapwellState::arming) return;
  std::weak_ptr<SittingCaptureCoordinator> weak = weak_from_this();
  // The writer, and with it the duplicated pipe descriptor, exists only once the microphone has
  // produced audio.
  auto writer = BoundedPipeWriter::create(audio_fd_, max_pending_bytes_, write_stall_seconds_, [weak](TapwellFault f) {
    if (auto self = weak.lock()) self->record(std::move(f));
  });
  if (!writer) {
    if (state() != TapwellState::terminal) finish(false, false, writer.error());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    writer_ = *writer;
    state_ = TapwellState::recording;
  }
  deliver(SittingCaptureUpdate{SittingCaptureUpdate::Kind::recording, {}, {}});
}

void SittingCaptureCoordinator::append(PcmBlock block, const std::shared_ptr<BoundedPipeWriter>& writer) {
  // A missing writer is also reported as invalid_pcm.
  if (block.size() % 2 != 0 || !writer) {
    record(fault("invalid_pcm", TapwellLeg::mic, "normalized PCM must contain whole signed 16-bit samples"));
    return;
  }
  // append refuses a block on overflow, after a stored fault or while closing; every refusal is
  // recorded here as an overflow.
  if (!writer->append(std::move(block))) {
    record(fault("sitting_stream_overflow", TapwellLeg::mic,
                 "bounded sitting stream refused audio; the parent stopped draining"));
  }
}

void SittingCaptureCoordinator::record(TapwellFault f) {
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == TapwellState::terminal) return;
    // The first fault wins; later ones are dropped.
    if (!stored_fault_) stored_fault_ = f;
    stopping = state_ == TapwellState::stopping;
  }
  // While stopping, the fault is only stored for finish to read, and no second finish is
  // scheduled.
  if (stopping) return;
  std::weak_ptr<SittingCaptureCoordinator> weak = weak_from_this();
  // finish is posted rather than run inline: record is also called from the writer's queue, where
  // BoundedPipeWriter::finish would sync on that same queue.
  control_queue_->async([weak, f = std::move(f)] {
    auto self = weak.lock();
    if (self && self->state() != TapwellState::terminal) self->finish(false, false, f);
  });
}

std::optional<SittingCaptureReceipt> SittingCaptureCoordinator::stop() {
  std::optional<SittingCaptureReceipt> receipt;
  // Only stop asks for promotion, so only stop can return a receipt.
  run_sync([this, &receipt] { receipt = finish(true, false, std::nullopt); });
  return receipt;
}

void SittingCaptureCoordinator::interrupt() {
  run_sync([this] { finish(false, true, std::nullopt); });
}

void SittingCaptureCoordinator::abort(TapwellFault f) {
  run_sync([this, &f] { finish(false, false, f); });
}

std::optional<SittingCaptureReceipt> SittingCaptureCoordinator::finish(bool promote, bool interrupted,
                                                                       std::optional<TapwellFault> failure) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == TapwellState::terminal) return std::nullopt;
    // Setting stopping before mic_->stop means receive appends only while draining, and
    // source_failure is ignored unless draining.
    state_ = TapwellState::stopping;
    // Draining is on only when a writer exists, so blocks arriving during mic_->stop are still
    // written.
    stop_draining_ = writer_ != nullptr;
  }
  // Called without mutex_ held, because the source's callbacks take it in receive.
  mic_->stop();
  std::shared_ptr<BoundedPipeWriter> writer;
  {
    std::lock_guard lock(mutex_);
    stop_draining_ = false;
    writer = writer_;
  }
  // Precedence: the failure passed in, then the fault stored by record, then the writer's own
  // stored fault.
  std::optional<TapwellFault> f = std::move(failure);
  if (!f) {
    std::lock_guard lock(mutex_);
    f = stored_fault_;
  }
  std::int64_t frames = 0;
  const bool had_writer = writer != nullptr;
  if (writer) {
    // finish waits for every queued block, closes the duplicate and returns the frames written.
    frames = writer->finish();
    if (!f) f = writer->stored_fault();
  }
  {
    std::lock_guard lock(mutex_);
    writer_.reset();
    state_ = TapwellState::terminal;
  }
  // The writer is destroyed when its last copy goes away, either this one or one held by a receive
  // still in progress.
  writer.reset();
  using Kind = SittingCaptureUpdate::Kind;
  // Outcomes are checked in order: interrupted, then a fault, then a receipt. A stop before the
  // first block, with no writer and no fault, delivers failed with capture_not_ready.
  if (interrupted) {
    deliver({Kind::interrupted, {}, {}});
    return std::nullopt;
  }
  if (f) {
    deliver({Kind::failed, {}, *f});
    return std::nullopt;
  }
  if (had_writer && promote) {
    SittingCaptureReceipt receipt{frames};
    deliver({Kind::finalized, receipt, {}});
    return receipt;
  }
  deliver({Kind::failed, {}, fault("capture_not_ready", std::nullopt, "sitting stopped before the microphone was ready")});
  return std::nullopt;
}

}  // namespace kestrix
