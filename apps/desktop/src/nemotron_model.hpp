// The optional speaker-analysis model and its runtime.
//
//  - The model is one pinned parameter file, downloaded by the model
//    installer into models/diarizer.d/<id>/<revision>/ beside a fixed
//    install receipt; that directory, deeply verified, is the installed
//    state (nothing is activated).
//  - The runtime is `drumlin`, packaged in <resources>/nemotron-diarization/
//    and described there by runtime.json; every file it names is hashed
//    before the runtime is used.
//  - The Settings commands report and start the download; the download
//    thread talks to them only through the application state's atomics.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_handlers.hpp"
#include "json.hpp"
#include "model_download.hpp"
#include "model_store.hpp"
#include "storage.hpp"

namespace desktop {

class ApplicationState;
class AppHandle;
struct StorageContext;

inline constexpr std::string_view kNemotronModelId = "nemotron-3-diarization-q8";
inline constexpr std::string_view kNemotronRevision = "f667ed73aee57d40cc39428eb768b4fd87a0a29e";
inline constexpr std::string_view kNemotronFileName = "Nemotron-3-Diarization.q8_0.gguf";
inline constexpr std::string_view kNemotronDownloadPath =
    "/nvidia/Nemotron-3-Diarization/resolve/f667ed73aee57d40cc39428eb768b4fd87a0a29e/"
    "Nemotron-3-Diarization.q8_0.gguf";
inline constexpr std::string_view kNemotronReceiptSchema = "murlo-diarizer-model-install/1";
// The parameter file this build's drumlin reads: its size and digest.
inline constexpr std::uint64_t kNemotronFileBytes = MURLO_DIARIZER_MODEL_BYTES;
inline constexpr std::string_view kNemotronFileSha256 = MURLO_DIARIZER_MODEL_SHA256;

inline constexpr std::string_view kRuntimeDirName = "nemotron-diarization";
inline constexpr std::string_view kRuntimeReceiptSchema = "nemotron-diarization-runtime/2";
// Where this build of drumlin comes from: the last commit that changed its
// sources, the tree of those sources, and the digest of the (empty) patch
// applied to them.
inline constexpr std::string_view kRuntimeSourceCommit = MURLO_DIARIZER_SOURCE_COMMIT;
inline constexpr std::string_view kRuntimeSourceTree = MURLO_DIARIZER_SOURCE_TREE;
inline constexpr std::string_view kRuntimePatchSha256 = MURLO_DIARIZER_PATCH_SHA256;
// The shared libraries shipped beside drumlin (it links only system libraries).
inline const std::vector<std::string_view> kRuntimeLibraries = {};

inline constexpr std::string_view kSpeakerWorkspaceUnavailable = "The private workspace is unavailable.";
inline constexpr std::string_view kSpeakerAnalysisUnavailable = "Speaker analysis is unavailable in this build.";
inline constexpr std::string_view kRuntimeUnavailableInBuild =
    "The optional speaker-analysis runtime is unavailable in this build.";
inline constexpr std::string_view kRuntimeReceiptInvalid = "The optional speaker-analysis runtime receipt is invalid.";
inline constexpr std::string_view kRuntimeReceiptChanged =
    "The optional speaker-analysis runtime receipt is unavailable or changed.";
inline constexpr std::string_view kRuntimeChanged = "The optional speaker-analysis runtime is unavailable or changed.";
inline constexpr std::string_view kNemotronInstallWhileAudioWork =
    "Speaker analysis cannot be installed while audio work is active.";
inline constexpr std::string_view kNemotronAlreadyDownloading = "The speaker-analysis model is already downloading.";
inline constexpr std::string_view kNemotronDownloadCouldNotStart = "The speaker-analysis model download could not start.";
inline constexpr std::string_view kNemotronDownloadFailedCode = "nemotron_model_download_failed";
inline constexpr std::string_view kNemotronDownloadThread = "nemotron-model-download";

// Where the model is downloaded from. The host is a build setting
// (MURLO_DIARIZER_MODEL_HOST, e.g. "https://models.example"), unset by
// default: nothing is downloaded then, and an install ends as failed.
struct NemotronDownloadSource {
  std::string host;
  model_download::ClientSettings client;
};
NemotronDownloadSource nemotron_download_source();
// Replaces the source for the rest of the process (tests point it at a
// loopback server with its own authority).
void set_nemotron_download_source(NemotronDownloadSource source);

// The speaker-analysis model as the installer sees it.
class NemotronModel {
 public:
  explicit NemotronModel(std::string host = nemotron_download_source().host);

  std::vector<session_core::model_store::DownloadFile> download_files() const;
  std::string receipt_bytes() const;
  std::filesystem::path relative_path() const;
  session_core::model_store::StoreResult<void> verify_directory(const std::filesystem::path& directory,
                                                                bool deep) const;
  // Nothing: the verified directory is itself the installed state.
  session_core::model_store::StoreResult<void> activate(const session_core::storage::StorageRoot& root) const;

  // The model directory under `root`.
  session_core::model_store::StoreResult<std::filesystem::path> directory(
      const session_core::storage::StorageRoot& root) const;
  // The deeply verified model file's path.
  session_core::model_store::StoreResult<std::filesystem::path> verify(
      const session_core::storage::StorageRoot& root) const;

 private:
  std::string url_;
};
static_assert(session_core::model_store::DownloadableModel<NemotronModel>);

// The exact bytes of the install receipt (sorted keys, pretty, one final "\n").
std::string nemotron_receipt_bytes();

// <resources>/nemotron-diarization/bin/drumlin once the runtime receipt and
// every file it names check out; otherwise the refusal sentence.
std::expected<std::filesystem::path, std::string> verified_speaker_analysis_runtime(const StorageContext& context);

struct NemotronModelSettingsSnapshot {
  std::string state;  // "downloading", "ready", "download-failed" or "download-required"
  bool stored = false;
  bool change_active = false;
  bool can_change = false;
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> unavailable_reason;

  session_core::json::Json to_json() const;
};

std::expected<NemotronModelSettingsSnapshot, std::string> nemotron_model_settings_for(ApplicationState& state);

// The install command: refusals as sentences, else the settings (normally
// "downloading") with the download thread started.
std::expected<NemotronModelSettingsSnapshot, std::string> install_nemotron_model(AppHandle& app);

HandlerResult nemotron_model_settings_command(const Injected& in, const NoArgs&);
HandlerResult install_nemotron_model_command(const Injected& in, const NoArgs&);

}  // namespace desktop
