// Running the note bridge: one confined child per projection, driven through
// three lines (ready, command, result) with a deadline on every wait.
//
// The child is the pinned interpreter of the project runtime, started with an
// empty environment, in its own process group, with only its three pipes and
// the pinned manifest, bridge and validator (descriptors 100, 101, 102), and
// with socket(2) and socketpair(2) answering EACCES (a seccomp filter built
// here before the fork). Before the spawn and at every later stage the pinned
// files are checked again, and the running child is checked to be the pinned
// interpreter. Every failure after the spawn ends the child's whole group.
//
// What the interpreter admission proves on Linux: that this program runs from
// its install directory as a file no one else may write; that the interpreter
// about to start is the pinned copy in the resource directory (device, inode,
// owner, mode, size, SHA-256); and, through /proc/<pid>/exe of the started
// child, that the process is that same file and was not replaced while the
// checks ran. It proves nothing about who built or signed these files: Linux
// has no code signatures, team identifiers or entitlements to check, and the
// interpreter's standard library comes from the system and is not pinned.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "note_projection.hpp"
#include "note_runtime.hpp"

namespace session_core::note_projector_process {

// Receives "unavailable at <stage>" and "ready frame rejected: <bytes>";
// the caller adds its own prefix and decides whether tracing is on.
using TraceSink = std::function<void(std::string_view line)>;

// --- Start times -------------------------------------------------------------

// Field 22 of /proc/<pid>/stat (clock ticks after boot), also given as seconds
// and microseconds.
struct ProcessStartTime {
  std::uint64_t seconds = 0;
  std::uint64_t microseconds = 0;
  std::uint64_t tick = 0;
  friend bool operator==(const ProcessStartTime&, const ProcessStartTime&) = default;
};

class ProcessStartTimeInspector {
 public:
  virtual ~ProcessStartTimeInspector() = default;
  // Nothing when no such process exists; an error text for a bad id or record.
  virtual std::expected<std::optional<ProcessStartTime>, std::string> start_time(std::int64_t pid) const = 0;
};

class SystemProcessStartTimeInspector final : public ProcessStartTimeInspector {
 public:
  std::expected<std::optional<ProcessStartTime>, std::string> start_time(std::int64_t pid) const override;
};

// Retries every 10 ms for up to 1 s until a complete record is seen.
Result<ProcessStartTime> observed_start_time(const ProcessStartTimeInspector& inspector, pid_t pid);

// --- Interpreter admission -----------------------------------------------------

class RetainedLiveCode {
 public:
  virtual ~RetainedLiveCode() = default;
  virtual Result<void> require_same_executable(const PinnedResource& runtime) const = 0;
};

class PreparedCodeAdmission {
 public:
  virtual ~PreparedCodeAdmission() = default;
  virtual Result<std::unique_ptr<RetainedLiveCode>> bind_live(pid_t pid, const PinnedResource& runtime) const = 0;
};

class CodeAdmissionVerifier {
 public:
  virtual ~CodeAdmissionVerifier() = default;
  virtual Result<std::unique_ptr<PreparedCodeAdmission>> prepare(const VerifiedRuntime& runtime) const = 0;
};

// The Linux admission by digest pinning (see the header comment). The
// install directory is where the main program must run from; the resource
// directory is where the interpreter, manifest, bridge and validator lie.
class PinnedExecutableVerifier final : public CodeAdmissionVerifier {
 public:
  PinnedExecutableVerifier(std::filesystem::path install_dir, std::filesystem::path resource_dir)
      : install_dir_(std::move(install_dir)), resource_dir_(std::move(resource_dir)) {}
  Result<std::unique_ptr<PreparedCodeAdmission>> prepare(const VerifiedRuntime& runtime) const override;

  static constexpr std::string_view kInterpreter = "runtime/python3";

 private:
  std::filesystem::path install_dir_;
  std::filesystem::path resource_dir_;
};

// The file at `path` (reached through no link) is the pinned runtime: same
// device, inode, mode, owner, size and digest.
Result<void> verify_live_executable_file(const std::filesystem::path& path, const PinnedResource& runtime);

class BoundLiveCode {
 public:
  BoundLiveCode(std::unique_ptr<RetainedLiveCode> live, ProcessStartTime start) : live_(std::move(live)), start_(start) {}
  Result<void> require_same_process(const ProcessStartTimeInspector& inspector, pid_t pid,
                                    const PinnedResource& runtime) const;

 private:
  std::unique_ptr<RetainedLiveCode> live_;
  ProcessStartTime start_;
};

Result<BoundLiveCode> bind_live_code(const PreparedCodeAdmission& prepared, const ProcessStartTimeInspector& inspector,
                                     pid_t pid, const PinnedResource& runtime);

// --- The child ---------------------------------------------------------------

// The Python text handed to the interpreter with "-c": it re-checks the
// inherited manifest, bridge and validator from inside the child before any
// bridge code runs, then calls the bridge's main_from_fds.
std::string_view bootstrap_loader_text();

struct DriveLimits {
  std::chrono::milliseconds ready{10'000};
  std::chrono::milliseconds result{30'000};
};

// The raw result line (line feed included), or why there is none.
Result<std::string> drive_bridge_child(const VerifiedRuntime& runtime, const std::filesystem::path& storage_root,
                                       const CodeAdmissionVerifier& verifier, std::string_view role,
                                       std::string_view command_line, DriveLimits limits,
                                       const note_projection::ProjectionCancellation& cancellation,
                                       const TraceSink& trace);

// "note-bridge-command/1", compact, with its line feed.
std::string bridge_command_line(const note_projection::ProjectRequest& request);

// The admitted projector. It holds no descriptor between projections: each
// one verifies the project manifest anew.
class ProcessNoteProjector final : public note_projection::NoteProjector {
 public:
  ProcessNoteProjector(std::filesystem::path storage_root, std::filesystem::path project_manifest,
                       std::shared_ptr<const CodeAdmissionVerifier> verifier, TraceSink trace,
                       DriveLimits limits = {})
      : storage_root_(std::move(storage_root)),
        project_manifest_(std::move(project_manifest)),
        verifier_(std::move(verifier)),
        trace_(std::move(trace)),
        limits_(limits) {}

  bool admitted() const override { return true; }
  // The bridge's line, parsed against the request and the turn texts.
  std::expected<std::vector<note_projection::ProjectedClaim>, note_projection::NoteProjectionError> project(
      const note_projection::ProjectRequest& request, std::span<const std::string> turn_texts) const override;
  Result<std::string> project_with_cancellation(const note_projection::ProjectRequest& request,
                                                const note_projection::ProjectionCancellation& cancellation) const;

 private:
  std::filesystem::path storage_root_;
  std::filesystem::path project_manifest_;
  std::shared_ptr<const CodeAdmissionVerifier> verifier_;
  TraceSink trace_;
  DriveLimits limits_;
};

}  // namespace session_core::note_projector_process
