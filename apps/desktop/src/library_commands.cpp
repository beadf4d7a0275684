#include "library_commands.hpp"

#include <sys/stat.h>

#include "app_state.hpp"
#include "library_reader.hpp"
#include "note_projection.hpp"
#include "onboarding.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace lr = session_core::library_read;
using library_reader::LibraryReader;
using library_reader::LibrarySnapshot;

namespace {

// A regular file, or a symbolic link to one: only existence matters.
bool marker_present(const std::optional<fs::path>& root, std::string_view name) {
  if (!root) return false;
  struct stat st {};
  return ::stat((*root / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json snapshot_reply(ApplicationState& state, const LibrarySnapshot& snapshot) {
  Json out = snapshot.to_json();
  out["searchProbeEnabled"] = marker_present(preview_storage_clone(state), kSearchProbeMarker);
  const auto root = preview_storage_clone(state);
  out["firstRunSheetSeen"] = !root || marker_present(root, onboarding::kFirstRunMarker);
  return out;
}

struct Refusal {
  std::string_view reason;
};

// The snapshot itself; a Refusal names why the library could not be reached.
std::expected<LibrarySnapshot, Refusal> take_snapshot(ApplicationState& state, const LibrarySnapshotArgs& args,
                                                      bool rebuild) {
  fs::path root;
  {
    auto context = state.storage_context->lock();
    if (!context) return std::unexpected(Refusal{"storage-lock-poisoned"});
    if (!context->operator*().has_value()) return std::unexpected(Refusal{"storage-not-ready"});
    root = (**context)->storage_root;
  }
  std::shared_ptr<session_core::meeting_coordination::MeetingStorageCoordination> coordination;
  {
    auto writer = state.storage_coordination->lock();
    if (!writer) return std::unexpected(Refusal{"writer-lock-poisoned"});
    if (!**writer) return std::unexpected(Refusal{"writer-lock-missing"});
    coordination = (**writer)->coordination();
  }
  // Held until the snapshot is taken: no meeting changes between scan and reply.
  auto sequence = coordination->lock_sequence();
  if (!sequence) return std::unexpected(Refusal{"sequence-lock-poisoned"});
  auto active = sequence->active_meeting_ids();
  if (!active) return std::unexpected(Refusal{"active-meetings-lock-poisoned"});
  const library_reader::LibraryFilterArgs filter = args.filter.value_or(library_reader::LibraryFilterArgs{});

  {
    using ReaderGuard = RoleMutex<std::shared_ptr<LibraryReader>>::Guard;
    auto cached = [&]() -> std::expected<ReaderGuard, Refusal> {
      auto guard = state.library_reader.lock();
      if (guard) return std::move(*guard);
      if (!rebuild) return std::unexpected(Refusal{"cache-lock-poisoned"});
      // Whatever the failed holder left is thrown away below, never used.
      return state.library_reader.lock_clearing_poison();
    }();
    if (!cached) return std::unexpected(cached.error());
    auto& slot = **cached;
    if (!rebuild && slot) {
      LibrarySnapshot snapshot = slot->snapshot_filtered(*active, filter);
      if (snapshot.state != "stale") return snapshot;
    }
    slot.reset();
  }

  auto built = LibraryReader::rebuild_with_projector(root, *active, admitted_note_projector(state));
  if (!built) return std::unexpected(Refusal{lr::diagnostic_code(built.error())});
  auto reader = std::make_shared<LibraryReader>(std::move(*built));
  LibrarySnapshot snapshot = reader->snapshot_filtered(*active, filter);
  auto slot = state.library_reader.lock();
  if (!slot) return std::unexpected(Refusal{"cache-reinstall-lock-poisoned"});
  **slot = std::move(reader);
  return snapshot;
}

}  // namespace

void record_library_unavailable(ApplicationState& state, std::string_view reason, bool explicit_refresh) {
  fs::path dir;
  {
    auto context = state.storage_context->lock();
    if (!context || !context->operator*().has_value()) return;
    dir = (**context)->diagnostics_dir;
  }
  if (dir.empty() || !state.diagnostic_writer()) return;
  const std::string detail = std::string(reason) + (explicit_refresh ? " explicit-refresh" : " ordinary-refresh");
  state.diagnostic_writer()(dir, "library_unavailable", detail);
}

std::shared_ptr<const session_core::note_projection::NoteProjector> admitted_note_projector(ApplicationState& state) {
  if (auto cached = state.note_projector.lock(); cached && **cached) return **cached;
  // The process note projector is admitted by its own module once it exists;
  // until then every rebuild falls back and tries again next time.
  return std::make_shared<session_core::note_projection::UnavailableProjector>();
}

void drop_library_reader(ApplicationState& state) {
  if (auto slot = state.library_reader.lock()) (*slot)->reset();
}

HandlerResult library_snapshot_command(const Injected& in, const LibrarySnapshotArgs& args) {
  ApplicationState& state = *in.state;
  const bool rebuild = args.rebuild.value_or(false);
  auto taken = take_snapshot(state, args, rebuild);
  LibrarySnapshot snapshot;
  if (taken) {
    snapshot = std::move(*taken);
    if (snapshot.state == "stale") record_library_unavailable(state, "rebuilt-snapshot-stale", rebuild);
    if (snapshot.state == "unavailable") record_library_unavailable(state, "reader-refused", rebuild);
  } else {
    record_library_unavailable(state, taken.error().reason, rebuild);
    snapshot = library_reader::unavailable_snapshot();
  }
  return snapshot_reply(state, snapshot);
}

void wire_library_commands(CommandHandlers& h) { h.library_snapshot = library_snapshot_command; }

}  // namespace desktop
