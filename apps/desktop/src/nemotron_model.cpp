/*
 * Describes the downloadable speaker-analysis model, checks the speaker-analysis runtime shipped
 * in the resource directory against its receipt, and serves the two settings commands. The model
 * is one file plus an install receipt under `models/diarizer.d/<id>/<revision>`, and
 * `model_download::install` uses its `download_files`, `receipt_bytes`, `relative_path`,
 * `verify_directory` and `activate`. The download source is a process-wide value guarded by one
 * mutex. Atomics in `ApplicationState` record downloading, bytes fetched and failure; the download
 * thread writes them and the settings snapshot reads them. `install_nemotron_model` checks the
 * runtime and idleness, claims the downloading flag and only then starts the thread, and
 * `run_download` clears that flag when the thread finishes.
 */
#include "nemotron_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "digest.hpp"
#include "fsx.hpp"
#include "meeting_files.hpp"
#include "runtime.hpp"
#include "startup.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace ms = session_core::model_store;
namespace sj = session_core::json;
using session_core::json::Json;
using session_core::storage::IoError;

// The largest runtime manifest, in bytes, that the admission read accepts; `read_capped` refuses
// anything larger.
constexpr std::uint64_t kManifestCap = 65536;
// runtime.json names a handful of files; anything this large is not one.
constexpr std::uint64_t kRuntimeReceiptCap = 1048576;

// These helpers map local failures onto model store error kinds, so `verify_directory` reports
// them the way the download installer expects.
ms::ModelStoreError changed() { return ms::ModelStoreError::of(ms::ModelStoreError::InvalidInstalledModel); }
ms::ModelStoreError bad_receipt() { return ms::ModelStoreError::of(ms::ModelStoreError::InvalidReceipt); }
ms::ModelStoreError io(std::error_code code) { return ms::ModelStoreError::from_io(IoError::from_code(code)); }

// The mutex and the source are function-local statics, built on first use. Both accessors below
// take the lock before they touch the source.
std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}
NemotronDownloadSource& source_slot() {
  // The default source uses a host fixed when the program is built, together with default client
  // settings.
  static NemotronDownloadSource source{MURLO_DIARIZER_MODEL_HOST, {}};
  return source;
}

// A whole small file, read through a descriptor opened without following a
// final link; none when it is missing, not a regular file or over `cap`.
std::optional<std::string> read_capped(const fs::path& path, std::uint64_t cap) {
  // O_NONBLOCK keeps the open from hanging on a FIFO or device before the regular-file check
  // refuses it, and O_NOFOLLOW refuses a link at the last component.
  auto fd = session_core::fsx::open_at(AT_FDCWD, path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto status = session_core::fsx::status_fd(fd->get());
  // The size is checked before reading, so an oversized file is refused without being read.
  if (!status || !S_ISREG(status->mode) || static_cast<std::uint64_t>(status->size) > cap) return std::nullopt;
  // Reading one byte past the cap catches a file that grew after the status call. With a cap of
  // 65536, a read of 65537 bytes is refused.
  auto bytes = session_core::fsx::read_up_to(fd->get(), cap + 1);
  if (!bytes || bytes->size() > cap) return std::nullopt;
  return std::move(*bytes);
}

// Returns the kernel's machine name, or an empty string when `uname` fails.
std::string machine() {
  struct utsname name {};
  if (::uname(&name) != 0) return "";
  return name.machine;
}

// Gives false for a non-object, a missing key, a non-string value or a different string.
bool string_member_is(const Json& object, const char* key, std::string_view expected) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get<std::string>() == expected;
}

// The platform object, compared as a whole value (key order aside).
bool platform_matches(const Json& platform) {
  // Requiring exactly three members refuses a platform object that carries any extra key.
  return platform.is_object() && platform.size() == 3 && string_member_is(platform, "os", "linux") &&
         string_member_is(platform, "arch", machine()) && string_member_is(platform, "backend", "cpu");
}

const std::vector<std::string_view>& expected_argv() {
  static const std::vector<std::string_view> argv = {"diarize", "INPUT",      "--model",  "MODEL",  "--device",
                                                     "cpu",     "--preset",   "v3-offline", "--format", "json"};
  return argv;
}

bool argv_matches(const Json& argv) {
  // Both the length and each position must match, so the same arguments in another order are
  // refused.
  if (!argv.is_array() || argv.size() != expected_argv().size()) return false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (!argv[i].is_string() || argv[i].get<std::string>() != expected_argv()[i]) return false;
  }
  return true;
}

// The identity checks, in their order: the key set, schema, platform,
// source pins, command path and arguments, assets, library set.
bool receipt_identity_holds(const Json& receipt) {
  // The set of keys must be exactly these seven. Because a missing or extra key fails here, the
  // `receipt[...]` lookups below always name keys that exist.
  static const std::set<std::string> keys = {"schema", "source", "platform", "command", "dylibs", "assets", "licenses"};
  std::set<std::string> present;
  for (const auto& [key, value] : receipt.items()) present.insert(key);
  if (present != keys) return false;
  if (!receipt["schema"].is_string() || receipt["schema"].get<std::string>() != kRuntimeReceiptSchema) return false;
  if (!platform_matches(receipt["platform"])) return false;
  const Json& source = receipt["source"];
  if (!string_member_is(source, "commit", kRuntimeSourceCommit) || !string_member_is(source, "tree", kRuntimeSourceTree) ||
      !string_member_is(source, "patch_sha256", kRuntimePatchSha256)) {
    return false;
  }
  const Json& command = receipt["command"];
  if (!string_member_is(command, "path", "bin/drumlin") || !command.contains("argv") || !argv_matches(command["argv"])) {
    return false;
  }
  // The assets list must be present and empty.
  if (!receipt["assets"].is_array() || !receipt["assets"].empty()) return false;
  const Json& dylibs = receipt["dylibs"];
  // A `dylibs` value that is not an array passes here. The caller then refuses it as invalid in
  // its own step 7.
  if (dylibs.is_array()) {
    std::set<std::string> paths;
    for (const Json& entry : dylibs) {
      if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
        paths.insert(entry["path"].get<std::string>());
      }
    }
    const std::set<std::string> expected(kRuntimeLibraries.begin(), kRuntimeLibraries.end());
    // The size check catches duplicates. Three entries whose paths make up the expected two-name
    // set give a set of size 2 but an array of size 3, so they are refused.
    if (paths != expected || dylibs.size() != expected.size()) return false;
  }
  return true;
}

// Refuses an empty path, an absolute path, or any ".." component. Empty and "." pieces, as in
// "lib//x" or "./x", pass. For example, "lib/../x" fails and "lib/x.so" passes. The `<=` lets a
// trailing slash yield a final empty piece.
bool safe_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const std::string_view piece = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece == "..") return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

// A listed runtime file and its expected hex digest. All of them are collected before any file is
// opened.
struct ListedFile {
  std::string path;
  std::string sha256;
};

}  // namespace

// Returns a copy taken under the lock, so the caller never holds a reference into the shared slot.
NemotronDownloadSource nemotron_download_source() {
  std::lock_guard lock(source_mutex());
  return source_slot();
}

void set_nemotron_download_source(NemotronDownloadSource source) {
  std::lock_guard lock(source_mutex());
  source_slot() = std::move(source);
}

// The receipt is built the same way every time, with sorted keys, pretty layout and a final
// newline. This lets `verify_directory` compare the stored receipt byte for byte. `value()` throws
// if the write fails.
std::string nemotron_receipt_bytes() {
  Json file = Json::object();
  file["bytes"] = kNemotronFileBytes;
  file["name"] = kNemotronFileName;
  file["sha256"] = kNemotronFileSha256;
  Json receipt = Json::object();
  receipt["files"] = Json::array({file});
  receipt["id"] = kNemotronModelId;
  receipt["revision"] = kNemotronRevision;
  receipt["schema"] = kNemotronReceiptSchema;
  sj::WriteOptions options;
  options.pretty = true;
  options.sort_keys = true;
  options.final_newline = true;
  return sj::write(receipt, options).value();
}

// The URL is the host with the fixed download path appended, with no separator inserted between
// them.
NemotronModel::NemotronModel(std::string host) : url_(std::move(host) + std::string(kNemotronDownloadPath)) {}

std::vector<ms::DownloadFile> NemotronModel::download_files() const {
  return {ms::DownloadFile{kNemotronFileName, url_, kNemotronFileSha256, kNemotronFileBytes}};
}

std::string NemotronModel::receipt_bytes() const { return nemotron_receipt_bytes(); }

// Yields `models/diarizer.d/<model id>/<revision>` relative to the storage root.
fs::path NemotronModel::relative_path() const {
  return fs::path("models") / "diarizer.d" / std::string(kNemotronModelId) / std::string(kNemotronRevision);
}

// Uses lstat so a link at the directory itself is refused. The directory must hold exactly the
// model file and the receipt, and the receipt must equal `receipt_bytes()`. The file must be a
// regular file of the exact size. A deep check adds a full SHA-256 comparison.
ms::StoreResult<void> NemotronModel::verify_directory(const fs::path& directory, bool deep) const {
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::unexpected(changed());
  std::set<std::string> names;
  std::error_code listed;
  // Iterating with an error_code keeps listing failures out of exceptions. The loop stops at the
  // first error, which is reported as I/O.
  for (fs::directory_iterator it(directory, listed), end; !listed && it != end; it.increment(listed)) {
    names.insert(it->path().filename().string());
  }
  if (listed) return std::unexpected(io(listed));
  if (names != std::set<std::string>{std::string(kNemotronFileName), std::string(ms::kInstallReceiptName)}) {
    return std::unexpected(changed());
  }
  auto receipt = session_core::meeting::read_private_bytes(directory / ms::kInstallReceiptName, ms::kReceiptMaxBytes);
  if (!receipt || *receipt != receipt_bytes()) return std::unexpected(bad_receipt());
  const fs::path file = directory / std::string(kNemotronFileName);
  // lstat does not follow a link at the file's name, so a link there fails the regular-file check
  // that follows.
  if (::lstat(file.c_str(), &status) != 0) return std::unexpected(io(std::error_code(errno, std::generic_category())));
  if (!S_ISREG(status.st_mode)) return std::unexpected(changed());
  if (static_cast<std::uint64_t>(status.st_size) != kNemotronFileBytes) return std::unexpected(changed());
  if (deep) {
    auto digest = sha256_file(file);
    if (!digest) return std::unexpected(io(digest.error()));
    if (*digest != kNemotronFileSha256) return std::unexpected(changed());
  }
  return {};
}

// Activation has nothing to do for this model, but the installer still calls it.
ms::StoreResult<void> NemotronModel::activate(const session_core::storage::StorageRoot&) const { return {}; }

// A resolve failure is reported as an I/O error that carries only the storage error's text.
ms::StoreResult<fs::path> NemotronModel::directory(const session_core::storage::StorageRoot& root) const {
  auto resolved = root.resolve(relative_path());
  if (!resolved) {
    return std::unexpected(ms::ModelStoreError::from_io(IoError::other(session_core::storage::display(resolved.error()))));
  }
  return *resolved;
}

// Every call hashes the whole model file, since it verifies deeply. On success it returns the path
// of the model file, not of the directory.
ms::StoreResult<fs::path> NemotronModel::verify(const session_core::storage::StorageRoot& root) const {
  auto dir = directory(root);
  if (!dir) return std::unexpected(dir.error());
  if (auto verified = verify_directory(*dir, true); !verified) return std::unexpected(verified.error());
  return *dir / std::string(kNemotronFileName);
}

// Returns the path of the runtime's command only after the manifest admits it, the receipt matches
// what this build must ship, and every listed file's digest matches. Each kind of failure gives
// its own fixed text.
std::expected<fs::path, std::string> verified_speaker_analysis_runtime(const StorageContext& context) {
  const auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  // 1-3: the light admission read of the runtime manifest.
  auto manifest_bytes = read_capped(context.runtime_manifest_path, kManifestCap);
  if (!manifest_bytes) return refuse(kSpeakerAnalysisUnavailable);
  auto manifest = session_core::runtime::parse_manifest(*manifest_bytes);
  // A manifest that fails to parse, or whose admission is anything but InternalAlpha, makes
  // speaker analysis unavailable.
  if (!manifest || manifest->admission != session_core::runtime::RuntimeAdmission::InternalAlpha) {
    return refuse(kSpeakerAnalysisUnavailable);
  }
  // 4-5: the runtime receipt.
  const fs::path runtime_dir = context.resource_dir / std::string(kRuntimeDirName);
  auto receipt_bytes = read_capped(runtime_dir / "runtime.json", kRuntimeReceiptCap);
  if (!receipt_bytes) return refuse(kRuntimeUnavailableInBuild);
  auto receipt = sj::parse_strict(*receipt_bytes);
  if (!receipt || !receipt->is_object()) return refuse(kRuntimeReceiptInvalid);
  // 6: what this build must ship.
  if (!receipt_identity_holds(*receipt)) return refuse(kRuntimeReceiptChanged);
  // 7: the files, command first.
  if (!receipt->contains("command") || !(*receipt)["dylibs"].is_array() || !(*receipt)["licenses"].is_array()) {
    return refuse(kRuntimeReceiptInvalid);
  }
  std::vector<const Json*> entries = {&(*receipt)["command"]};
  for (const Json& entry : (*receipt)["dylibs"]) entries.push_back(&entry);
  for (const Json& entry : (*receipt)["licenses"]) entries.push_back(&entry);
  // 8: every entry well formed before any file is opened.
  std::vector<ListedFile> files;
  std::set<std::string> seen;
  for (const Json* entry : entries) {
    if (!entry->is_object() || !entry->contains("path") || !entry->contains("sha256") ||
        !(*entry)["path"].is_string() || !(*entry)["sha256"].is_string()) {
      return refuse(kRuntimeReceiptInvalid);
    }
    std::string path = (*entry)["path"].get<std::string>();
    // A repeated path is refused, so no file is counted twice.
    if (!safe_relative(path) || !seen.insert(path).second) return refuse(kRuntimeReceiptInvalid);
    files.push_back({std::move(path), (*entry)["sha256"].get<std::string>()});
  }
  // Each listed file is opened relative to this descriptor, so every check is anchored to the same
  // runtime directory.
  auto dir_fd = session_core::fsx::open_at(AT_FDCWD, runtime_dir.string(), O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return refuse(kRuntimeChanged);
  for (const ListedFile& file : files) {
    // No link anywhere below the runtime directory: a linked directory on
    // the way could otherwise lead out of it.
    auto fd = session_core::fsx::open_no_symlinks(dir_fd->get(), file.path, O_RDONLY | O_NONBLOCK);
    if (!fd) return refuse(kRuntimeChanged);
    auto status = session_core::fsx::status_fd(fd->get());
    // A status or digest failure returns the OS error's message rather than one of the fixed
    // texts.
    if (!status) return std::unexpected(status.error().message());
    if (!S_ISREG(status->mode)) return refuse(kRuntimeChanged);
    // The digest is read through the descriptor already checked, so the bytes hashed belong to the
    // file that passed the regular-file check.
    auto digest = session_core::digest::sha256_fd_hex(fd->get(), session_core::digest::kMeetingChunk);
    if (!digest) return std::unexpected(digest.error().message());
    if (*digest != file.sha256) return refuse(kRuntimeChanged);
  }
  return runtime_dir / "bin" / "drumlin";
}

Json NemotronModelSettingsSnapshot::to_json() const {
  Json out = Json::object();
  out["state"] = state;
  out["stored"] = stored;
  out["changeActive"] = change_active;
  out["canChange"] = can_change;
  out["downloadedBytes"] = downloaded_bytes;
  out["totalBytes"] = total_bytes;
  // Without a reason the field is JSON null, not missing.
  out["unavailableReason"] = unavailable_reason ? Json(*unavailable_reason) : Json(nullptr);
  return out;
}

namespace {

// The context is cloned so the lock is not held during the hashing that follows. A lock that
// cannot be taken, or an empty context, reports the workspace as unavailable.
std::expected<StorageContext, std::string> storage_context_clone(ApplicationState& state) {
  auto guard = state.storage_context->lock();
  if (!guard || !(**guard)) return std::unexpected(std::string(kSpeakerWorkspaceUnavailable));
  return (**guard)->clone();
}

// Idle or transcript-ready, and no setup recording.
bool audio_work_idle(ApplicationState& state) {
  auto model = lock_or_panic(state.model);
  const auto capture = model->reducer.capture;
  // Audio work counts as idle only when capture is Idle or TranscriptReady and no setup recording
  // task is running.
  const bool idle = capture == session_core::reducer::CaptureState::Idle ||
                    capture == session_core::reducer::CaptureState::TranscriptReady;
  return idle && !sitting_task_active(state);
}

void run_download(ApplicationState* state, const StorageContext& context, const NemotronDownloadSource& source) {
  const NemotronModel model(source.host);
  // The progress callback only stores the running total into an atomic, which the settings
  // snapshot reads from another thread.
  const auto root = session_core::storage::StorageRoot::from_canonical(context.storage_root);
  auto installed = model_download::install(
      root, model, [state](std::uint64_t fetched) { state->nemotron_downloaded_bytes.store(fetched); },
      source.client);
  // A transfer ended by quitting did not fail: no diagnostic, no failed state.
  if (!installed && !state->model_download_stop.stop_requested()) {
    // The diagnostic receives the installer's display text for the failure kind.
    state->diagnostic_writer()(context.diagnostics_dir, kNemotronDownloadFailedCode,
                               model_download::display(installed.error()));
    state->nemotron_download_failed.store(true);
  }
  // Cleared on every path, success or failure, so a new install can claim the flag again.
  state->nemotron_downloading.store(false);
}

}  // namespace

std::expected<NemotronModelSettingsSnapshot, std::string> nemotron_model_settings_for(ApplicationState& state) {
  auto context = storage_context_clone(state);
  if (!context) return std::unexpected(context.error());
  const auto runtime = verified_speaker_analysis_runtime(*context);
  // This deep-verifies, hashing the whole model file, on every settings snapshot.
  const bool stored = NemotronModel().verify(session_core::storage::StorageRoot::from_canonical(context->storage_root))
                          .has_value();
  const bool downloading = state.nemotron_downloading.load();
  const bool idle = runtime.has_value() && audio_work_idle(state);

  NemotronModelSettingsSnapshot out;
  // The states have a priority order. Even if the failed flag is still set, a stored model reads
  // "ready", and a running download always reads "downloading".
  out.state = downloading                          ? "downloading"
              : stored                             ? "ready"
              : state.nemotron_download_failed.load() ? "download-failed"
                                                   : "download-required";
  out.stored = stored;
  out.change_active = downloading;
  out.can_change = runtime.has_value() && idle && !downloading && !state.speaker_analysis_running.load();
  if (!runtime) out.unavailable_reason = runtime.error();
  out.downloaded_bytes = state.nemotron_downloaded_bytes.load();
  out.total_bytes = kNemotronFileBytes;
  return out;
}

std::expected<NemotronModelSettingsSnapshot, std::string> install_nemotron_model(AppHandle& app) {
  ApplicationState& state = *app.state();
  // The command lock is held for the whole call, including the final snapshot, so install requests
  // and other commands are handled one at a time.
  auto command = lock_or_panic(state.command_lock);
  auto context = storage_context_clone(state);
  if (!context) return std::unexpected(context.error());
  if (auto runtime = verified_speaker_analysis_runtime(*context); !runtime) return std::unexpected(runtime.error());
  if (!audio_work_idle(state)) return std::unexpected(std::string(kNemotronInstallWhileAudioWork));
  bool expected = false;
  // Only the caller that switches the flag from false to true starts a download; any other caller
  // is told one is already running.
  if (!state.nemotron_downloading.compare_exchange_strong(expected, true)) {
    return std::unexpected(std::string(kNemotronAlreadyDownloading));
  }
  // The counters are reset before the thread starts, so the first snapshot shows 0 bytes and no
  // failure.
  state.nemotron_downloaded_bytes.store(0);
  state.nemotron_download_failed.store(false);
  // The trust anchors are the speech models' (the system's unless start-up
  // names its own), unless the source names some.
  NemotronDownloadSource source = nemotron_download_source();
  // A CA file named by the source takes precedence over the start-up environment's.
  if (!source.client.ca_file && state.startup_environment) {
    source.client.ca_file = state.startup_environment->model_download_ca_file;
  }
  source.client.stop = &state.model_download_stop;
  auto started = start_app_thread(state, kNemotronDownloadThread,
                                  [state = &state, context = *context, source = std::move(source)] {
                                    run_download(state, context, source);
                                  });
  // If the thread cannot start, the claimed flag is released and the failure is recorded, so the
  // settings show "download-failed".
  if (!started) {
    state.nemotron_downloading.store(false);
    state.nemotron_download_failed.store(true);
    return std::unexpected(std::string(kNemotronDownloadCouldNotStart));
  }
  return nemotron_model_settings_for(state);
}

// Returns the snapshot as JSON, or a refusal carrying its error text.
HandlerResult nemotron_model_settings_command(const Injected& in, const NoArgs&) {
  auto settings = nemotron_model_settings_for(*in.state);
  if (!settings) return refuse(settings.error());
  return settings->to_json();
}

HandlerResult install_nemotron_model_command(const Injected& in, const NoArgs&) {
  auto settings = install_nemotron_model(*in.app);
  if (!settings) return refuse(settings.error());
  return settings->to_json();
}

}  // namespace desktop
