// A capture source that follows a script instead of a sound server: blocks of
// deterministic samples, pauses, stalls and faults on cue. Test builds only.
//
// Script: comma-separated steps, run in order on the source's own thread.
//   block=N      one block of N bytes
//   blocks=N*K   K blocks of N bytes, `every` apart
//   stream=N     blocks of N bytes, `every` apart, until stopped
//   every=MS     the spacing of later blocks (default 20)
//   wait=MS      nothing for MS milliseconds
//   stall        nothing more until stopped
//   fault=CODE   report the fault CODE on this leg
//   startfail=CODE  (first step only) start fails with the fault CODE
//   stopfault=CODE  report the fault CODE while stop() runs
// Samples count up from 0 (mic) or 10000 (system) and wrap at 20000, so a
// file's data shows whether blocks were lost or reordered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/capture_types.hpp"

namespace kestrix::testing {

class ScriptedSource final : public MeetingAudioSource {
 public:
  ScriptedSource(TapwellLeg leg, std::string script);
  ~ScriptedSource() override;

  TapwellLeg leg() const override { return leg_; }
  std::expected<void, StartFailure> start(OnPcm on_pcm, OnFailure on_failure) override;
  void stop() override;

  int starts() const { return starts_.load(); }

 private:
  struct Step {
    std::string op;
    std::string arg;
  };
  void run(OnPcm on_pcm, OnFailure on_failure);
  bool sleep_ms(long ms);  // false when stopped meanwhile
  PcmBlock next_block(std::size_t bytes);

  TapwellLeg leg_;
  std::vector<Step> steps_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool running_ = false;
  OnFailure stop_failure_handler_;
  std::string stop_fault_;
  std::thread thread_;
  std::uint32_t counter_ = 0;
  std::atomic<int> starts_{0};
};

}  // namespace kestrix::testing
