// The packaged runtime manifest `app-runtime.json` and the verification of
// every file it names.
//
// The manifest lies directly in the resource directory and names the worker's
// interpreter, the worker, the helper programs, the encoder file, the model
// catalog and the worker's model files, each by a plain relative path and the
// SHA-256 of its bytes. Nothing is trusted before it has been hashed again:
// every call reads the manifest and the named files afresh, and the module
// keeps no state. A verification holds for the moment it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol.hpp"
#include "storage.hpp"

namespace session_core::runtime {

enum class RuntimeSchema : std::uint8_t { V1, V2, V3 };  // "app-runtime/1" .. "app-runtime/3"
enum class RuntimeAdmission : std::uint8_t { BoundaryTest, InternalAlpha, Product };

std::string_view schema_text(RuntimeSchema schema);
std::string_view admission_text(RuntimeAdmission admission);
std::optional<RuntimeSchema> parse_schema(std::string_view text);
std::optional<RuntimeAdmission> parse_admission(std::string_view text);

// One named file: a path relative to the manifest directory and its digest
// (64 hexadecimal digits of either case), both as written in the manifest.
struct RuntimeResource {
  std::string path;
  std::string sha256;
  friend bool operator==(const RuntimeResource&, const RuntimeResource&) = default;
};

// One model file of the worker, with the identifier it is reported under.
struct ModelResource {
  std::string id;
  std::string path;
  std::string sha256;
  friend bool operator==(const ModelResource&, const ModelResource&) = default;
};

struct RuntimeError {
  enum Kind : std::uint8_t {
    InvalidManifest,
    UnsafeResourcePath,
    ResourceChanged,
    InvalidModelIdentifiers,
    Io,
  };
  Kind kind = InvalidManifest;
  std::optional<storage::IoError> io;  // set exactly when kind == Io

  static RuntimeError of(Kind kind) { return RuntimeError{kind, std::nullopt}; }
  static RuntimeError from_io(storage::IoError error) { return RuntimeError{Io, std::move(error)}; }
  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;
};
// "runtime manifest is missing or malformed", ...; for Io the I/O error's text.
std::string display(const RuntimeError& error);

template <typename T>
using RuntimeResult = std::expected<T, RuntimeError>;

// Who serves the first-run permission steps: the capture helper (run with
// "--permission-preflight" and the mode) or the permission probe (the mode alone).
struct PermissionRequester {
  enum Kind : std::uint8_t { Tap, Pryline };
  Kind kind = Tap;
  std::filesystem::path path;  // manifest directory joined with the entry's path
  friend bool operator==(const PermissionRequester&, const PermissionRequester&) = default;
};

// An (identifier, digest) pair a worker must report as an available model.
using ExpectedModel = std::pair<std::string, std::string>;

// The content of `app-runtime.json`. An immutable value once loaded.
struct RuntimeManifest {
  RuntimeSchema schema = RuntimeSchema::V3;
  RuntimeAdmission admission = RuntimeAdmission::InternalAlpha;
  RuntimeResource runtime;
  RuntimeResource worker;
  RuntimeResource tap;
  RuntimeResource encoder;
  RuntimeResource pryline;
  std::optional<RuntimeResource> model_catalog;
  std::optional<RuntimeResource> voxlet;
  std::vector<ModelResource> models;

  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;

  // Reads the manifest under the reading rules without verifying any file
  // (what the speaker-analysis gate needs to learn the admission).
  static RuntimeResult<RuntimeManifest> read_unverified(const std::filesystem::path& manifest_path);

  // Reads the manifest and verifies it and every file it names.
  static RuntimeResult<RuntimeManifest> load_and_verify(const std::filesystem::path& manifest_path);

  // Reads the manifest anew and verifies only its "voxlet" entry. No path for
  // an "app-runtime/1" or "app-runtime/2" manifest without that entry.
  static RuntimeResult<std::optional<std::filesystem::path>> verified_voxlet_helper(
      const std::filesystem::path& manifest_path);

  // Reads the manifest anew and verifies only the entry that serves the
  // first-run permission steps ("tap" under "internal-alpha", else "pryline").
  static RuntimeResult<PermissionRequester> verified_permission_requester(
      const std::filesystem::path& manifest_path);

  // The manifest path's parent (as given, not made canonical) joined with the
  // catalog entry's path; none without a catalog entry or a parent. Reads nothing.
  static std::optional<std::filesystem::path> model_catalog_path(
      const RuntimeManifest& manifest, const std::filesystem::path& manifest_path);

  // matches_ready_with_external_models with no external models.
  static bool matches_ready(const RuntimeManifest& manifest, const protocol::WorkerReady& ready);

  // True when the ready event reports this manifest's admission, interpreter,
  // worker build and available capture helper, and exactly the manifest's
  // models plus `external_models`, each reported available with a matching
  // digest. Every expected model needs a ready entry of its own. Reads nothing.
  static bool matches_ready_with_external_models(const RuntimeManifest& manifest,
                                                 const protocol::WorkerReady& ready,
                                                 const std::vector<ExpectedModel>& external_models);
};

// Parses manifest bytes under the reading rules without verifying any file
// (the speaker-analysis gate reads only the admission this way).
RuntimeResult<RuntimeManifest> parse_manifest(std::string_view bytes);

// The rules of one entry: a plain relative path, a 64-digit digest, an
// existing regular file (not itself a link) inside the manifest directory
// whose bytes hash to the digest. `manifest_directory` must be canonical.
RuntimeResult<void> verify_path_and_digest(const std::filesystem::path& manifest_directory,
                                           std::string_view relative_path, std::string_view sha256);

// SHA-256 of the whole file (links followed), read in 1 MiB blocks, as 64
// lower-case hexadecimal digits.
storage::IoResult<std::string> sha256_file(const std::filesystem::path& path);

// Two digests match when they have the same length and are equal with ASCII
// A-Z folded to lower case.
bool digests_match(std::string_view a, std::string_view b);

}  // namespace session_core::runtime
