/*
 * Tests resolving a transcript revision: a base transcript, or a chain of restoration views in
 * which each view names the meeting, the base, its parent revision and the full set of turn
 * indices restored so far. MemoryStore serves revision bytes by digest through a reader callback
 * into resolve_stored_transcript_with, which walks from the asked-for revision back to the base
 * and checks that each view restores exactly one more withheld turn than its parent.
 * StoredRevisions writes real files under a temporary transcript directory to test on-disk reads,
 * file modes, symlinks, edited files and bytes primed ahead of a read.
 */
#include "transcript_revision_chain.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "json.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = session_core::transcript_restoration;
using session_core::json::Json;
using session_core::operations::TranscriptView;
using tr::TranscriptArtifactError;

// Lowercase hex SHA-256, the form every revision digest and file name uses.
std::string sha(std::string_view bytes) { return session_core::digest::sha256_hex(bytes); }

// Views are resolved for kMeeting; a view bound to kOtherMeeting is expected to fail as malformed.
const session_core::operations::Uuid kMeeting = *session_core::uuid::parse("3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b");
const session_core::operations::Uuid kOtherMeeting =
    *session_core::uuid::parse("11111111-2222-4333-8444-555555555555");

// A base of `n` turns; the turns in `gated` are withheld.
std::string base_bytes(std::size_t n, const std::vector<std::uint32_t>& gated) {
  // Turn i runs from i to i+1 and reads "turn i", so base_bytes(3, {1}) yields turns 0 to 2 with
  // only turn 1 carrying "gated": true; other turns omit the gated key.
  Json turns = Json::array();
  for (std::uint32_t i = 0; i < n; ++i) {
    Json t = Json{{"start", i}, {"end", i + 1}, {"speaker", "Me"}, {"text", "turn " + std::to_string(i)}};
    if (std::find(gated.begin(), gated.end(), i) != gated.end()) t["gated"] = true;
    turns.push_back(t);
  }
  Json doc = Json{{"schema", "capture-transcript/1"}, {"source", "test"}, {"attribution", "channel"},
                  {"capture_health", Json::object()}, {"turns", turns}};
  // Compact output has no spaces, so tests can find and replace exact fragments such as
  // "\"gated\":true" or "\"capture_health\":{}".
  return *session_core::json::write_compact(doc);
}

// `indices` is the cumulative restored set, not the delta: a view restoring turn 7 over a parent
// that restored turn 3 lists {3, 7}.
std::string view_bytes(const std::string& base, const std::string& parent, std::vector<std::uint32_t> indices,
                       const session_core::operations::Uuid& meeting = kMeeting) {
  TranscriptView view{meeting, base, parent, std::move(indices)};
  return *session_core::operations::canonical_bytes(view);
}

// Revisions kept in memory, served by digest.
class MemoryStore {
 public:
  // The store is keyed by content digest, so adding the same bytes twice leaves a single entry.
  std::string add(std::string bytes) {
    std::string digest = sha(bytes);
    files_[digest] = std::move(bytes);
    return digest;
  }
  // The returned reader captures `this`, so the store must outlive every resolve that uses it; an
  // unknown digest reads as Missing.
  tr::TranscriptRevisionReader reader() const {
    return [this](std::string_view digest) -> std::expected<std::string, TranscriptArtifactError> {
      auto it = files_.find(std::string(digest));
      if (it == files_.end()) return std::unexpected(TranscriptArtifactError::Missing);
      return it->second;
    };
  }
  // Every resolve is for kMeeting.
  auto resolve(const std::string& digest) const {
    return tr::resolve_stored_transcript_with(reader(), kMeeting, digest);
  }

 private:
  std::map<std::string, std::string> files_;
};

TEST(TranscriptRevisionChain, BaseAskedForDirectly) {
  MemoryStore store;
  const std::string base = store.add(base_bytes(6, {3, 5}));
  auto resolved = store.resolve(base);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->revision.base_transcript_sha256, base);
  EXPECT_EQ(resolved->revision.transcript_sha256, base);
  // A base has no tip view and restores nothing; its withheld set is exactly the turns marked
  // gated.
  EXPECT_FALSE(resolved->revision.tip_view);
  EXPECT_TRUE(resolved->revision.restored_source_turn_indices.empty());
  EXPECT_EQ(resolved->revision.withheld_turn_indices, (std::set<std::uint32_t>{3, 5}));
  EXPECT_EQ(resolved->base_transcript_bytes, base_bytes(6, {3, 5}));
}

TEST(TranscriptRevisionChain, ViewsAddOneWithheldTurnEach) {
  MemoryStore store;
  const std::string base = store.add(base_bytes(8, {3, 4, 5, 7}));
  // With turns 3, 4, 5 and 7 withheld, `first` restores 3 over the base and `second` restores 7
  // over `first`.
  const std::string first = store.add(view_bytes(base, base, {3}));
  const std::string second = store.add(view_bytes(base, first, {3, 7}));
  auto resolved = store.resolve(second);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->revision.restored_source_turn_indices, (std::vector<std::uint32_t>{3, 7}));
  ASSERT_TRUE(resolved->revision.tip_view);
  EXPECT_EQ(resolved->revision.tip_view->parent_transcript_sha256, first);
  EXPECT_EQ(resolved->revision.base_transcript_sha256, base);

  struct Case {
    const char* name;
    std::string digest;
    TranscriptArtifactError expected;
  };
  // Each case is a single stored revision that should fail. {3,5,7} over {3} adds two turns, as
  // does {3,7} over the base; turn 2 was never withheld; a trailing newline breaks canonical
  // bytes; "wrong base" names a view as its base; the parent of "missing parent" is never stored;
  // an upper-case digest is refused before any read.
  const std::vector<Case> cases = {
      {"two turns over one", store.add(view_bytes(base, first, {3, 5, 7})), TranscriptArtifactError::NotOneTurnSuccessor},
      {"two turns over the base", store.add(view_bytes(base, base, {3, 7})), TranscriptArtifactError::NotOneTurnSuccessor},
      {"a turn that was not withheld", store.add(view_bytes(base, base, {2})),
       TranscriptArtifactError::RestoresUnwithheldTurn},
      {"another meeting", store.add(view_bytes(base, base, {3}, kOtherMeeting)),
       TranscriptArtifactError::ContractMalformed},
      {"trailing newline", store.add(view_bytes(base, base, {3}) + "\n"), TranscriptArtifactError::ContractMalformed},
      {"wrong base", store.add(view_bytes(first, first, {3, 7})), TranscriptArtifactError::ContractMalformed},
      {"empty indices", store.add(view_bytes(base, base, {})), TranscriptArtifactError::ContractMalformed},
      {"missing parent", store.add(view_bytes(base, std::string(64, 'd'), {3})), TranscriptArtifactError::Missing},
      {"upper-case digest", std::string(64, 'A'), TranscriptArtifactError::ContractMalformed},
  };
  // ASSERT_FALSE stops the test at the first case that unexpectedly resolves.
  for (const auto& c : cases) {
    auto result = store.resolve(c.digest);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name << ": " << tr::display(result.error());
  }
}

TEST(TranscriptRevisionChain, BaseRulesTable) {
  // Rewrites the first match in a three-turn base whose only gated turn is 1, so a "gated"
  // fragment always targets turn 1 and start/end fragments target turn 0.
  auto with = [](const std::string& from, const std::string& to) {
    std::string bytes = base_bytes(3, {1});
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
  };
  // Each pair is a base and whether it may resolve: at most 20000 turns, attribution "channel" or
  // "named", capture_health present with any value, gated a boolean or null, gate_reason only
  // beside gated true, start not negative and not after end, and text of at most 100000
  // characters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {base_bytes(20000, {}), true},
      {base_bytes(20001, {}), false},
      {with("\"attribution\":\"channel\"", "\"attribution\":\"named\""), true},
      {with("\"attribution\":\"channel\"", "\"attribution\":\"other\""), false},
      // The transcript reader's own rules: capture_health any value but
      // present, gated a boolean or null.
      {with("\"capture_health\":{}", "\"capture_health\":null"), true},
      {with("\"capture_health\":{}", "\"capture_health\":[1]"), true},
      {with("\"capture_health\":{},", ""), false},
      {with("\"gated\":true", "\"gated\":null"), true},
      {with("\"gated\":true", "\"gated\":\"yes\""), false},
      {with("\"gated\":true", "\"gated\":null,\"gate_reason\":\"x\""), false},
      {with("\"gated\":true", "\"gated\":false,\"gate_reason\":\"x\""), false},
      {with("\"gated\":true", "\"gated\":true,\"gate_reason\":\"x\""), true},
      {with("\"start\":0,\"end\":1", "\"start\":2.5,\"end\":2.5"), true},
      {with("\"start\":0,\"end\":1", "\"start\":2.5,\"end\":2.4"), false},
      {with("\"start\":0,\"end\":1", "\"start\":-0.5,\"end\":1"), false},
      {with("\"text\":\"turn 0\"", "\"text\":\"" + std::string(100000, 'a') + "\""), true},
      {with("\"text\":\"turn 0\"", "\"text\":\"" + std::string(100001, 'a') + "\""), false},
      {"[1]", false},
  };
  // Each case gets a fresh store; a base that is refused must be refused as ContractMalformed.
  for (const auto& [bytes, accepted] : cases) {
    MemoryStore store;
    auto result = store.resolve(store.add(bytes));
    EXPECT_EQ(result.has_value(), accepted) << bytes.substr(0, 120);
    if (!accepted && !result) {
      EXPECT_EQ(result.error(), TranscriptArtifactError::ContractMalformed);
    }
  }
}

// A base that reads on its own stays readable once a restoration view is
// stacked on it.
TEST(TranscriptRevisionChain, ViewOverABaseWithNullHealthAndNullGatedResolves) {
  // A null capture_health and a null gated on turn 0 are both accepted in a base alone; turn 1
  // remains gated, so a view restoring it is a legal single step.
  std::string bytes = base_bytes(3, {1});
  auto replace = [&](const std::string& from, const std::string& to) {
    bytes.replace(bytes.find(from), from.size(), to);
  };
  replace("\"capture_health\":{}", "\"capture_health\":null");
  replace("\"text\":\"turn 0\"", "\"gated\":null,\"text\":\"turn 0\"");
  MemoryStore store;
  const std::string base = store.add(bytes);
  const std::string view = store.add(view_bytes(base, base, {1}));
  auto result = store.resolve(view);
  ASSERT_TRUE(result) << tr::display(result.error());
}

TEST(TranscriptRevisionChain, ViewBytesAreBoundedAtFourMebibytes) {
  // All 2000 turns are withheld so that successive views have a new turn to restore at each step.
  const std::uint32_t n = 2000;
  std::vector<std::uint32_t> all(n);
  for (std::uint32_t i = 0; i < n; ++i) all[i] = i;
  MemoryStore store;
  const std::string base = store.add(base_bytes(n, all));
  std::string parent = base;
  std::vector<std::uint32_t> indices;
  std::uint64_t total = 0;
  std::string tip;
  // Each view restores the next turn in order and lists every earlier one, so the views grow as
  // the chain deepens; the loop stops once their summed size exceeds kMaxChainViewBytes, and
  // `parent` then names the deepest view.
  while (total <= tr::kMaxChainViewBytes) {
    indices.push_back(static_cast<std::uint32_t>(indices.size()));
    std::string bytes = view_bytes(base, parent, indices);
    total += bytes.size();
    parent = store.add(std::move(bytes));
  }
  auto deep = store.resolve(parent);
  ASSERT_FALSE(deep);
  // Resolving the tip must stop on the byte budget with ChainTooDeep and this exact display text.
  EXPECT_EQ(deep.error(), TranscriptArtifactError::ChainTooDeep);
  EXPECT_EQ(tr::display(deep.error()), "transcript view chain is too deep");
}

class StoredRevisions : public ::testing::Test {
 protected:
  // Each test gets its own mkdtemp directory, restricted to 0700, with a transcript subdirectory
  // also made 0700; TearDown removes the whole tree.
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path().string() + "/murlo-chain-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    ASSERT_EQ(::mkdir((dir_ / "transcript").c_str(), 0700), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes `bytes` to transcript/<sha256>.json. fchmod sets `mode` exactly, since the mode given
  // to open is narrowed by the process umask.
  std::string put(const std::string& bytes, mode_t mode = 0600) {
    const std::string digest = sha(bytes);
    const fs::path path = dir_ / "transcript" / (digest + ".json");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    EXPECT_GE(fd, 0);
    ::fchmod(fd, mode);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return digest;
  }
  fs::path dir_;
};

TEST_F(StoredRevisions, PrimedBytesAreUsedOnceAndStillProved) {
  const std::string base_text = base_bytes(5, {2});
  const std::string base = put(base_text);
  const std::string view_text = view_bytes(base, base, {2});
  // Only the base is on disk; the view's bytes are handed to the resolver, which must still prove
  // them against the digest it was asked for.
  const std::string view = sha(view_text);  // not on disk: only primed
  auto resolved = tr::resolve_stored_transcript_primed(dir_, kMeeting, view, view_text);
  ASSERT_TRUE(resolved) << tr::display(resolved.error());
  EXPECT_EQ(resolved->base_transcript_bytes, base_text);
  EXPECT_EQ(resolved->revision.restored_source_turn_indices, std::vector<std::uint32_t>{2});

  // Priming bytes that no longer hash to the requested digest is refused as UnsafeOrChanged.
  auto changed = tr::resolve_stored_transcript_primed(dir_, kMeeting, view, view_text + " ");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), TranscriptArtifactError::UnsafeOrChanged);
}

TEST_F(StoredRevisions, ReadRevisionRefusesWhatCannotBeTrusted) {
  const std::string good = put(base_bytes(1, {}));
  EXPECT_TRUE(tr::read_revision(dir_, good));
  // A digest with no file reads as Missing; a group-readable file, a symlink and a file appended
  // to after it was named all read as UnsafeOrChanged.
  EXPECT_EQ(tr::read_revision(dir_, std::string(64, 'c')).error(), TranscriptArtifactError::Missing);
  const std::string loose = put(base_bytes(2, {}), 0644);
  EXPECT_EQ(tr::read_revision(dir_, loose).error(), TranscriptArtifactError::UnsafeOrChanged);
  const std::string linked = sha("linked");
  // The symlink is named for a different digest and points at a valid base file, so only the link
  // itself can be the reason for refusal.
  ASSERT_EQ(::symlink((good + ".json").c_str(), (dir_ / "transcript" / (linked + ".json")).c_str()), 0);
  EXPECT_EQ(tr::read_revision(dir_, linked).error(), TranscriptArtifactError::UnsafeOrChanged);
  const std::string edited = put(base_bytes(3, {}));
  const fs::path edited_path = dir_ / "transcript" / (edited + ".json");
  // Appending one space changes the content without renaming the file, so its bytes no longer hash
  // to its name.
  int fd = ::open(edited_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::write(fd, " ", 1), 1);
  ::close(fd);
  EXPECT_EQ(tr::read_revision(dir_, edited).error(), TranscriptArtifactError::UnsafeOrChanged);

  tr::StoredTranscriptArtifactInspector inspector;
  // The inspector, given the valid base file, reports that base as its own base digest.
  auto inspected = inspector.inspect_revision(dir_, kMeeting, good);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->base_transcript_sha256, good);
}

}  // namespace
