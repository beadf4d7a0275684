/*
 * Plays one retained audio leg on this computer. The library reader authorizes a handle against
 * the current view, the meeting's lock and the meeting record, then opens the leg and hashes those
 * exact bytes before the descriptor goes to a player. The play command runs that authorization
 * under the command lock and the meeting-storage lock sequence, starts the state's player or a
 * process-wide SpawnedAudioPlayer, and keeps the playback in the state's one playback slot. The
 * status command polls that slot and empties it once the player exits; stop and every new play
 * empty it first through stop_owned_audio_playback.
 */
#include "retained_audio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio_verification.hpp"
#include "capture_receipts.hpp"
#include "digest.hpp"
#include "meeting_files.hpp"
#include "meeting_locks.hpp"
#include "spawn.hpp"
#include "writer_lock.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lr = session_core::library_read;
namespace mt = session_core::meeting;
namespace spawn = session_core::spawn;
using library_reader::AudioTrack;
using library_reader::LibraryAudioPlaybackAccess;
using library_reader::LibraryAudioPlaybackGrant;
using library_reader::LibraryReader;

namespace {

constexpr std::string_view kUnavailableAudio = "Retained audio is unavailable. Reopen Library and try again.";

// Gives nullopt when retention yields no directory for the id.
std::optional<fs::path> meeting_dir_of(const fs::path& root, std::string_view meeting_id) {
  auto dir = session_core::retention::meeting_dir(session_core::storage::StorageRoot::from_canonical(root), meeting_id);
  if (!dir) return std::nullopt;
  return *dir;
}

// One player child in a process group of its own. It is reaped only here, so
// its pid (and group id) cannot be reused while it is held.
class SpawnedPlayback final : public RetainedAudioPlayback {
 public:
  SpawnedPlayback(spawn::Child child, std::string source) : child_(std::move(child)), source_(std::move(source)) {}
  SpawnedPlayback(const SpawnedPlayback&) = delete;
  SpawnedPlayback& operator=(const SpawnedPlayback&) = delete;
  ~SpawnedPlayback() override { stop(); }

  // A child with no positive pid or an already recorded status is left alone, so the destructor
  // after an explicit stop does nothing more. The group is killed before the leader, and the wait
  // reaps it so its pid is released only then.
  void stop() noexcept override {
    if (child_.pid() <= 0 || child_.status()) return;
    // Errors are ignored: a player that already exited is reaped below.
    (void)spawn::signal_group(child_.pid(), SIGKILL);
    (void)::kill(child_.pid(), SIGKILL);
    (void)child_.wait();
  }
  // Never blocks: a recorded status means exited; otherwise try_wait looks once, and a failed wait
  // comes back as its message instead of an answer.
  std::expected<bool, std::string> poll_exited() override {
    if (child_.status()) return true;
    auto polled = child_.try_wait();
    if (!polled) return std::unexpected(polled.error().message());
    return polled->has_value();
  }
  bool completed_normally() const override {
    const auto status = child_.status();
    // A player killed by a signal has no exit status, so it never counts as completed.
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }
  std::string source() const override { return source_; }

 private:
  spawn::Child child_;
  std::string source_;
};

// An absent source or code becomes JSON null, so every reply carries all four keys.
Json reply(std::string_view state, const std::optional<std::string>& source, std::string_view message,
           std::optional<std::string_view> code) {
  Json out = Json::object();
  out["state"] = state;
  out["source"] = source ? Json(*source) : Json(nullptr);
  out["message"] = message;
  out["code"] = code ? Json(std::string(*code)) : Json(nullptr);
  return out;
}

Json playback_stale() { return reply("unavailable", std::nullopt, library_reader::kStaleMessage, "view-stale"); }
Json playback_locked() { return reply("locked", std::nullopt, kLockedRefusal, std::nullopt); }

// The state's player wins when set; otherwise one SpawnedAudioPlayer with the default program,
// built on first use, serves every call.
RetainedAudioPlayer& player_of(ApplicationState& state) {
  static SpawnedAudioPlayer program_player;
  return state.retained_audio_player ? *state.retained_audio_player : program_player;
}

}  // namespace

std::string_view track_name(AudioTrack track) {
  // Any track other than Microphone is named "system".
  return track == AudioTrack::Microphone ? "microphone" : "system";
}

// --- The reader's playback authorization ------------------------------------

namespace library_reader {

LibraryAudioPlaybackAccess LibraryReader::stale_audio_playback() {
  return LibraryAudioPlaybackAccess{std::string(kStaleMessage), "stale"};
}

LibraryAudioPlaybackAccess LibraryReader::unavailable_audio_playback() {
  return LibraryAudioPlaybackAccess{std::string(kUnavailableAudio), "unavailable"};
}

LibraryAudioPlaybackResult LibraryReader::authorize_audio_playback(const std::string& handle, const ActiveIds& active,
                                                                   const std::optional<std::string>& confirmed) {
  // A view that is no longer current drops every handle, so none from it can be played later.
  if (!is_current(active)) {
    clear_all_handles();
    return stale_audio_playback();
  }
  std::optional<RetainedAudioPlaybackHandle> granted;
  // The grant is copied before the non-note handles are cleared, so each playback handle serves
  // exactly one attempt, found or not.
  if (auto found = playback_handles.find(handle); found != playback_handles.end()) granted = found->second;
  clear_non_note_handles();
  if (!granted) return stale_audio_playback();

  auto opened = projection_.open_snapshot(granted->meeting);
  if (!opened) return stale_audio_playback();
  const auto* meeting = std::get_if<lr::OpenedMeeting>(&*opened);
  if (meeting == nullptr) return stale_audio_playback();
  const std::string meeting_id = meeting->meeting_id;
  // A meeting whose id is among the active ids is refused as stale.
  if (active.contains(meeting_id)) return stale_audio_playback();

  // refuse_locked_meeting gives a sentence when the meeting is locked and not confirmed; it
  // becomes the locked answer.
  if (auto locked = refuse_locked_meeting(root_, meeting_id, confirmed)) {
    return LibraryAudioPlaybackAccess{std::move(*locked), "locked"};
  }

  // The record's legs are checked through the remembered verifications (an
  // unchanged leg is not read for that); the leg played is hashed in full
  // below, on the descriptor the player gets.
  std::optional<mt::ArtifactRef> current;
  {
    const session_core::audio_verification::VerificationScope remembered_audio(
        root_, session_core::audio_verification::ScopeKeeps::AlsoTheRest);
    current = retained_audio_artifact(meeting_id, granted->track);
  }
  if (!current) return unavailable_audio_playback();
  // No current record means unavailable; a record that differs from the one granted means the view
  // is stale.
  if (*current != granted->artifact) return stale_audio_playback();

  // The bytes the player reads are hashed here, on the descriptor it gets, so
  // a file swapped after the record was checked is refused.
  const auto dir = meeting_dir_of(root_, meeting_id);
  if (!dir) return unavailable_audio_playback();
  auto path = mt::resolve_artifact(*dir, current->relative_path);
  if (!path) return unavailable_audio_playback();
  auto file = mt::open_private_file(*path);
  if (!file) return unavailable_audio_playback();
  // The whole file is hashed in chunks on the same descriptor the player will read, and must match
  // the record's digest.
  auto digest = session_core::digest::sha256_fd_hex(file->get(), session_core::digest::kMeetingChunk);
  if (!digest || *digest != current->sha256) return unavailable_audio_playback();
  // Hashing left the offset at the end; the player reads from standard input, so it must start at
  // byte zero.
  if (::lseek(file->get(), 0, SEEK_SET) != 0) return unavailable_audio_playback();
  return LibraryAudioPlaybackGrant{std::move(*file), granted->track};
}

}  // namespace library_reader

// --- The player --------------------------------------------------------------

std::expected<std::unique_ptr<RetainedAudioPlayback>, std::string> SpawnedAudioPlayer::start(
    session_core::fsx::UniqueFd file, AudioTrack track) {
  // Standard output and error of the player go to /dev/null through this descriptor.
  auto null_out = spawn::open_null(O_WRONLY);
  if (!null_out) return std::unexpected(null_out.error().message());
  spawn::Command command;
  command.program = program_;
  command.args = {"/dev/stdin"};
  // In the child, descriptor 0 is the leg and 1 and 2 are /dev/null.
  command.fds = {{0, file.get()}, {1, null_out->get()}, {2, null_out->get()}};
  // A group of its own lets stop signal the player together with anything it started.
  command.group = spawn::ProcessGroup::new_group();
  command.close_other_descriptors = true;
  auto child = spawn::start(command);
  // Our copies close when `file` and `null_out` go: the player then holds
  // the only descriptor of the leg.
  if (!child) return std::unexpected(child.error().message());
  return std::make_unique<SpawnedPlayback>(std::move(*child), std::string(track_name(track)));
}

// The playback is moved out, leaving the slot empty, and stopped while the slot's guard is still
// held.
void stop_owned_audio_playback(ApplicationState& state) {
  auto slot = state.retained_audio_playback.lock();
  if (!slot) return;
  std::unique_ptr<RetainedAudioPlayback> playback = std::move(**slot);
  if (playback) playback->stop();
}

Json playback_idle() { return reply("idle", std::nullopt, "No recording is playing.", std::nullopt); }
Json playback_unavailable() {
  return reply("unavailable", std::nullopt, kUnavailableAudio, "retained-audio-unavailable");
}

// --- Commands ------------------------------------------------------------------

HandlerResult library_play_retained_audio_command(const Injected& in, const HandleLockTokenArgs& args) {
  ApplicationState& state = *in.state;
  // The command lock orders this against the other commands; if it cannot be taken the answer is
  // unavailable.
  auto command = state.command_lock.lock();
  if (!command) return playback_unavailable();
  stop_owned_audio_playback(state);
  // Spent here whatever follows.
  const std::optional<std::string> confirmed = consume_locked_action(state, args.lock_token, LockedActionKind::Playback);

  library_reader::LibraryAudioPlaybackResult authorized = LibraryReader::unavailable_audio_playback();
  {
    // Coordination, lock sequence, active ids and reader slot are taken in that order and all
    // released at the block's end, before any player starts.
    auto coordination = state.meeting_storage_coordination();
    if (!coordination) return playback_unavailable();
    auto sequence = (*coordination)->lock_sequence();
    if (!sequence) return playback_unavailable();
    auto active = sequence->active_meeting_ids();
    if (!active) return playback_unavailable();
    auto slot = state.library_reader.lock();
    if (!slot || !**slot) return playback_unavailable();
    authorized = (**slot)->authorize_audio_playback(args.handle, *active, confirmed);
  }

  // Refusals map to replies by state: stale, locked, and anything else unavailable.
  if (const auto* refused = std::get_if<LibraryAudioPlaybackAccess>(&authorized)) {
    if (refused->state == "stale") return playback_stale();
    if (refused->state == "locked") return playback_locked();
    return playback_unavailable();
  }
  auto& grant = std::get<LibraryAudioPlaybackGrant>(authorized);
  const AudioTrack track = grant.track;
  // The descriptor moves into the player, which then holds the only copy.
  auto started = player_of(state).start(std::move(grant.file), track);
  if (!started) return playback_unavailable();

  auto slot = state.retained_audio_playback.lock();
  // A slot that cannot be taken would leave the new player without an owner, so it is stopped at
  // once.
  if (!slot) {
    (*started)->stop();
    return playback_unavailable();
  }
  **slot = std::move(*started);
  return reply("playing", std::string(track_name(track)), "Playing retained audio.", std::nullopt);
}

HandlerResult library_stop_retained_audio_command(const Injected& in, const NoArgs&) {
  ApplicationState& state = *in.state;
  auto command = state.command_lock.lock();
  if (!command) return playback_unavailable();
  stop_owned_audio_playback(state);
  return playback_idle();
}

HandlerResult library_retained_audio_playback_status_command(const Injected& in, const NoArgs&) {
  ApplicationState& state = *in.state;
  // Only the playback slot is locked here, not the command lock.
  auto slot = state.retained_audio_playback.lock();
  if (!slot) return playback_unavailable();
  auto& playback = **slot;
  if (!playback) return playback_idle();
  auto exited = playback->poll_exited();
  // Still running: the reply is playing, with an empty source sent as null.
  if (exited && !*exited) {
    const std::string source = playback->source();
    return reply("playing", source.empty() ? std::nullopt : std::optional<std::string>(source),
                 "Playing retained audio.", std::nullopt);
  }
  // An exited player, or one whose poll failed, is taken out of the slot and stopped so it is
  // reaped; a poll failure never counts as completed.
  std::unique_ptr<RetainedAudioPlayback> ended = std::move(playback);
  ended->stop();
  // Only a player that ended by itself with status 0 played the leg through;
  // one that failed (no sound server, a bad file) or was killed by someone
  // else did not.
  if (exited && ended->completed_normally()) {
    return reply("completed", std::nullopt, "The recording finished.", std::nullopt);
  }
  return playback_unavailable();
}

}  // namespace desktop
