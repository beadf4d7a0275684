// Quitting: what the application does between the end of its event loop and
// the end of `main`, so that no thread it started still runs while the
// process takes its state apart.
//
// The order is the state's teardown order, workers first, and every wait is
// bounded: a running recording is stopped as the Stop command would stop it
// and given a moment to finish; then both workers are stopped without
// waiting for a request running on them (the transcription executor's
// request ends at once); a capture task whose worker is gone fails and ends
// (the next start recovers its meeting); then the start-up threads (first
// start, retry, engine switch, speech assets, model downloads) are joined,
// workers a start-up placed meanwhile are stopped too, and the transcription
// executor is stopped and joined.
//
// A model download may take hours (a large model, or a host that stalls for
// up to the read bound): it is asked to stop first thing, and its thread is
// joined only once the transfer ended within its bound.
#pragma once

#include <chrono>

#include "app_handle.hpp"

namespace desktop {

struct QuitBounds {
  // How long a stopped recording may take to finalise before the workers go.
  std::chrono::milliseconds recording_finish{1500};
  // How long a capture task may take to end once its worker is gone.
  std::chrono::milliseconds capture_end{2000};
  // How long running model downloads may take to end once asked to stop.
  std::chrono::milliseconds download_end{2000};
};

// Runs on the thread that ran the event loop, after it ended. True when every
// thread that reaches the state has ended; false when a capture task or a
// model download is still running after its bound (the caller must then not
// destroy the state).
bool quit_application(AppHandle& app, QuitBounds bounds = {});

}  // namespace desktop
