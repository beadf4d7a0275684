/*
 * Runs the verified permission-requester helper in one of three modes and turns its JSON record
 * into a `FirstRunPermissions` value. That value is merged with the observation remembered for the
 * process. `run_permission_requester` bounds the helper's run time and output. Any failure there
 * becomes an empty record, which the `interpret_*` functions map to "probe unavailable". The three
 * command handlers share one path: read the manifest path, run the step, merge through
 * `remember_permissions`, return JSON.
 */
#include "first_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "app_state.hpp"
#include "runtime.hpp"
#include "spawn.hpp"

namespace desktop {
namespace first_run {
namespace {

namespace fs = std::filesystem;
namespace spawn = session_core::spawn;
using session_core::json::Json;

constexpr std::string_view kSchema = "pryline/1";

// Kills the helper's whole process group, then reaps it; both results are ignored, since the
// caller is giving up anyway.
void stop_child(spawn::Child& child) {
  (void)spawn::signal_group(child.pid(), SIGKILL);
  (void)child.wait();
}

// None for a non-object record, a missing key or a non-string value.
std::optional<std::string> member_string(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto found = record.find(std::string(key));
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Anything else, including an absent key, maps to `Unknown`.
MicrophonePermission microphone_of(const Json& record) {
  auto value = member_string(record, "microphone");
  if (value == "authorized") return MicrophonePermission::Authorized;
  if (value == "denied") return MicrophonePermission::Denied;
  if (value == "restricted") return MicrophonePermission::Restricted;
  if (value == "not-determined") return MicrophonePermission::NotDetermined;
  return MicrophonePermission::Unknown;
}

SystemAudioPermission system_audio_of(const Json& record) {
  auto value = member_string(record, "system_audio");
  if (value == "authorized") return SystemAudioPermission::Authorized;
  if (value == "unavailable") return SystemAudioPermission::Unavailable;
  if (value == "unsupported") return SystemAudioPermission::Unsupported;
  if (value == "unmeasured") return SystemAudioPermission::Unmeasured;
  return SystemAudioPermission::Unknown;
}

}  // namespace

// `Unknown`, and any value outside the listed enumerators, both fall through to "unknown".
std::string_view text(MicrophonePermission value) {
  switch (value) {
    case MicrophonePermission::Authorized:
      return "authorized";
    case MicrophonePermission::Denied:
      return "denied";
    case MicrophonePermission::Restricted:
      return "restricted";
    case MicrophonePermission::NotDetermined:
      return "not-determined";
    case MicrophonePermission::Unmeasured:
      return "unmeasured";
    case MicrophonePermission::Unknown:
      break;
  }
  return "unknown";
}

std::string_view text(SystemAudioPermission value) {
  switch (value) {
    case SystemAudioPermission::Authorized:
      return "authorized";
    case SystemAudioPermission::Unavailable:
      return "unavailable";
    case SystemAudioPermission::Unsupported:
      return "unsupported";
    case SystemAudioPermission::Unmeasured:
      return "unmeasured";
    case SystemAudioPermission::Unknown:
      break;
  }
  return "unknown";
}

// Uses camelCase keys for the pages, unlike the snake_case keys read from the helper's record.
Json FirstRunPermissions::to_json() const {
  Json out = Json::object();
  out["microphone"] = std::string(text(microphone));
  out["systemAudio"] = std::string(text(system_audio));
  out["probeUnavailable"] = probe_unavailable;
  out["prompted"] = prompted;
  return out;
}

std::optional<Json> run_permission_requester(const fs::path& manifest_path, std::string_view mode,
                                             std::chrono::milliseconds bound) {
  auto requester = session_core::runtime::RuntimeManifest::verified_permission_requester(manifest_path);
  if (!requester) return std::nullopt;

  spawn::Command command;
  command.program = requester->path.string();
  if (requester->kind == session_core::runtime::PermissionRequester::Tap) {
    // The two helper kinds take the mode differently: one takes it after a preflight flag, the
    // other as its only argument.
    command.args = {"--permission-preflight", std::string(mode)};
  } else {
    command.args = {std::string(mode)};
  }
  auto out = spawn::make_pipe();
  auto null_in = spawn::open_null(O_RDONLY);
  auto null_err = spawn::open_null(O_WRONLY);
  if (!out || !null_in || !null_err) return std::nullopt;
  // Only stdout is kept; stdin and stderr go to the null device, so the helper cannot block on
  // them.
  command.fds = {{0, null_in->get()}, {1, out->write.get()}, {2, null_err->get()}};
  // Its own group, so that a stop at the bound reaches whatever it started.
  command.group = spawn::ProcessGroup::new_group();
  auto child = spawn::start(command);
  if (!child) return std::nullopt;
  // Closes the parent's copy of the write end, so `read` sees end-of-file once the helper closes
  // its own copy.
  out->write.reset();

  std::string output;
  bool too_long = false;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The deadline is fixed before the loop, so each pass uses what is left of the bound, not the
    // whole bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stop_child(*child);
      return std::nullopt;
    }
    pollfd pfd{out->read.get(), POLLIN, 0};
    // Waits at most 1000 ms per pass, so the deadline is checked at least every second; with
    // 150000 ms left it waits 1000.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      stop_child(*child);
      return std::nullopt;
    }
    // A timeout, or a poll interrupted by a signal (`EINTR`), simply loops to recheck the
    // deadline.
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out->read.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      stop_child(*child);
      return std::nullopt;
    }
    if (n == 0) break;
    // Output may reach exactly 65536 bytes. With 65000 bytes held, a 1000-byte read would make
    // 66000, so the helper is killed.
    if (output.size() + static_cast<std::size_t>(n) > kRequesterOutputMaxBytes) {
      too_long = true;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
  if (too_long) {
    stop_child(*child);
    return std::nullopt;
  }
  // Output ended: the helper is exiting. Wait for it within what is left.
  for (;;) {
    // Polls every 10 ms. Only a normal exit with status 0 counts; a signal or a non-zero status
    // gives none.
    auto status = child->try_wait();
    if (!status) return std::nullopt;
    if (*status) {
      if (!WIFEXITED(**status) || WEXITSTATUS(**status) != 0) return std::nullopt;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      stop_child(*child);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Parses only after a clean exit, and rejects a record whose schema string is missing or differs
  // from `kSchema`.
  auto value = session_core::json::parse_strict(output);
  if (!value) return std::nullopt;
  if (member_string(*value, "schema") != kSchema) return std::nullopt;
  return std::move(*value);
}

FirstRunPermissions interpret_status(const std::optional<Json>& record) {
  if (!record) return FirstRunPermissions::unavailable();
  // Both values come from the record; the probe is marked available and `prompted` is false.
  return {microphone_of(*record), system_audio_of(*record), false, false};
}

FirstRunPermissions interpret_request_microphone(const std::optional<Json>& record) {
  if (!record) return FirstRunPermissions::unavailable();
  bool prompted = false;
  // `prompted` is set only when the record holds a boolean; any other type leaves it false.
  if (auto found = record->find("prompted"); found != record->end() && found->is_boolean()) {
    prompted = found->get<bool>();
  }
  // This mode does not measure system audio, so it is `Unmeasured`; the merge fills it from
  // memory.
  return {microphone_of(*record), SystemAudioPermission::Unmeasured, false, prompted};
}

FirstRunPermissions interpret_request_system_audio(const std::optional<Json>& record) {
  if (!record) return FirstRunPermissions::unavailable();
  return {MicrophonePermission::Unmeasured, system_audio_of(*record), false, false};
}

FirstRunPermissions permissions_status(const fs::path& manifest_path) {
  return interpret_status(run_permission_requester(manifest_path, "status"));
}
FirstRunPermissions request_microphone(const fs::path& manifest_path) {
  return interpret_request_microphone(run_permission_requester(manifest_path, "request-microphone"));
}
FirstRunPermissions request_system_audio(const fs::path& manifest_path) {
  return interpret_request_system_audio(run_permission_requester(manifest_path, "request-system-audio"));
}

// With a remembered `{Authorized, Unavailable}`, a system-audio result `{Unmeasured, Authorized}`
// returns and stores `{Authorized, Authorized}`. With nothing remembered, `Unmeasured` values stay
// as they are.
FirstRunPermissions remember_permissions(PermissionObservation& memory, FirstRunPermissions observation) {
  // Returns before locking, so a failed probe neither reads nor replaces the remembered value.
  if (observation.probe_unavailable) return observation;
  auto remembered = lock_or_panic(memory);
  if (*remembered) {
    if (observation.microphone == MicrophonePermission::Unmeasured) {
      observation.microphone = (*remembered)->microphone;
    }
    if (observation.system_audio == SystemAudioPermission::Unmeasured) {
      observation.system_audio = (*remembered)->system_audio;
    }
  }
  observation.probe_unavailable = false;
  *remembered = observation;
  return observation;
}

PermissionObservation& process_permission_observation() {
  // A function-local static, created once (thread-safely, as C++ guarantees) and shared by all
  // three commands for the life of the process.
  static PermissionObservation memory{role::kPermissionObservation};
  return memory;
}

}  // namespace first_run

std::optional<std::filesystem::path> first_run_manifest_path(ApplicationState& state) {
  auto context = state.storage_context->lock();
  // None when the lock cannot be taken, or when it holds no context.
  if (!context || !**context) return std::nullopt;
  return (**context)->runtime_manifest_path;
}

namespace {

template <class Step>
HandlerResult first_run_command(const Injected& injected, Step step) {
  // Without a manifest path, an empty path is passed on to the step.
  const auto manifest = first_run_manifest_path(*injected.state).value_or(std::filesystem::path());
  return first_run::remember_permissions(first_run::process_permission_observation(), step(manifest)).to_json();
}

}  // namespace

HandlerResult first_run_permissions_command(const Injected& injected, const NoArgs&) {
  return first_run_command(injected, first_run::permissions_status);
}
HandlerResult first_run_request_microphone_command(const Injected& injected, const NoArgs&) {
  return first_run_command(injected, first_run::request_microphone);
}
HandlerResult first_run_request_system_audio_command(const Injected& injected, const NoArgs&) {
  return first_run_command(injected, first_run::request_system_audio);
}

}  // namespace desktop
