/*
 * Runs the speech helper as a child process and turns whatever happens into a Capability. probe
 * and install_assets each pick a fresh output file under the storage root, build the helper's
 * command line and hand it to run_bounded, which detaches the standard streams and polls until the
 * child exits or its bound runs out. Only a clean exit leads to parse, which checks the file
 * through its open descriptor, decodes the strict JSON record and matches it against the requested
 * locale. The output file is removed after every run.
 */
#include "voxlet.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "fsx.hpp"
#include "json.hpp"
#include "uuid.hpp"

namespace desktop::voxlet {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each wait in run_bounded sleeps this long, so an exit or an overrun is noticed up to about 50 ms
// late.
constexpr std::chrono::milliseconds kPollInterval{50};

// Kills and reaps a child we give up on; its errors change nothing.
void kill_and_reap(spawn::Child& child) {
  (void)::kill(child.pid(), SIGKILL);
  (void)child.wait();
}

// A new v4 UUID per call gives each run its own file name, even for the same locale.
fs::path output_path(const fs::path& storage_root, std::string_view prefix) {
  return storage_root / (std::string(prefix) + session_core::uuid::new_v4() + ".json");
}

// Errors are dropped: the file is often absent, for example when the helper failed before writing
// it.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

spawn::Command helper_command(const fs::path& helper, std::string_view mode, std::string_view locale,
                              const fs::path& output) {
  spawn::Command command;
  command.program = helper.string();
  command.args = {std::string(mode), "--locale", std::string(locale), "--out", output.string()};
  return command;
}

// parse maps every error text returned here to the same invalid-record reason.
std::expected<CapabilityDocument, std::string> decode(std::string_view bytes) {
  namespace json = session_core::json;
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return std::unexpected(parsed.error().message);
  const json::Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected("not an object");
  if (auto keys = json::require_keys(doc, {"schema", "state", "locale", "os_version", "asset_identity"}, {"reason"});
      !keys) {
    return std::unexpected(keys.error().message);
  }
  CapabilityDocument out;
  // Each key is paired with a pointer to its member, so one loop reads all five strings; the first
  // key that is not a string ends decoding.
  for (auto [key, field] : {std::pair{"schema", &out.schema}, std::pair{"state", &out.state},
                            std::pair{"locale", &out.locale}, std::pair{"os_version", &out.os_version},
                            std::pair{"asset_identity", &out.asset_identity}}) {
    auto text = json::get_string(doc, key);
    if (!text) return std::unexpected(text.error().message);
    *field = std::move(*text);
  }
  auto reason = json::get_optional_string(doc, "reason");
  if (!reason) return std::unexpected(reason.error().message);
  out.reason = std::move(*reason);
  return out;
}

// State and reason must agree: "ready" only without a reason, "assets-required" and "unavailable"
// only with one. Any other pair, such as "ready" with a reason or "installing" at all, gives
// nullopt and an unsupported record.
std::optional<CapabilityState> recorded_state(const CapabilityDocument& doc) {
  if (doc.state == "ready") return doc.reason ? std::nullopt : std::optional(CapabilityState::Ready);
  if (!doc.reason) return std::nullopt;
  if (doc.state == "assets-required") return CapabilityState::AssetsRequired;
  if (doc.state == "unavailable") return CapabilityState::Unavailable;
  return std::nullopt;
}

}  // namespace

std::string_view state_text(CapabilityState state) {
  switch (state) {
    case CapabilityState::Ready:
      return "ready";
    case CapabilityState::AssetsRequired:
      return "assets-required";
    case CapabilityState::Unavailable:
      return "unavailable";
    case CapabilityState::Installing:
      return "installing";
    case CapabilityState::Failed:
      return "failed";
  }
  return "unavailable";
}

Capability unavailable(std::string_view locale, std::string_view reason) {
  Capability c;
  c.locale = std::string(locale);
  c.reason = std::string(reason);
  c.state = CapabilityState::Unavailable;
  return c;
}

std::expected<bool, std::error_code> run_bounded(spawn::Command command, std::chrono::milliseconds bound) {
  auto null_in = spawn::open_null(O_RDONLY);
  if (!null_in) return std::unexpected(null_in.error());
  auto null_out = spawn::open_null(O_WRONLY);
  if (!null_out) return std::unexpected(null_out.error());
  // Standard input reads the null device and both output streams share one write descriptor, kept
  // open by null_in and null_out until the call returns.
  command.fds = {{0, null_in->get()}, {1, null_out->get()}, {2, null_out->get()}};

  auto child = spawn::start(command);
  if (!child) return std::unexpected(child.error());
  const auto deadline = Clock::now() + bound;
  for (;;) {
    auto status = child->try_wait();
    if (!status) {
      kill_and_reap(*child);
      return std::unexpected(status.error());
    }
    // Exit status 0 is the only success; a nonzero exit or death by a signal gives false.
    if (*status) return WIFEXITED(**status) && WEXITSTATUS(**status) == 0;
    if (Clock::now() >= deadline) {
      kill_and_reap(*child);
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Capability probe(const fs::path& helper, const fs::path& storage_root, std::string_view locale,
                 std::chrono::milliseconds bound) {
  const fs::path output = output_path(storage_root, ".voxlet-capability-");
  auto ran = run_bounded(helper_command(helper, "--capabilities", locale, output), bound);
  // A spawn or poll error means not checked, a failed or timed-out run means unavailable, and only
  // a clean exit reads the record.
  Capability result = !ran   ? unavailable(locale, kProbeNotChecked)
                      : *ran ? parse(output, locale)
                             : unavailable(locale, kProbeUnavailable);
  // Runs on every path, including when parse rejected the file or the helper never wrote it.
  remove_quietly(output);
  return result;
}

Capability install_assets(const fs::path& helper, const fs::path& storage_root, std::string_view locale,
                          std::chrono::milliseconds bound) {
  const fs::path output = output_path(storage_root, ".voxlet-install-");
  auto ran = run_bounded(helper_command(helper, "--install-assets", locale, output), bound);
  Capability result;
  // A bad run gives Failed, but a clean run whose record parse rejects comes back Unavailable.
  if (ran && *ran) {
    result = parse(output, locale);
  } else {
    result = unavailable(locale, kAssetsNotPrepared);
    result.state = CapabilityState::Failed;
  }
  remove_quietly(output);
  return result;
}

Capability parse(const fs::path& output, std::string_view locale) {
  // The metadata is taken from the opened descriptor itself, so the file that
  // passed the checks is the one that is read. O_NONBLOCK keeps a planted FIFO
  // from holding the start-up thread.
  auto fd = session_core::fsx::open_at(AT_FDCWD, output.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // Fails for a missing file and, through O_NOFOLLOW, for a final path component that is a
  // symbolic link.
  if (!fd) return unavailable(locale, kInvalidRecord);
  auto status = session_core::fsx::status_fd(fd->get());
  // Needs a regular file with no group or other permission bits and a size within the limit; mode
  // 0600 passes, 0640 does not.
  if (!status || !S_ISREG(status->mode) || (status->mode & 077) != 0 || status->size < 0 ||
      static_cast<std::uint64_t>(status->size) > kRecordMaxBytes) {
    return unavailable(locale, kInvalidRecord);
  }
  // Asking for one byte more than the limit catches a file that grew after the status check: 16385
  // bytes read is rejected below.
  auto bytes = session_core::fsx::read_up_to(fd->get(), kRecordMaxBytes + 1);
  if (!bytes || bytes->size() > kRecordMaxBytes) return unavailable(locale, kInvalidRecord);
  auto doc = decode(*bytes);
  if (!doc) return unavailable(locale, kInvalidRecord);

  const auto state = recorded_state(*doc);
  // A record that decodes but names another schema, locale or asset identity, has an empty OS
  // version or an inconsistent state is unsupported rather than invalid.
  if (doc->schema != kRecordSchema || doc->locale != locale || doc->os_version.empty() ||
      doc->asset_identity != kAssetIdentity || !state) {
    return unavailable(locale, kUnsupportedRecord);
  }
  Capability c;
  c.locale = std::string(locale);
  c.asset_identity = std::move(doc->asset_identity);
  c.os_version = std::move(doc->os_version);
  c.reason = std::move(doc->reason);
  c.state = *state;
  return c;
}

}  // namespace desktop::voxlet
