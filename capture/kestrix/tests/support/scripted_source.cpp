/*
 * Plays a parsed script on its own thread, handing deterministic PCM blocks to the caller's sink
 * and faults to its failure callback. The constructor splits the script into steps, and start()
 * launches run(), which walks them in order. stop() sets stopping_ under mutex_ and notifies cv_,
 * so every pause and stall in run() ends before the join.
 */
#include "scripted_source.hpp"

#include <chrono>
#include <cstdlib>

namespace kestrix::testing {

ScriptedSource::ScriptedSource(TapwellLeg leg, std::string script) : leg_(leg) {
  counter_ = leg == TapwellLeg::mic ? 0 : 10000;
  std::size_t pos = 0;
  // Items are split at commas and empty ones are skipped, so "block=640,,stall" gives {block,640}
  // and {stall,""}. An item without '=' gets an empty argument.
  while (pos <= script.size() && !script.empty()) {
    std::size_t comma = script.find(',', pos);
    std::string item = script.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      steps_.push_back({item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1)});
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
}

ScriptedSource::~ScriptedSource() { stop(); }

std::expected<void, StartFailure> ScriptedSource::start(OnPcm on_pcm, OnFailure on_failure) {
  starts_++;
  // The start is counted above even when it is refused. Returning before running_ is set leaves
  // stop() with nothing to do.
  if (!steps_.empty() && steps_.front().op == "startfail") {
    return std::unexpected(StartFailure{TapwellFault{steps_.front().arg, leg_, "scripted start failure"}});
  }
  std::lock_guard lock(mutex_);
  if (running_) return std::unexpected(StartFailure{SourceError{"scripted source started twice"}});
  running_ = true;
  stopping_ = false;
  stop_fault_.clear();
  for (const auto& s : steps_) {
    if (s.op == "stopfault") stop_fault_ = s.arg;
  }
  // This copy must be made before the lambda below moves on_failure away; in the other order this
  // handler would be empty.
  stop_failure_handler_ = on_failure;
  thread_ = std::thread([this, on_pcm = std::move(on_pcm), on_failure = std::move(on_failure)] {
    run(on_pcm, on_failure);
  });
  return {};
}

void ScriptedSource::stop() {
  OnFailure handler;
  std::string stop_fault;
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    stopping_ = true;
    // The handler is taken under the lock, so the stop fault is reported once per run. The report
    // happens outside the lock and before the join.
    handler = std::move(stop_failure_handler_);
    stop_fault = stop_fault_;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (!stop_fault.empty() && handler) handler(TapwellFault{stop_fault, leg_, "scripted fault while stopping"});
  if (thread.joinable()) thread.join();
  std::lock_guard lock(mutex_);
  // running_ is cleared only after the join, so a start() in the meantime is refused as a second
  // start.
  running_ = false;
}

bool ScriptedSource::sleep_ms(long ms) {
  std::unique_lock lock(mutex_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

PcmBlock ScriptedSource::next_block(std::size_t bytes) {
  PcmBlock block(bytes);
  // Samples are little-endian, so a mic block of 6 bytes is 00 00 01 00 02 00. The counter wraps
  // from 19999 to 0, and an odd last byte gets no sample.
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const auto v = static_cast<std::uint16_t>(counter_);
    block[i] = static_cast<std::uint8_t>(v);
    block[i + 1] = static_cast<std::uint8_t>(v >> 8);
    counter_ = (counter_ + 1) % 20000;
  }
  return block;
}

void ScriptedSource::run(OnPcm on_pcm, OnFailure on_failure) {
  long every = 20;
  for (const auto& step : steps_) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // atol stops at the first non-digit, so "640*3" yields 640 here.
    const long n = std::atol(step.arg.c_str());
    if (step.op == "block") {
      on_pcm(next_block(static_cast<std::size_t>(n)), std::nullopt);
    } else if (step.op == "blocks") {
      const auto star = step.arg.find('*');
      const long count = star == std::string::npos ? 1 : std::atol(step.arg.c_str() + star + 1);
      for (long k = 0; k < count; ++k) {
        on_pcm(next_block(static_cast<std::size_t>(n)), std::nullopt);
        // The pause follows each block, so blocks=640*3 takes about three pauses of `every`.
        if (!sleep_ms(every)) return;
      }
    } else if (step.op == "stream") {
      for (;;) {
        on_pcm(next_block(static_cast<std::size_t>(n)), std::nullopt);
        if (!sleep_ms(every)) return;
      }
    } else if (step.op == "every") {
      every = n;
    } else if (step.op == "wait") {
      if (!sleep_ms(n)) return;
    } else if (step.op == "stall") {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_; });
      return;
    } else if (step.op == "fault") {
      on_failure(TapwellFault{step.arg, leg_, "scripted fault"});
    }
  }
  // After the last step, a fault included, the thread idles here until stop().
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return stopping_; });
}

}  // namespace kestrix::testing
