// The model download installer against a loopback HTTPS server with its own
// certificate authority: what reaches the disk, what is refused, and what an
// installation leaves behind after a failure.
#include "model_download.hpp"

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "https_loopback_server.hpp"
#include "model_store.hpp"
#include "storage.hpp"
#include "uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace md = desktop::model_download;
namespace ms = session_core::model_store;
using session_core::storage::StorageRoot;
using namespace std::chrono_literals;

// The revision names the directory the model installs into under its id.
const std::string kRevision = "89abcdef0123456789abcdef0123456789abcdef";
// The two served files; their sizes add up to the 30 bytes of the final progress report.
const std::string kConfig = "0123456789";            // 10 bytes
const std::string kWeights = "abcdefghijklmnopqrst";  // 20 bytes

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The temporary stream truncates the file, writes the bytes and closes at the end of the
// statement.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A private scratch directory, removed at the end.
class Scratch {
 public:
  Scratch() {
    // A random suffix keeps each test's directory apart from other runs.
    path_ = fs::temp_directory_path() / ("murlo-download-test-" + session_core::uuid::new_v4());
    fs::create_directories(path_);
    // Only the owner can use the directory.
    fs::permissions(path_, fs::perms::owner_all);
    // The path is made canonical after it exists, so later comparisons, such as with read_symlink,
    // see resolved paths.
    path_ = fs::canonical(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class ModelDownload : public ::testing::Test {
 protected:
  // Members are built in declaration order: scratch_, then root_, then server_. files_dir runs
  // during server_'s construction, and it also creates the data directory and restricts it to the
  // owner.
  ModelDownload()
      : root_(StorageRoot::from_canonical(scratch_.path() / "data")), server_(scratch_.path() / "server", files_dir()) {}

  fs::path files_dir() {
    const fs::path dir = scratch_.path() / "served";
    fs::create_directories(dir);
    write_file(dir / "config.json", kConfig);
    write_file(dir / "weights.npz", kWeights);
    fs::create_directories(scratch_.path() / "data");
    fs::permissions(scratch_.path() / "data", fs::perms::owner_all);
    return dir;
  }

  // The two-file speech model, each file fetched through the server path `kind`.
  ms::TranscriptModel model(std::string_view config_kind = "files", std::string_view weights_kind = "files") const {
    ms::TranscriptModel m;
    m.id = "test-model";
    m.revision = kRevision;
    m.title = "Test model";
    m.detail = "Two small files.";
    // Both sizes are 10 + 20 = 30, because the model is just these two files.
    m.download_bytes = m.installed_bytes = kConfig.size() + kWeights.size();
    m.files = {
        {ms::TranscriptModelFileRole::Config, "config.json", server_.url(config_kind, "config.json"), kConfig.size(),
         session_core::digest::sha256_hex(kConfig)},
        {ms::TranscriptModelFileRole::Weights, "weights.npz", server_.url(weights_kind, "weights.npz"),
         kWeights.size(), session_core::digest::sha256_hex(kWeights)},
    };
    return m;
  }

  // The server's own CA file is trusted, with a 60 s bound.
  md::ClientSettings settings() const { return md::ClientSettings{server_.ca_file(), 60s}; }

  fs::path models() const { return root_.path() / "models"; }
  fs::path target() const { return models() / "test-model" / kRevision; }
  fs::path active_receipt() const { return models() / "active-model.json"; }

  std::vector<std::string> staging_leftovers() const {
    std::vector<std::string> out;
    if (!fs::exists(models())) return out;
    for (const auto& entry : fs::directory_iterator(models())) {
      const std::string name = entry.path().filename().string();
      // Keeps names that start with ".install-", which are the staging directories.
      if (name.rfind(".install-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  void expect_nothing_left() const {
    EXPECT_EQ(staging_leftovers(), std::vector<std::string>{});
    // symlink_status notices a link at the target even if it dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target())));
    EXPECT_FALSE(fs::exists(active_receipt()));
  }

  Scratch scratch_;
  StorageRoot root_;
  https_loopback::HttpsServer server_;
};

TEST_F(ModelDownload, TwoFilesArriveWithGrowingProgressAndTheModelIsActivated) {
  std::vector<std::uint64_t> reports;
  // The progress callback gets a running count of bytes.
  auto installed = md::install(root_, model(), [&](std::uint64_t n) { reports.push_back(n); }, settings());
  ASSERT_TRUE(installed) << md::display(installed.error());

  ASSERT_FALSE(reports.empty());
  // Every report is larger than the one before.
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i], reports[i - 1]);
  EXPECT_EQ(reports.back(), 30u);
  // The count goes on over the second file instead of starting again.
  EXPECT_EQ(reports.front(), 10u);
  EXPECT_EQ(read_file(target() / "config.json"), kConfig);
  EXPECT_EQ(read_file(target() / "weights.npz"), kWeights);
  EXPECT_EQ(read_file(target() / "model-install.json"), model().receipt_bytes());
  // Installed files are owner read/write, and the directory is owner-only.
  EXPECT_EQ(fs::status(target() / "weights.npz").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(target()).permissions(), fs::perms::owner_all);
  // The check passes only if both the lookup and the active model it returns are present; the
  // catalog holds just this model.
  auto active = ms::active_model(root_, ms::ModelCatalog{"murlo-model-catalog/1", {model()}, {}});
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->id, "test-model");
  EXPECT_EQ(staging_leftovers(), std::vector<std::string>{});
  // Exactly one GET per file, in catalog order.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{"GET /files/config.json", "GET /files/weights.npz"}));
}

// A stop ends a transfer whose host sent the head and then nothing, and one
// whose body trickles in, long before any time limit; the staging goes, and
// after the stop a new installation refuses without a request.
TEST_F(ModelDownload, AStopEndsAStalledOrTricklingTransferAndRefusesNewOnes) {
  struct Case {
    std::string name;
    ms::TranscriptModel model;
    // False means the stop is sent once the server has logged the first request.
    bool stop_when_weights_arrive;  // else once the stalled request was made
  };
  const std::vector<Case> cases = {
      {"head then nothing", model("stall"), false},
      {"one byte at a time", model("files", "slow"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.forget_requests();
    md::StopSignal stop;
    md::ClientSettings with_stop = settings();
    with_stop.stop = &stop;
    std::chrono::steady_clock::time_point asked;
    // The optional stays empty unless the thread assigned the result, which the check below
    // depends on.
    std::optional<std::expected<void, md::ModelDownloadError>> result;
    std::thread installing([&] {
      result = md::install(
          root_, c.model,
          [&](std::uint64_t fetched) {
            // A count above 10 means weights bytes have started. The stop_requested check makes
            // sure the time is stamped and the stop sent only once.
            if (c.stop_when_weights_arrive && fetched > kConfig.size() && !stop.stop_requested()) {
              asked = std::chrono::steady_clock::now();
              stop.request_stop();
            }
          },
          with_stop);
    });
    if (!c.stop_when_weights_arrive) {
      // Waits at most 30 s for the stalled request to reach the server.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (server_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_FALSE(server_.requests().empty());
      asked = std::chrono::steady_clock::now();
      stop.request_stop();
    }
    // The thread is joined whatever the outcome; a transfer that ignored the
    // stop would run into the test's own 60 s bound instead.
    EXPECT_TRUE(stop.wait_idle(5s));
    installing.join();
    // The install returned within 5 s of the stop, well before the 60 s bound.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), md::ModelDownloadError::of(md::ModelDownloadError::Download));
    expect_nothing_left();

    server_.forget_requests();
    // The same StopSignal, now stopped, refuses a new install before any request is made.
    EXPECT_EQ(md::install(root_, model(), {}, with_stop),
              std::unexpected(md::ModelDownloadError::of(md::ModelDownloadError::Download)));
    EXPECT_EQ(server_.requests(), std::vector<std::string>{});
    // Nothing is still running on the signal.
    EXPECT_TRUE(stop.wait_idle(0ms));
  }
}

TEST_F(ModelDownload, ARedirectOnHttpsIsFollowed) {
  // The config file goes through an HTTPS redirect and the weights file does not.
  auto installed = md::install(root_, model("redirect/files"), {}, settings());
  ASSERT_TRUE(installed) << md::display(installed.error());
  EXPECT_EQ(server_.requests().front(), "GET /redirect/files/config.json");
}

// Every refused transfer: the error, and nothing left behind.
TEST_F(ModelDownload, RefusedTransfersLeaveNoStagingAndNoTarget) {
  struct Case {
    std::string name;
    std::string config_kind;
    std::string weights_kind;
    md::ModelDownloadError::Kind expected;
  };
  // Each case fails while downloading or while checking sizes. A redirect status that is not
  // followed and a downgrade to http both count as Download errors.
  const std::vector<Case> cases = {
      {"not found", "status/404", "files", md::ModelDownloadError::Download},
      {"server error on the second file", "files", "status/500", md::ModelDownloadError::Download},
      {"redirect status not followed", "status/301", "files", md::ModelDownloadError::Download},
      {"redirect to http", "redirect-http/files", "files", md::ModelDownloadError::Download},
      {"declared length one byte short", "short", "files", md::ModelDownloadError::Mismatch},
      {"body ends early without a declared length", "files", "early", md::ModelDownloadError::Mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Staging, target and receipt must all be missing after each failure.
    auto result = md::install(root_, model(c.config_kind, c.weights_kind), {}, settings());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.expected) << md::display(result.error());
    expect_nothing_left();
  }
}

// A fault in the progress operation (a panic on a poisoned lock) is not
// swallowed inside the client, and the staging directory goes with it.
TEST_F(ModelDownload, AFaultInTheProgressOperationPassesThroughAndLeavesNothing) {
  // The progress callback throws on its first report. The exception reaches the caller unchanged,
  // and the staging is still removed.
  EXPECT_THROW((void)md::install(root_, model(), [](std::uint64_t) { throw std::runtime_error("poisoned"); },
                                 settings()),
               std::runtime_error);
  expect_nothing_left();
}

TEST_F(ModelDownload, AnUpperCaseDigestDoesNotMatchACorrectDownload) {
  ms::TranscriptModel m = model();
  // The hex digest of the weights file is uppercased. The bytes still match, but the digest
  // comparison is case-sensitive, so the result is Mismatch.
  for (char& ch : m.files[1].sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto result = md::install(root_, m, {}, settings());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, md::ModelDownloadError::Mismatch);
  expect_nothing_left();
}

TEST_F(ModelDownload, AServerOutsideTheTrustAnchorsIsRefused) {
  // Default settings have no CA file, so the loopback server's certificate is not trusted.
  auto result = md::install(root_, model(), {}, md::ClientSettings{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, md::ModelDownloadError::Download);
  expect_nothing_left();
}

// A short declared length is refused from the response head: the first file
// is created in the staging directory, the second never is.
TEST_F(ModelDownload, AShortDeclaredLengthFailsBeforeTheFileIsCreated) {
  // Non-blocking, so the read loop below stops once the queue is empty.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  bool watching = false;
  // The first progress report comes after the config file and before the weights head. At that
  // point the staging directory is found and watched for new entries.
  auto progress = [&](std::uint64_t) {
    if (watching) return;
    for (const auto& entry : fs::directory_iterator(models())) {
      if (entry.path().filename().string().rfind(".install-", 0) == 0) {
        watching = ::inotify_add_watch(watch, entry.path().c_str(), IN_CREATE) >= 0;
      }
    }
  };
  auto result = md::install(root_, model("files", "short"), progress, settings());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, md::ModelDownloadError::Mismatch);
  ASSERT_TRUE(watching);
  std::set<std::string> created;
  alignas(inotify_event) char buffer[8192];
  // Reads until the queue is drained; read returns -1 once nothing is pending.
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if ((event->mask & IN_CREATE) != 0 && event->len > 0) created.insert(event->name);
      // Each event is variable-length: a header followed by len bytes of name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  // The short Content-Length was refused before weights.npz was opened in staging.
  EXPECT_EQ(created.count("weights.npz"), 0u);
  expect_nothing_left();
}

// Without a declared length, the count stops the transfer at the first byte
// too many; the server then stalls, so waiting for the end of the body would
// end only at the read bound, as a Download failure.
TEST_F(ModelDownload, ABodyPastTheExpectedSizeFailsAsSoonAsTheCountExceedsIt) {
  const auto started = std::chrono::steady_clock::now();
  // The weights path sends more than 20 bytes with no length and then stalls.
  auto result = md::install(root_, model("files", "nolength"), {}, settings());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, md::ModelDownloadError::Mismatch) << md::display(result.error());
  // Ending well before the read bound shows the count cut the transfer off at byte 21, not at the
  // end of the body.
  EXPECT_LT(elapsed, 30s);
  expect_nothing_left();
}

TEST_F(ModelDownload, AVerifyingTargetIsActivatedAgainWithoutAnyRequest) {
  ASSERT_TRUE(md::install(root_, model(), {}, settings()));
  // Only the receipt is removed; the installed files stay in place.
  fs::remove(active_receipt());
  server_.forget_requests();

  std::vector<std::uint64_t> reports;
  auto again = md::install(root_, model(), [&](std::uint64_t n) { reports.push_back(n); }, settings());
  ASSERT_TRUE(again) << md::display(again.error());
  // A target that verifies is reported as 30 bytes in one go, with no transfer.
  EXPECT_EQ(reports, std::vector<std::uint64_t>{30});
  EXPECT_TRUE(fs::is_regular_file(active_receipt()));
  EXPECT_EQ(server_.requests(), std::vector<std::string>{});
}

TEST_F(ModelDownload, AnUnverifiableTargetIsRemovedBeforeTheDownload) {
  fs::create_directories(target() / "nested");
  // Changed content means the tree no longer verifies.
  write_file(target() / "config.json", "changed");
  // A link inside the old tree is removed as itself; what it points at stays.
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "keep", "keep");
  fs::create_directory_symlink(outside, target() / "nested" / "link");

  // The download fails, yet the old tree was removed before any request was made.
  auto failed = md::install(root_, model("status/404"), {}, settings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, md::ModelDownloadError::Download);
  expect_nothing_left();
  // The nested link was removed as a link; the directory it pointed to is untouched.
  EXPECT_EQ(read_file(outside / "keep"), "keep");

  fs::create_directories(target());
  write_file(target() / "stray", "x");
  auto installed = md::install(root_, model(), {}, settings());
  ASSERT_TRUE(installed) << md::display(installed.error());
  // A successful install replaces the whole target, so files the catalog does not list are gone.
  EXPECT_FALSE(fs::exists(target() / "stray"));
}

TEST_F(ModelDownload, ALinkAtTheTargetIsRefusedAndLeftAlone) {
  // A complete, verifying model elsewhere: following the link would accept it.
  ASSERT_TRUE(md::install(root_, model(), {}, settings()));
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  // Moves the good install out of the way, so that a link at the target would resolve to valid
  // files.
  fs::rename(target(), elsewhere);
  fs::remove(active_receipt());
  fs::create_directory_symlink(elsewhere, target());
  server_.forget_requests();

  auto result = md::install(root_, model(), {}, settings());
  ASSERT_FALSE(result);
  // A link at the target is a Storage error. No request is made, and no staging is left behind.
  EXPECT_EQ(result.error().kind, md::ModelDownloadError::Storage);
  EXPECT_TRUE(fs::is_symlink(target()));
  // The link still points where it did.
  EXPECT_EQ(fs::read_symlink(target()), elsewhere);
  EXPECT_EQ(read_file(elsewhere / "weights.npz"), kWeights);
  EXPECT_FALSE(fs::exists(active_receipt()));
  EXPECT_EQ(staging_leftovers(), std::vector<std::string>{});
  EXPECT_EQ(server_.requests(), std::vector<std::string>{});

  // A plain file at the target is refused the same way.
  fs::remove(target());
  // A regular file in place of the target directory is refused and left as it is.
  write_file(target(), "file");
  auto file_result = md::install(root_, model(), {}, settings());
  ASSERT_FALSE(file_result);
  EXPECT_EQ(file_result.error().kind, md::ModelDownloadError::Storage);
  EXPECT_EQ(read_file(target()), "file");
}

TEST(ModelDownloadError, TextsAreTheFixedOnesOrTheCarriedError) {
  // Each error kind has its own fixed text.
  EXPECT_EQ(md::display(md::ModelDownloadError::of(md::ModelDownloadError::Download)),
            "model download could not be completed");
  EXPECT_EQ(md::display(md::ModelDownloadError::of(md::ModelDownloadError::Mismatch)),
            "model download size or digest did not match the signed catalog");
  EXPECT_EQ(md::display(md::ModelDownloadError::of(md::ModelDownloadError::Storage)),
            "model download storage is unavailable");
  // An error taken from the model store shows the store's text, not a download text.
  EXPECT_EQ(md::display(md::ModelDownloadError::from_store(ms::ModelStoreError::of(ms::ModelStoreError::InvalidReceipt))),
            "installed model receipt is missing, malformed, or changed");
}

}  // namespace
