// Playback of one retained recording leg on this computer, and the commands
// that start it, stop it and ask about it.
//
// The application never decodes audio: it verifies the leg against the
// meeting record and hands the open file to the system's command-line player
// as its standard input. At most one player runs; every command that changes
// what the library or the recording does stops it first.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "command_handlers.hpp"
#include "fsx.hpp"
#include "library_reader.hpp"

namespace desktop {

inline constexpr std::string_view kPlayerProgram = "/usr/bin/paplay";

// Starts players. The program's one is SpawnedAudioPlayer; tests put a
// stand-in in the application state's `retained_audio_player`.
class RetainedAudioPlayer {
 public:
  virtual ~RetainedAudioPlayer() = default;
  // Starts playing `file` (positioned at its start; the player becomes its
  // only holder). The failure's text otherwise.
  virtual std::expected<std::unique_ptr<RetainedAudioPlayback>, std::string> start(
      session_core::fsx::UniqueFd file, library_reader::AudioTrack track) = 0;
};

// Runs `program` with the single argument "/dev/stdin": the leg on standard
// input, /dev/null on output and error, the environment inherited, in a
// process group of its own, no other descriptor of ours.
class SpawnedAudioPlayer final : public RetainedAudioPlayer {
 public:
  explicit SpawnedAudioPlayer(std::string program = std::string(kPlayerProgram)) : program_(std::move(program)) {}
  std::expected<std::unique_ptr<RetainedAudioPlayback>, std::string> start(
      session_core::fsx::UniqueFd file, library_reader::AudioTrack track) override;

 private:
  std::string program_;
};

std::string_view track_name(library_reader::AudioTrack track);

// Ends the current playback, if any: kills and reaps the player while the
// slot is held. A poisoned slot is left alone.
void stop_owned_audio_playback(ApplicationState& state);

// The reply of the three playback commands, {state, source, message, code}.
Json playback_idle();
Json playback_unavailable();

HandlerResult library_play_retained_audio_command(const Injected& in, const HandleLockTokenArgs& args);
HandlerResult library_stop_retained_audio_command(const Injected& in, const NoArgs& args);
HandlerResult library_retained_audio_playback_status_command(const Injected& in, const NoArgs& args);

}  // namespace desktop
