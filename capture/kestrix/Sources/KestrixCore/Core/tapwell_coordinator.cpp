/*
 * Drives one two-leg recording through its states on a serial control queue. create checks the
 * sources, the bound, the grace and a 0700 directory. activate and resume start both sources under
 * a fresh acquisition epoch, and receive drops any block or failure carrying an older one. Once
 * both legs have delivered, the WAV pair is created, a start boundary opens and the stall watchdog
 * is armed; while recording, fit_to_boundaries trims or pads timed blocks so both legs share one
 * start and one end point. suspend and finish set an end boundary, drain and stop the sources, pad
 * short legs with silence and bump the epoch; finish alone reaches terminal and delivers the
 * outcome.
 */
#include "Core/tapwell_coordinator.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

namespace kestrix {
namespace {

TapwellFault fault(std::string code, std::optional<TapwellLeg> leg, std::string detail) {
  return TapwellFault{std::move(code), leg, std::move(detail)};
}

// One sample of the 16 kHz legs, in nanoseconds.
constexpr std::uint64_t kSampleNs = 62'500;
// Silence put in to line a leg up never exceeds a second: a larger distance
// means the timing is not to be trusted, not that audio is missing.
constexpr std::uint64_t kMaxFillSamples = 16'000;
// How much of a leg is held before its start is placed (0.25 s).
constexpr std::uint64_t kSettleSamples = 4'000;

// Rounds to the nearest whole sample: 93,750 ns gives (93,750 + 31,250) / 62,500 = 2 samples,
// while 31,249 ns gives 0.
std::uint64_t samples_in(std::uint64_t ns) { return (ns + kSampleNs / 2) / kSampleNs; }

// A start failure is either a ready-made fault, passed through unchanged, or a SourceError, which
// becomes a leg-less fault under the caller's code with the error's description as detail.
TapwellFault to_fault(const StartFailure& failure, const char* code) {
  if (const auto* f = std::get_if<TapwellFault>(&failure)) return *f;
  return fault(code, std::nullopt, std::get<SourceError>(failure).description);
}

}  // namespace

// The interval is half the grace, never below 10 ms and capped at 1 s: a 1 s grace checks every
// 500 ms, a 5 ms grace every 10 ms, and a 3 s grace every 1 s.
std::uint64_t stall_check_interval_ns(std::uint64_t grace_ns) {
  if (grace_ns > 2'000'000'001ULL) return 1'000'000'000ULL;
  return std::max<std::uint64_t>(grace_ns, 20'000'000ULL) / 2;
}

std::expected<std::shared_ptr<TapwellCoordinator>, TapwellFault> TapwellCoordinator::create(
    int directory_fd, std::shared_ptr<MeetingAudioSource> mic, std::shared_ptr<MeetingAudioSource> system,
    std::int64_t max_pending_bytes, double stall_grace_seconds, bool monitor_system_audio_stall,
    OnUpdate on_update, WavBlockWrite block_write) {
  // Both sources must exist and each must report the leg it is passed as, so neither leg can be
  // recorded twice.
  if (!mic || !system || mic->leg() != TapwellLeg::mic || system->leg() != TapwellLeg::system) {
    return std::unexpected(fault("source_leg_mismatch", std::nullopt, "capture sources do not own the expected legs"));
  }
  if (max_pending_bytes < 1) {
    return std::unexpected(fault("invalid_queue_limit", std::nullopt, "capture queue limit must be positive"));
  }
  // The upper bound is 2^63 ns in seconds, so the nanosecond conversion below cannot overflow; the
  // negated comparison also rejects NaN.
  if (!std::isfinite(stall_grace_seconds) || !(stall_grace_seconds > 0) ||
      stall_grace_seconds > 9223372036.854776) {
    return std::unexpected(fault("invalid_stall_grace", std::nullopt, "capture audio-stall grace must be positive"));
  }
  // F_GETFD fails on a descriptor that is not open, which is reported separately from one that is
  // open but not a directory.
  if (::fcntl(directory_fd, F_GETFD) == -1) {
    return std::unexpected(fault("capture_directory_unavailable", std::nullopt, "capture directory descriptor is invalid"));
  }
  struct stat st{};
  if (::fstat(directory_fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fault("capture_directory_unavailable", std::nullopt, "capture descriptor is not a directory"));
  }
  // Only the permission bits are compared, and they must be exactly 0700: 0750 or 0600 is refused.
  if ((st.st_mode & 0777) != 0700) {
    return std::unexpected(fault("capture_directory_mode", std::nullopt, "capture directory must have mode 0700"));
  }
  // The default constructor is private, so std::make_shared cannot reach it; shared ownership is
  // still needed for weak_from_this in every queued callback.
  std::shared_ptr<TapwellCoordinator> c(new TapwellCoordinator());
  c->mic_ = std::move(mic);
  c->system_ = std::move(system);
  c->directory_fd_ = directory_fd;
  c->max_pending_bytes_ = max_pending_bytes;
  // Truncated toward zero; the top of the range (2^63 ns) still fits unsigned.
  c->stall_grace_ns_ = static_cast<std::uint64_t>(stall_grace_seconds * 1e9);
  c->monitors_system_audio_stall_ = monitor_system_audio_stall;
  c->on_update_ = std::move(on_update);
  c->block_write_ = std::move(block_write);
  c->control_queue_ = std::make_unique<SerialQueue>("tessaly.capture-control");
  return c;
}

// The timer is cancelled before the queue it was scheduled on is destroyed.
TapwellCoordinator::~TapwellCoordinator() {
  if (stall_watchdog_) stall_watchdog_->cancel();
  control_queue_.reset();
}

TapwellState TapwellCoordinator::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Every blocking entry point goes through here, so its work always runs on the control queue,
// serialized with queued starts, readiness marks and watchdog ticks.
void TapwellCoordinator::run_sync(const std::function<void()>& work) {
  // Blocking operations are for the owner's thread only; on the control queue
  // they would wait for themselves.
  if (control_queue_->is_current()) {
    work();
    return;
  }
  control_queue_->sync(work);
}

// The queued start holds only a weak pointer, so a start queued just before the coordinator is
// destroyed does nothing.
void TapwellCoordinator::activate() {
  std::weak_ptr<TapwellCoordinator> weak = weak_from_this();
  control_queue_->async([weak] {
    if (auto self = weak.lock()) {
      self->begin(TapwellState::paused, TapwellState::arming,
                  fault("invalid_start", std::nullopt, "capture start is valid only while paused"),
                  "source_start_failed");
    }
  });
}

void TapwellCoordinator::resume() {
  std::weak_ptr<TapwellCoordinator> weak = weak_from_this();
  control_queue_->async([weak] {
    if (auto self = weak.lock()) {
      self->begin(TapwellState::suspended, TapwellState::resuming,
                  fault("invalid_resume", std::nullopt, "capture resume is valid only while suspended"),
                  "source_resume_failed");
    }
  });
}

// A start from the wrong state ends the recording: a second activate finds arming, not paused, and
// finishes with invalid_start; a coordinator already terminal is left alone.
void TapwellCoordinator::begin(TapwellState from, TapwellState to, const TapwellFault& invalid,
                               const char* failure_code) {
  {
    std::unique_lock lock(mutex_);
    if (state_ != from) {
      const bool terminal = state_ == TapwellState::terminal;
      lock.unlock();
      if (!terminal) finish(false, false, invalid);
      return;
    }
    state_ = to;
  }
  // The epoch is bumped before either source starts, so blocks and failures still arriving from an
  // earlier acquisition no longer match and are dropped.
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    epoch = ++acquisition_epoch_;
  }
  // The system leg is started only if the microphone started; when it fails, finish's drain stops
  // both sources, the running microphone included.
  auto started = start(*mic_, epoch);
  if (started) started = start(*system_, epoch);
  if (!started) {
    if (state() != TapwellState::terminal) finish(false, false, to_fault(started.error(), failure_code));
  }
}

// Each callback carries its leg and the epoch it was started under, so receive and record_source
// can attribute it and reject it once that acquisition is over.
std::expected<void, StartFailure> TapwellCoordinator::start(MeetingAudioSource& source, std::uint64_t epoch) {
  std::weak_ptr<TapwellCoordinator> weak = weak_from_this();
  const TapwellLeg leg = source.leg();
  OnPcm on_pcm = [weak, leg, epoch](PcmBlock block, BlockTime captured) {
    if (auto self = weak.lock()) self->receive(std::move(block), captured, leg, epoch);
  };
  OnFailure on_failure = [weak, leg, epoch](TapwellFault f) {
    if (auto self = weak.lock()) self->record_source(std::move(f), leg, epoch);
  };
  return source.start(std::move(on_pcm), std::move(on_failure));
}

bool TapwellCoordinator::suspend() {
  bool result = false;
  run_sync([this, &result] {
    {
      std::lock_guard lock(mutex_);
      if (state_ != TapwellState::recording) return;
      state_ = TapwellState::suspending;
    }
    // The watchdog only checks while recording; cancelling it first means no tick is left pending
    // from this stretch.
    cancel_stall_watchdog();
    // Both legs end at the same point in time, and each keeps its last blocks
    // up to it (a source's final flush included); only then is the acquisition
    // over and its stragglers dropped.
    bool keep = false;
    {
      std::lock_guard lock(mutex_);
      // A recording that already holds a fault does not wait for sources to hand over their
      // captured audio.
      keep = !stored_fault_;
    }
    drain_sources(monotonic_ns(), keep);
    std::shared_ptr<PrivateWAVPair> pair;
    {
      std::lock_guard lock(mutex_);
      pair = pair_;
    }
    pad_to_end_boundary(pair);
    {
      std::lock_guard lock(mutex_);
      // Bumped after padding, so anything a stopped source still delivers from here on is dropped.
      ++acquisition_epoch_;
    }
    // Cleared so that a resume waits for both legs to deliver again before recording.
    ready_legs_.clear();
    {
      std::lock_guard lock(mutex_);
      state_ = TapwellState::suspended;
    }
    deliver(TapwellUpdate::suspended());
    result = true;
  });
  return result;
}

std::optional<TapwellReceipt> TapwellCoordinator::stop() {
  std::optional<TapwellReceipt> receipt;
  run_sync([this, &receipt] { receipt = finish(true, false, std::nullopt); });
  return receipt;
}

void TapwellCoordinator::interrupt() {
  run_sync([this] { finish(false, true, std::nullopt); });
}

void TapwellCoordinator::abort(TapwellFault f) {
  run_sync([this, &f] { finish(false, false, f); });
}

// Runs on source threads. State, pair and draining flag are read under the lock in one snapshot,
// and fitting happens inside it because it mutates the boundary maps shared by both legs.
void TapwellCoordinator::receive(PcmBlock block, BlockTime captured, TapwellLeg leg, std::uint64_t epoch) {
  if (block.empty()) return;
  TapwellState st;
  std::shared_ptr<PrivateWAVPair> pair;
  bool draining = false;
  bool keep = false;
  {
    std::lock_guard lock(mutex_);
    if (epoch != acquisition_epoch_) return;
    st = state_;
    pair = pair_;
    draining = stop_draining_legs_.contains(leg);
    const bool written = st == TapwellState::recording ||
                         ((st == TapwellState::stopping || st == TapwellState::suspending) && draining);
    if (written) keep = fit_to_boundaries(block, captured, leg);
  }
  std::weak_ptr<TapwellCoordinator> weak = weak_from_this();
  // While arming or resuming a block only proves its leg is live and is not written; while
  // stopping or suspending only a leg still being drained writes.
  switch (st) {
    case TapwellState::arming:
      control_queue_->async([weak, leg, epoch] {
        if (auto self = weak.lock()) self->mark_ready(leg, epoch);
      });
      return;
    case TapwellState::recording:
      control_queue_->async([weak, leg, epoch] {
        if (auto self = weak.lock()) self->record_block_delivery(leg, epoch);
      });
      if (keep) append(std::move(block), leg, pair);
      return;
    case TapwellState::resuming:
      control_queue_->async([weak, leg, epoch] {
        if (auto self = weak.lock()) self->mark_resumed(leg, epoch);
      });
      return;
    case TapwellState::stopping:
    case TapwellState::suspending:
      if (draining && keep) append(std::move(block), leg, pair);
      return;
    default:
      return;
  }
}

// Odd-sized blocks pass through untouched so that append can refuse them and record invalid_pcm.
bool TapwellCoordinator::fit_to_boundaries(PcmBlock& block, BlockTime captured, TapwellLeg leg) {
  // Untimed sources and odd blocks (refused by append) are written as delivered.
  if (!captured || block.size() % 2 != 0) {
    awaiting_start_.erase(leg);
    held_start_.erase(leg);
    return true;
  }
  if (start_boundary_ns_ && awaiting_start_.contains(leg)) {
    // A source dates its blocks from its earliest estimate of when its first
    // sample was captured; the first reads can all come late (a busy machine),
    // so the start is placed once a quarter second is held, or at the end.
    auto& held = held_start_[leg];
    held.bytes.insert(held.bytes.end(), block.begin(), block.end());
    // The held end moves with each block: a 1,600-byte block (800 samples) dated at T ends at T +
    // 50 ms.
    held.end_ns = *captured + (block.size() / 2) * kSampleNs;
    // Blocks are held until 4,000 samples (8,000 bytes) have gathered, or an end point exists and
    // nothing more will come for this stretch.
    if (held.bytes.size() / 2 < kSettleSamples && !end_boundary_ns_) return false;
    block = place_held_start(leg);
    if (block.empty()) return false;
  }
  auto counted = stretch_samples_.find(leg);
  // A leg with no counter never had its start placed, so its blocks are written uncut.
  if (counted == stretch_samples_.end()) return !block.empty();  // a stretch begun untimed
  // Each leg is cut to the same sample count: start 0 and end 1 s give a target of 16,000; with
  // 15,900 written, a 200-sample block is cut to its first 100.
  if (end_boundary_ns_ && start_boundary_ns_) {
    const std::uint64_t target =
        *end_boundary_ns_ > *start_boundary_ns_ ? samples_in(*end_boundary_ns_ - *start_boundary_ns_) : 0;
    if (counted->second >= target) return false;
    if (counted->second + block.size() / 2 > target) block.resize((target - counted->second) * 2);
  }
  counted->second += block.size() / 2;
  return !block.empty();
}

// The held bytes are dated backwards from their latest end estimate; begin is clamped at zero if
// that estimate is earlier than their length.
PcmBlock TapwellCoordinator::place_held_start(TapwellLeg leg) {
  auto found = held_start_.find(leg);
  if (found == held_start_.end() || !start_boundary_ns_) return {};
  PcmBlock block = std::move(found->second.bytes);
  const std::uint64_t samples = block.size() / 2;
  const std::uint64_t span = samples * kSampleNs;
  const std::uint64_t begin = found->second.end_ns > span ? found->second.end_ns - span : 0;
  held_start_.erase(found);
  const std::uint64_t start = *start_boundary_ns_;
  // The held bytes are dropped and the leg stays awaiting, so its next block starts a new hold.
  if (begin + span <= start) return {};  // wholly before the start point; the next block is placed
  awaiting_start_.erase(leg);
  // Audio before the start point is cut off: a hold beginning 10 ms early loses samples_in(10 ms)
  // = 160 samples, or 320 bytes.
  if (begin < start) {
    const std::uint64_t drop = std::min<std::uint64_t>(samples_in(start - begin), samples);
    block.erase(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(drop * 2));
  } else {
    // A late hold is led in with silence: one beginning 5 ms after the start gets 80 zero samples,
    // never more than 16,000.
    const std::uint64_t fill = std::min(samples_in(begin - start), kMaxFillSamples);
    block.insert(block.begin(), fill * 2, 0);
  }
  // Counting begins at zero; the caller adds this block's samples, except in pad_to_end_boundary,
  // which sets the count itself.
  stretch_samples_[leg] = 0;
  return block;
}

// Called under the lock whenever state becomes recording; both legs start awaiting placement, and
// any end point or count left from a previous stretch is discarded.
void TapwellCoordinator::open_start_boundary(std::uint64_t at_ns) {
  start_boundary_ns_ = at_ns;
  awaiting_start_ = {TapwellLeg::mic, TapwellLeg::system};
  held_start_.clear();
  end_boundary_ns_.reset();
  stretch_samples_.clear();
}

// The end point is set before waiting, so blocks delivered during the wait are cut at it rather
// than running past it.
void TapwellCoordinator::drain_sources(std::uint64_t end_ns, bool await_capture) {
  bool stretch_open = false;
  {
    std::lock_guard lock(mutex_);
    end_boundary_ns_ = end_ns;
    if (pair_) stop_draining_legs_ = {TapwellLeg::mic, TapwellLeg::system};
    stretch_open = pair_ && start_boundary_ns_;
  }
  // Both sources get the same absolute deadline, so the combined wait is at most about kEndReadNs
  // after the end point, not twice that.
  if (await_capture && stretch_open) {
    // What a source captured before the end point but has not handed over
    // yet belongs to the stretch; closing its stream now would put silence in
    // its place. Both legs keep being written while either waits.
    const std::uint64_t deadline = end_ns + kEndReadNs;
    mic_->await_captured_through(end_ns, deadline);
    system_->await_captured_through(end_ns, deadline);
  }
  // Each leg leaves the draining set only after its source has stopped, so its last flush is still
  // written and anything later is dropped.
  mic_->stop();
  {
    std::lock_guard lock(mutex_);
    stop_draining_legs_.erase(TapwellLeg::mic);
  }
  system_->stop();
  {
    std::lock_guard lock(mutex_);
    stop_draining_legs_.erase(TapwellLeg::system);
  }
}

// Legs are placed and counted under the lock; the appends happen after it is released.
void TapwellCoordinator::pad_to_end_boundary(const std::shared_ptr<PrivateWAVPair>& pair) {
  if (!pair) return;
  std::map<TapwellLeg, std::uint64_t> fill;
  std::map<TapwellLeg, PcmBlock> placed;
  {
    std::lock_guard lock(mutex_);
    // Nothing is padded without a pair or without a stretch that has both points and a positive
    // length.
    if (!end_boundary_ns_ || !start_boundary_ns_ || *end_boundary_ns_ <= *start_boundary_ns_) return;
    const std::uint64_t target = samples_in(*end_boundary_ns_ - *start_boundary_ns_);
    // A leg whose stretch was too short to place its start while it ran.
    for (TapwellLeg leg : kAllLegs) {
      PcmBlock held = place_held_start(leg);
      if (held.empty()) continue;
      // A held lead-in longer than the stretch is cut to the target, and its length becomes the
      // leg's count.
      if (held.size() / 2 > target) held.resize(target * 2);
      stretch_samples_[leg] = held.size() / 2;
      placed[leg] = std::move(held);
    }
    for (const auto& [leg, written] : stretch_samples_) {
      // Only timed legs are in the counters; with a target of 16,000 and 15,000 written, 1,000
      // silent samples (2,000 bytes) are appended, never more than one second.
      if (written < target) fill[leg] = std::min(target - written, kMaxFillSamples);
    }
    stretch_samples_.clear();
  }
  for (auto& [leg, block] : placed) {
    if (!block.empty()) append(std::move(block), leg, pair);
  }
  // What a stopped stream still held when it closed is lost; silence in its
  // place keeps the next stretch of both legs at the same time.
  for (const auto& [leg, samples] : fill) {
    if (samples > 0) append(PcmBlock(samples * 2, 0), leg, pair);
  }
}

// Any refusal becomes a fault, which either queues a finish or, while stopping, is picked up by
// the finish already running.
void TapwellCoordinator::append(PcmBlock block, TapwellLeg leg, const std::shared_ptr<PrivateWAVPair>& pair) {
  if (block.size() % 2 != 0 || !pair) {
    record(fault("invalid_pcm", leg, "normalized PCM must contain whole signed 16-bit samples"));
    return;
  }
  if (!pair->writer(leg).append(std::move(block))) {
    record(fault("writer_queue_overflow", leg, "bounded WAV writer queue refused audio"));
  }
}

// Finishing is moved onto the control queue because faults arrive from source threads and writer
// callbacks; the terminal check runs there, after any finish queued ahead of it.
void TapwellCoordinator::queue_finish(TapwellFault f) {
  std::weak_ptr<TapwellCoordinator> weak = weak_from_this();
  control_queue_->async([weak, f = std::move(f)] {
    auto self = weak.lock();
    if (!self) return;
    if (self->state() != TapwellState::terminal) self->finish(false, false, f);
  });
}

// The first fault wins; later ones still queue a finish, which sees terminal and does nothing.
void TapwellCoordinator::record(TapwellFault f) {
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ == TapwellState::terminal) return;
    if (!stored_fault_) stored_fault_ = f;
    stopping = state_ == TapwellState::stopping;
  }
  if (!stopping) queue_finish(std::move(f));
}

void TapwellCoordinator::record_source(TapwellFault f, TapwellLeg leg, std::uint64_t epoch) {
  bool stopping = false;
  {
    std::lock_guard lock(mutex_);
    // Failures from an older acquisition, or after terminal, are ignored.
    if (epoch != acquisition_epoch_ || state_ == TapwellState::terminal) return;
    const bool draining_state = state_ == TapwellState::stopping || state_ == TapwellState::suspending;
    // While stopping or suspending, a leg whose source has already been stopped cannot fail the
    // recording.
    if (draining_state && !stop_draining_legs_.contains(leg)) return;
    if (!stored_fault_) stored_fault_ = f;
    stopping = state_ == TapwellState::stopping;
  }
  if (!stopping) queue_finish(std::move(f));
}

void TapwellCoordinator::mark_ready(TapwellLeg leg, std::uint64_t epoch) {
  {
    std::lock_guard lock(mutex_);
    if (epoch != acquisition_epoch_ || state_ != TapwellState::arming) return;
  }
  // A set, so two blocks from one leg still count as one; the pair, and so any file, exists only
  // once both legs have delivered.
  ready_legs_.insert(leg);
  if (ready_legs_.size() < 2) return;
  std::weak_ptr<TapwellCoordinator> weak = weak_from_this();
  auto pair = PrivateWAVPair::create(
      directory_fd_, max_pending_bytes_,
      [weak](TapwellFault f) {
        if (auto self = weak.lock()) self->record(std::move(f));
      },
      block_write_);
  if (!pair) {
    if (state() != TapwellState::terminal) finish(false, false, pair.error());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pair_ = std::shared_ptr<PrivateWAVPair>(std::move(*pair));
    state_ = TapwellState::recording;
    // The start point is taken at the moment recording begins, so both legs are cut or led in to
    // the same instant.
    open_start_boundary(monotonic_ns());
  }
  arm_stall_watchdog(epoch);
  deliver(TapwellUpdate::recording());
}

// A resume reuses the existing pair; only the stretch boundaries and the watchdog are renewed.
void TapwellCoordinator::mark_resumed(TapwellLeg leg, std::uint64_t epoch) {
  {
    std::lock_guard lock(mutex_);
    if (epoch != acquisition_epoch_ || state_ != TapwellState::resuming) return;
  }
  ready_legs_.insert(leg);
  if (ready_legs_.size() < 2) return;
  {
    // Both legs continue from this one point in time: each leg's first block
    // from here on is cut (or led in) to it.
    std::lock_guard lock(mutex_);
    state_ = TapwellState::recording;
    open_start_boundary(monotonic_ns());
  }
  arm_stall_watchdog(epoch);
  deliver(TapwellUpdate::resumed());
}

void TapwellCoordinator::record_block_delivery(TapwellLeg leg, std::uint64_t epoch) {
  {
    std::lock_guard lock(mutex_);
    if (epoch != acquisition_epoch_ || state_ != TapwellState::recording) return;
  }
  // Recorded on the control queue, where the watchdog reads it, so the map needs no lock.
  last_block_delivery_[leg] = monotonic_ns();
}

std::optional<TapwellReceipt> TapwellCoordinator::finish(bool promote, bool interrupted,
                                                         std::optional<TapwellFault> failure) {
  {
    std::lock_guard lock(mutex_);
    // A second stop, interrupt or abort returns no receipt and delivers nothing more.
    if (state_ == TapwellState::terminal) return std::nullopt;
  }
  cancel_stall_watchdog();
  {
    std::lock_guard lock(mutex_);
    state_ = TapwellState::stopping;
  }
  // An explicit failure, like a stored fault, skips waiting for captured audio.
  bool keep = !failure;
  if (keep) {
    std::lock_guard lock(mutex_);
    keep = !stored_fault_;
  }
  // A failed recording waits for nothing: a source that failed or stalled
  // would only hold up the report.
  drain_sources(monotonic_ns(), keep);
  std::shared_ptr<PrivateWAVPair> pair;
  {
    std::lock_guard lock(mutex_);
    pair = pair_;
  }
  pad_to_end_boundary(pair);
  std::optional<TapwellFault> f = std::move(failure);
  if (!f) {
    std::lock_guard lock(mutex_);
    f = stored_fault_;
  }
  std::optional<TapwellReceipt> receipt;
  if (pair) {
    // The pair is promoted only for a plain stop with no fault; its own finishing error becomes
    // the fault only if none was held already.
    auto done = pair->finish(promote && !interrupted && !f);
    if (done) {
      receipt = *done;
    } else if (!f) {
      f = done.error();
    }
  }
  {
    std::lock_guard lock(mutex_);
    pair_.reset();
    state_ = TapwellState::terminal;
    // Bumped so any callback still in flight from the sources is dropped.
    ++acquisition_epoch_;
  }
  pair.reset();
  // One outcome, by priority: interrupted, then failed, then finalized; a stop while still arming
  // has no pair and no receipt, so it reports capture_not_ready.
  if (interrupted) {
    deliver(TapwellUpdate::interrupted());
  } else if (f) {
    deliver(TapwellUpdate::failed(*f));
  } else if (promote && receipt) {
    deliver(TapwellUpdate::finalized(*receipt));
  } else {
    deliver(TapwellUpdate::failed(fault("capture_not_ready", std::nullopt, "capture stopped before both legs were ready")));
  }
  return receipt;
}

// Each watched leg's last delivery is seeded to now, so a leg gets a full grace to deliver; the
// system leg is watched only when asked.
void TapwellCoordinator::arm_stall_watchdog(std::uint64_t epoch) {
  cancel_stall_watchdog();
  const std::uint64_t now = monotonic_ns();
  last_block_delivery_.clear();
  last_block_delivery_[TapwellLeg::mic] = now;
  if (monitors_system_audio_stall_) last_block_delivery_[TapwellLeg::system] = now;
  std::weak_ptr<TapwellCoordinator> weak = weak_from_this();
  // The first tick comes one grace after arming, later ones every stall_check_interval_ns.
  stall_watchdog_ = control_queue_->schedule_timer(
      monotonic_ns() + stall_grace_ns_, stall_check_interval_ns(stall_grace_ns_), [weak, epoch] {
        if (auto self = weak.lock()) self->check_for_stalled_audio(epoch);
      });
  // Ticks from a timer armed for another epoch fail this match and do nothing.
  watchdog_epoch_ = epoch;
}

void TapwellCoordinator::check_for_stalled_audio(std::uint64_t epoch) {
  if (!watchdog_epoch_ || *watchdog_epoch_ != epoch) return;
  {
    std::lock_guard lock(mutex_);
    if (epoch != acquisition_epoch_ || state_ != TapwellState::recording) return;
    // A stored fault already has a finish queued, so a stall would only race it.
    if (stored_fault_) return;
  }
  const std::uint64_t now = monotonic_ns();
  std::optional<TapwellLeg> stalled;
  for (TapwellLeg leg : kAllLegs) {
    if (leg == TapwellLeg::system && !monitors_system_audio_stall_) continue;
    auto it = last_block_delivery_.find(leg);
    // A leg stalls when it has no recorded delivery or has been silent for the whole grace: with a
    // 2 s grace, a last delivery at 0.5 s and a tick at 3 s, 2.5 s ≥ 2 s stalls it.
    if (it == last_block_delivery_.end() || now - it->second >= stall_grace_ns_) {
      stalled = leg;
      break;
    }
  }
  if (!stalled) return;
  if (state() == TapwellState::terminal) return;
  const bool mic = *stalled == TapwellLeg::mic;
  finish(false, false,
         fault(mic ? "microphone_audio_stalled" : "system_audio_stalled", stalled,
               std::string(leg_name(*stalled)) + " source delivered no PCM before its stall deadline"));
}

// Clearing the epoch as well as cancelling makes any tick already queued return at once.
void TapwellCoordinator::cancel_stall_watchdog() {
  if (stall_watchdog_) stall_watchdog_->cancel();
  stall_watchdog_.reset();
  watchdog_epoch_.reset();
  last_block_delivery_.clear();
}

// Updates are delivered synchronously on the calling thread, and only when a callback was given.
void TapwellCoordinator::deliver(const TapwellUpdate& update) {
  if (on_update_) on_update_(update);
}

}  // namespace kestrix
