/*
 * Turns the capability and result records into JSON and stores one at a caller's path. Both
 * to_json overloads map each struct field to its own key, write optional fields only when they
 * hold a value, and nest a result's runs, with their segments and utterances, through the local
 * helpers. encode turns a record into compact text with sorted keys. write_record stores that text
 * through a sibling temporary file that is created exclusively, given mode 0600, written, synced
 * and renamed over the target, after which the directory is synced. Every failure comes back as a
 * Platform HelperError carrying the system's message.
 */
#include "records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "fsx.hpp"
#include "storage.hpp"

namespace voxlet {

namespace {

using session_core::json::Json;

// Each segment becomes an object with end, start and text keys; encode sorts keys, so the order
// set here never shows in the output.
Json segments_json(const std::vector<Segment>& segments) {
  Json list = Json::array();
  for (const Segment& s : segments) {
    Json item = Json::object();
    item["end"] = s.end;
    item["start"] = s.start;
    item["text"] = s.text;
    list.push_back(std::move(item));
  }
  return list;
}

Json run_json(const Run& run) {
  Json item = Json::object();
  item["process_peak_rss_bytes"] = run.process_peak_rss_bytes;
  item["process_seconds"] = run.process_seconds;
  item["repeat"] = run.repeat;
  item["segments"] = segments_json(run.segments);
  item["text"] = run.text;
  item["timing_granularity"] = run.timing_granularity;
  item["timing_issue_count"] = run.timing_issue_count;
  item["total_seconds"] = run.total_seconds;
  item["utterances"] = segments_json(run.utterances);
  return item;
}

// Prefixes the system message with the failed step, giving for example "cannot write the record: "
// followed by the error code's text.
std::unexpected<HelperError> platform(std::string what, std::error_code code) {
  return std::unexpected(HelperError{HelperError::Kind::Platform, what + ": " + code.message()});
}

}  // namespace

// Unavailable, and any value outside the enum, falls past the switch to "unavailable".
std::string_view wire_name(CapabilityState state) {
  switch (state) {
    case CapabilityState::Ready:
      return "ready";
    case CapabilityState::AssetsRequired:
      return "assets-required";
    case CapabilityState::Unavailable:
      break;
  }
  return "unavailable";
}

Json to_json(const Capability& capability) {
  Json record = Json::object();
  record["asset_identity"] = capability.asset_identity;
  record["locale"] = capability.locale;
  record["os_version"] = capability.os_version;
  // Written only when set, so a Ready capability, whose reason is absent, has no reason key at
  // all.
  if (capability.reason) record["reason"] = *capability.reason;
  record["schema"] = "voxlet-capability/1";
  record["state"] = std::string(wire_name(capability.state));
  return record;
}

Json to_json(const Result& result) {
  Json record = Json::object();
  record["engine"] = result.engine;
  // Both keys are omitted when their optionals are empty, as they are in failure_result.
  if (result.engine_version) record["engine_version"] = *result.engine_version;
  if (result.error) record["error"] = *result.error;
  record["locale"] = result.locale;
  record["memory_scope"] = result.memory_scope;
  record["model_identity"] = result.model_identity;
  Json runs = Json::array();
  for (const Run& run : result.runs) runs.push_back(run_json(run));
  record["runs"] = std::move(runs);
  record["schema"] = "speech-engine-result/1";
  record["setup_seconds"] = result.setup_seconds;
  record["status"] = result.status;
  return record;
}

Capability failure_capability(const std::string& requested_locale, std::string reason,
                              std::string os_version) {
  Capability capability;
  capability.state = CapabilityState::Unavailable;
  capability.reason = std::move(reason);
  capability.locale = requested_locale;
  capability.os_version = std::move(os_version);
  return capability;
}

// Sets no engine_version, so engine, memory_scope and setup_seconds keep their defaults and runs
// stays an empty array.
Result failure_result(const std::string& requested_locale) {
  Result result;
  result.model_identity = "not available";
  result.locale = requested_locale;
  result.status = "error";
  result.error = "Apple speech transcription failed";
  return result;
}

std::expected<std::string, HelperError> encode(const Json& record) {
  session_core::json::WriteOptions options;
  options.pretty = false;
  options.sort_keys = true;
  auto bytes = session_core::json::write(record, options);
  // A writer failure becomes a Platform error carrying the writer's own message.
  if (!bytes) return std::unexpected(HelperError{HelperError::Kind::Platform, bytes.error().message});
  return std::move(*bytes);
}

// The output lies in the caller's directory, not in private storage, so the
// storage layer's durable_replace (which makes its parent 0700) does not fit:
// the same steps are taken here without touching the directory's mode.
std::expected<void, HelperError> write_record(const std::string& path, const Json& record) {
  auto bytes = encode(record);
  if (!bytes) return std::unexpected(bytes.error());
  const std::filesystem::path target(path);
  const std::filesystem::path parent = target.parent_path();
  // The temporary lies in the target's own directory, so the rename below replaces the target
  // within one filesystem.
  const std::filesystem::path temp = parent / session_core::storage::durable_temp_name(target);

  // O_EXCL fails if the temporary name already exists, and O_NOFOLLOW refuses a symbolic link at
  // that name.
  auto fd = session_core::fsx::open_at(AT_FDCWD, temp.native(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                       0600);
  if (!fd) return platform("cannot create the record", fd.error());
  // Closes the descriptor and removes the temporary before reporting, so a failed step leaves no
  // partial file behind.
  auto fail = [&](std::string what, std::error_code code) {
    fd->reset();
    ::unlink(temp.c_str());
    return platform(std::move(what), code);
  };
  // The umask can only narrow 0600; fchmod makes it exact before any byte is
  // written or the name becomes visible.
  if (::fchmod(fd->get(), 0600) != 0) return fail("cannot set the record's mode", session_core::fsx::last_error());
  if (auto r = session_core::fsx::write_all(fd->get(), *bytes); !r) return fail("cannot write the record", r.error());
  if (auto r = session_core::fsx::full_sync(fd->get()); !r) return fail("cannot flush the record", r.error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("cannot store the record", session_core::fsx::last_error());
  // The name is already in place here; a directory sync failure is still reported, although the
  // record itself stands.
  fd->reset();
  if (auto r = session_core::fsx::sync_directory_path(parent.native()); !r) {
    return platform("cannot flush the record's directory", r.error());
  }
  return {};
}

}  // namespace voxlet
