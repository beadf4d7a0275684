#include "audio_verification.hpp"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "digest.hpp"
#include "json.hpp"
#include "meeting_files.hpp"
#include "storage.hpp"

namespace session_core::audio_verification {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
// How far the wall clock may drift against the boot clock between two scans
// of one boot before it counts as set: slewing corrections stay far below it.
constexpr std::int64_t kClockTolerance = kSecond;
// A file is remembered only when its time stamps lie this far before the
// moment its hashing began, so that a write landing in the same time-stamp
// tick as the hash cannot leave the identity as it was. File systems that keep
// whole seconds (their nanoseconds read 0) get two seconds.
constexpr std::int64_t kFineTick = 10'000'000;
constexpr std::int64_t kCoarseTick = 2 * kSecond;

struct Entry {
  FileIdentity identity;
  std::string sha256;
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
using Entries = std::map<Key, Entry>;

struct ClockStamp {
  std::int64_t realtime_ns = 0;
  std::int64_t boottime_ns = 0;
  std::string boot_id;  // empty when unreadable
};

struct Remembered {
  ClockStamp stamp;
  Entries entries;
  std::string text;  // the cache file as this process last wrote it
};

std::mutex g_mutex;
std::map<std::string, Remembered>& memory() {
  static std::map<std::string, Remembered> remembered;
  return remembered;
}
std::atomic<std::uint64_t> g_hashed{0};
std::atomic<std::uint64_t> g_proven{0};
std::atomic<std::uint64_t> g_small_hashed{0};
std::atomic<std::uint64_t> g_small_repeated{0};

std::int64_t to_ns(const fsx::Timestamp& t) { return t.seconds * kSecond + t.nanoseconds; }

std::int64_t clock_ns(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

std::string read_boot_id() {
  auto fd = fsx::open_at(AT_FDCWD, "/proc/sys/kernel/random/boot_id", O_RDONLY | O_NOFOLLOW);
  if (!fd) return {};
  auto bytes = fsx::read_up_to(fd->get(), 64);
  if (!bytes) return {};
  std::string id = std::move(*bytes);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

ClockStamp now_stamp() { return {clock_ns(CLOCK_REALTIME), clock_ns(CLOCK_BOOTTIME), read_boot_id()}; }

// Whether time stamps the file system gave since `saved` can be compared with
// the ones remembered then: the wall clock never went back, and within one
// boot it kept its distance to the boot clock.
bool clock_unchanged(const ClockStamp& saved, const ClockStamp& now) {
  if (now.realtime_ns < saved.realtime_ns) return false;
  if (saved.boot_id.empty() || saved.boot_id != now.boot_id) return true;
  if (now.boottime_ns < saved.boottime_ns) return false;
  const std::int64_t drift = (now.realtime_ns - now.boottime_ns) - (saved.realtime_ns - saved.boottime_ns);
  return drift <= kClockTolerance && drift >= -kClockTolerance;
}

// The size a status gave, as the reads take it: none when it is not a size.
std::optional<std::uint64_t> stated_size(std::int64_t size) {
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

FileIdentity identity_of(const fsx::FileStatus& st, std::uint32_t generation) {
  return {st.device, st.inode, st.size, st.modified, st.changed, st.birth, generation};
}

std::expected<FileIdentity, std::error_code> identify(int fd, const fsx::FileStatus* taken = nullptr) {
  if (taken != nullptr) return identity_of(*taken, fsx::generation(fd));
  auto st = fsx::status_fd(fd);
  if (!st) return std::unexpected(st.error());
  return identity_of(*st, fsx::generation(fd));
}

bool settled(const FileIdentity& id, std::int64_t hash_started_ns) {
  const bool whole_seconds = id.changed.nanoseconds == 0 && id.modified.nanoseconds == 0;
  const std::int64_t tick = whole_seconds ? kCoarseTick : kFineTick;
  return to_ns(id.changed) + tick < hash_started_ns && to_ns(id.modified) + tick < hash_started_ns;
}

// A file written moments ago has time stamps too fresh to be remembered. The
// wait for them to settle is bounded to fine-grained time stamps: a file
// system of whole seconds is hashed at once and not remembered.
void wait_until_settled(const FileIdentity& id) {
  if (id.changed.nanoseconds == 0 && id.modified.nanoseconds == 0) return;
  constexpr std::int64_t kLongestWait = 50'000'000;
  constexpr std::int64_t kStep = 1'000'000;
  const std::int64_t gave_up = clock_ns(CLOCK_MONOTONIC) + kLongestWait;
  while (!settled(id, clock_ns(CLOCK_REALTIME_COARSE)) && clock_ns(CLOCK_MONOTONIC) < gave_up) {
    const timespec step{0, kStep};
    ::nanosleep(&step, nullptr);
  }
}

// ---------------------------------------------------------------------------
// The cache file: one compact JSON object whose "digest" member is the
// SHA-256 of the same object written compact without it.

json::Json timestamp_json(const fsx::Timestamp& t) {
  json::Json out = json::Json::array();
  out.push_back(t.seconds);
  out.push_back(t.nanoseconds);
  return out;
}

std::optional<fsx::Timestamp> timestamp_from(const json::Json& value) {
  if (!value.is_array() || value.size() != 2 || !json::is_integer(value[0]) || !json::is_integer(value[1])) {
    return std::nullopt;
  }
  if (!value[1].is_number_unsigned() || value[1].get<std::uint64_t>() >= static_cast<std::uint64_t>(kSecond)) {
    return std::nullopt;
  }
  if (value[0].is_number_unsigned() && value[0].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX / kSecond)) {
    return std::nullopt;
  }
  return fsx::Timestamp{value[0].get<std::int64_t>(), static_cast<std::uint32_t>(value[1].get<std::uint64_t>())};
}

std::optional<std::string> cache_text(const Remembered& remembered) {
  json::Json out = json::Json::object();
  out["schema"] = kCacheSchema;
  out["boot_id"] = remembered.stamp.boot_id;
  out["realtime_ns"] = remembered.stamp.realtime_ns;
  out["boottime_ns"] = remembered.stamp.boottime_ns;
  json::Json entries = json::Json::array();
  for (const auto& [key, entry] : remembered.entries) {
    json::Json e = json::Json::object();
    e["device"] = entry.identity.device;
    e["inode"] = entry.identity.inode;
    e["size"] = entry.identity.size;
    e["modified"] = timestamp_json(entry.identity.modified);
    e["changed"] = timestamp_json(entry.identity.changed);
    e["birth"] = entry.identity.birth ? timestamp_json(*entry.identity.birth) : json::Json(nullptr);
    e["generation"] = entry.identity.generation;
    e["sha256"] = entry.sha256;
    entries.push_back(std::move(e));
  }
  out["entries"] = std::move(entries);
  auto body = json::write_compact(out);
  if (!body) return std::nullopt;
  out["digest"] = digest::sha256_hex(*body);
  auto text = json::write_compact(out);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<Entry> entry_from(const json::Json& e) {
  if (!e.is_object() ||
      !json::require_keys(e, {"device", "inode", "size", "modified", "changed", "birth", "generation", "sha256"})) {
    return std::nullopt;
  }
  auto device = json::get_u64(e, "device");
  auto inode = json::get_u64(e, "inode");
  auto size = json::get_i64(e, "size");
  auto generation = json::get_u64(e, "generation");
  auto sha = json::get_string(e, "sha256");
  auto modified = timestamp_from(e["modified"]);
  auto changed = timestamp_from(e["changed"]);
  if (!device || !inode || !size || *size < 0 || !generation || *generation > UINT32_MAX || !sha ||
      !digest::is_lower_hex64(*sha) || !modified || !changed) {
    return std::nullopt;
  }
  Entry entry;
  entry.identity = {*device, *inode, *size, *modified, *changed, std::nullopt, static_cast<std::uint32_t>(*generation)};
  if (!e["birth"].is_null()) {
    auto birth = timestamp_from(e["birth"]);
    if (!birth) return std::nullopt;
    entry.identity.birth = *birth;
  }
  entry.sha256 = std::move(*sha);
  return entry;
}

// The cache file's content, or nothing when it is not exactly what this
// module writes.
std::optional<Remembered> parse_cache(const std::string& bytes) {
  auto value = json::parse_strict(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  if (!json::require_keys(*value, {"schema", "boot_id", "realtime_ns", "boottime_ns", "entries", "digest"})) {
    return std::nullopt;
  }
  auto stated = json::get_string(*value, "digest");
  if (!stated) return std::nullopt;
  json::Json body = *value;
  body.erase("digest");
  auto body_text = json::write_compact(body);
  if (!body_text || digest::sha256_hex(*body_text) != *stated) return std::nullopt;

  auto schema = json::get_string(*value, "schema");
  auto boot_id = json::get_string(*value, "boot_id");
  auto realtime = json::get_i64(*value, "realtime_ns");
  auto boottime = json::get_i64(*value, "boottime_ns");
  auto entries = json::get_array(*value, "entries");
  if (!schema || *schema != kCacheSchema || !boot_id || !realtime || !boottime || !entries) return std::nullopt;

  Remembered out;
  out.stamp = {*realtime, *boottime, std::move(*boot_id)};
  for (const json::Json& e : **entries) {
    auto entry = entry_from(e);
    if (!entry) return std::nullopt;
    const Key key{entry->identity.device, entry->identity.inode};
    if (!out.entries.emplace(key, std::move(*entry)).second) return std::nullopt;
  }
  out.text = bytes;
  return out;
}

// What the cache file in `root` remembers. The file is the one source: memory
// only spares parsing it again when it still holds what this process wrote, so
// a file removed, damaged or replaced since is seen as such.
std::optional<Remembered> load_cache(const fs::path& root) {
  auto bytes = meeting::read_private_bytes(root / kCacheFileName, kCacheCap);
  if (!bytes) return std::nullopt;
  {
    std::lock_guard lock(g_mutex);
    if (auto it = memory().find(root.native()); it != memory().end() && it->second.text == *bytes) return it->second;
  }
  return parse_cache(*bytes);
}

}  // namespace

struct ScopeState {
  fs::path root;
  ClockStamp started;
  Entries trusted;  // what may prove a file in this scope
  Entries kept;     // what this scope proved or hashed, to be remembered
  Entries loaded;   // what the cache file held, when it was trusted
  std::set<Key> checked;  // every file this scope proved or hashed
  Entries small;          // small files this scope hashed, in memory only
  ScopeKeeps keeps = ScopeKeeps::OnlyWhatItChecked;
  ScopeProves proves = ScopeProves::ByIdentity;
  bool trusted_cache = false;

  // What the scope leaves remembered.
  Entries to_keep() const {
    if (keeps == ScopeKeeps::OnlyWhatItChecked) return kept;
    Entries out = loaded;
    for (const Key& key : checked) out.erase(key);
    for (const auto& [key, entry] : kept) out[key] = entry;
    return out;
  }
};

namespace {

thread_local ScopeState* t_active = nullptr;

void write_back(ScopeState& state, Entries entries) {
  Remembered remembered{now_stamp(), std::move(entries), {}};
  auto text = cache_text(remembered);
  // A cache that cannot be written only costs the next start-up a full read.
  if (text && storage::durable_replace(state.root / kCacheFileName, *text)) {
    remembered.text = std::move(*text);
    std::lock_guard lock(g_mutex);
    memory()[state.root.native()] = std::move(remembered);
  }
}

}  // namespace

VerificationScope::VerificationScope(const fs::path& root, ScopeKeeps keeps, ScopeProves proves) : state_(nullptr) {
  if (t_active != nullptr) return;
  state_ = new ScopeState;
  state_->root = root;
  state_->keeps = keeps;
  state_->proves = proves;
  state_->started = now_stamp();
  std::optional<Remembered> candidate = load_cache(root);
  if (candidate && clock_unchanged(candidate->stamp, state_->started)) {
    state_->trusted = candidate->entries;
    state_->loaded = std::move(candidate->entries);
    state_->trusted_cache = true;
  }
  t_active = state_;
}

VerificationScope::~VerificationScope() {
  if (state_ == nullptr) return;
  if (t_active == state_) t_active = nullptr;
  // A trusted cache that would be written back with the same entries is left
  // as it is: its older stamp still shows any later clock change.
  try {
    Entries entries = state_->to_keep();
    const bool unchanged = (state_->trusted_cache && entries == state_->loaded) ||
                           (state_->keeps == ScopeKeeps::AlsoTheRest && state_->checked.empty());
    if (!unchanged) write_back(*state_, std::move(entries));
  } catch (...) {
    // Remembering is an optimisation; failing to remember changes no result.
  }
  delete state_;
}

std::expected<FileCheck, std::error_code> check_file(int fd, std::string_view expected_sha256,
                                                     const fsx::FileStatus* opened) {
  auto before = identify(fd, opened);
  if (!before) return std::unexpected(before.error());
  ScopeState* scope = t_active;
  const Key key{before->device, before->inode};
  if (scope != nullptr && scope->proves == ScopeProves::Never) {
    scope->checked.insert(key);
    wait_until_settled(*before);
  } else if (scope != nullptr) {
    scope->checked.insert(key);
    auto it = scope->trusted.find(key);
    if (it != scope->trusted.end() && it->second.identity == *before && it->second.sha256 == expected_sha256 &&
        to_ns(before->changed) <= scope->started.realtime_ns) {
      scope->kept[key] = it->second;
      g_proven.fetch_add(1, std::memory_order_relaxed);
      return FileCheck{true, static_cast<std::uint64_t>(before->size)};
    }
  }

  const std::int64_t hash_started = clock_ns(CLOCK_REALTIME_COARSE);
  std::uint64_t hashed_bytes = 0;
  auto sha = digest::sha256_fd_hex(fd, digest::kMeetingChunk, &hashed_bytes, stated_size(before->size));
  if (!sha) return std::unexpected(sha.error());
  g_hashed.fetch_add(1, std::memory_order_relaxed);
  const bool matches = *sha == expected_sha256;
  if (scope != nullptr) {
    scope->trusted.erase(key);
    // Only a file that did not change while it was read, whose size is what
    // was read, and whose time stamps are settled is remembered.
    auto after = identify(fd);
    if (matches && after && *after == *before && static_cast<std::uint64_t>(before->size) == hashed_bytes &&
        settled(*before, hash_started)) {
      scope->kept[key] = Entry{*before, *sha};
      scope->trusted[key] = Entry{*before, *sha};
    }
  }
  return FileCheck{matches, hashed_bytes};
}

std::expected<std::string, std::error_code> small_file_digest(int fd, const fsx::FileStatus* opened) {
  ScopeState* scope = t_active;
  if (scope == nullptr) {
    g_small_hashed.fetch_add(1, std::memory_order_relaxed);
    return digest::sha256_fd_hex(fd, digest::kMeetingChunk, nullptr,
                                 opened != nullptr ? stated_size(opened->size) : std::nullopt);
  }
  auto before = identify(fd, opened);
  if (!before) return std::unexpected(before.error());
  const Key key{before->device, before->inode};
  if (auto it = scope->small.find(key); it != scope->small.end() && it->second.identity == *before) {
    g_small_repeated.fetch_add(1, std::memory_order_relaxed);
    return it->second.sha256;
  }
  const std::int64_t hash_started = clock_ns(CLOCK_REALTIME_COARSE);
  std::uint64_t hashed_bytes = 0;
  auto sha = digest::sha256_fd_hex(fd, digest::kMeetingChunk, &hashed_bytes, stated_size(before->size));
  if (!sha) return std::unexpected(sha.error());
  g_small_hashed.fetch_add(1, std::memory_order_relaxed);
  scope->small.erase(key);
  // As for recordings: only bytes that cannot have changed unseen are kept.
  auto after = identify(fd);
  if (after && *after == *before && static_cast<std::uint64_t>(before->size) == hashed_bytes &&
      settled(*before, hash_started)) {
    scope->small[key] = Entry{*before, *sha};
  }
  return sha;
}

Counters counters() {
  return {g_hashed.load(std::memory_order_relaxed), g_proven.load(std::memory_order_relaxed),
          g_small_hashed.load(std::memory_order_relaxed), g_small_repeated.load(std::memory_order_relaxed)};
}

}  // namespace session_core::audio_verification
