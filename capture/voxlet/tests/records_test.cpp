/*
 * Tests how voxlet records are encoded and written. to_json followed by encode must give compact
 * JSON with sorted keys and with absent optional fields left out. write_record must make the
 * record visible with mode 0600 from its first appearance, even under a permissive umask. It must
 * replace the whole file, leave no other files in the directory, and fail with a Platform error
 * when the directory does not exist.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/testing/process_fixture.hpp"
#include "records.hpp"

namespace {

using capture_common::testing::TempDir;
using capture_common::testing::read_file;

// Returns 0 when the name is gone by the time it is examined; the watcher drops such zeros rather
// than recording them.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A ready capability carries no reason key, and an unset asset identity is encoded as
// "os-managed".
TEST(VoxletRecords, CapabilityAndResultKeepTheirKeysSortedAndOmitAbsentOnes) {
  voxlet::Capability ready;
  ready.state = voxlet::CapabilityState::Ready;
  ready.locale = "en-US";
  ready.os_version = "Debian GNU/Linux 12 (bookworm)";
  EXPECT_EQ(*voxlet::encode(voxlet::to_json(ready)),
            R"j({"asset_identity":"os-managed","locale":"en-US","os_version":"Debian GNU/Linux 12 (bookworm)",)j"
            R"j("schema":"voxlet-capability/1","state":"ready"})j");

  // The failure result has fixed fields: empty runs, setup_seconds written as 0.0, and only the
  // locale taken from the argument.
  EXPECT_EQ(*voxlet::encode(voxlet::to_json(voxlet::failure_result("xx-YY"))),
            R"({"engine":"apple","error":"Apple speech transcription failed","locale":"xx-YY",)"
            R"("memory_scope":"process-only; Apple system service not included",)"
            R"("model_identity":"not available","runs":[],"schema":"speech-engine-result/1",)"
            R"("setup_seconds":0.0,"status":"error"})");
}

// The record is written with mode 0600 from its first byte: a watcher that
// looks at every name appearing in the directory never sees wider bits, even
// with a umask that would allow them.
TEST(VoxletRecords, RecordIsPrivateBeforeItBecomesVisible) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir) << dir.error().detail;
  const std::string target = dir->file("record.json");
  // The first write makes record.json exist before the watch starts, so the write under test
  // replaces an existing file instead of creating one.
  ASSERT_TRUE(voxlet::write_record(target, voxlet::to_json(voxlet::failure_result("en-US"))));

  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_CREATE catches a file created in place, and IN_MOVED_TO catches a name renamed onto the
  // target; between them every name that appears in the directory is seen.
  ASSERT_GE(::inotify_add_watch(watch, dir->path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  std::vector<unsigned> seen_modes;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    // The buffer is aligned for inotify_event so the casts below read properly aligned structures.
    alignas(inotify_event) char buffer[4096];
    while (!done.load()) {
      pollfd p{watch, POLLIN, 0};
      // Ten seconds without an event ends the loop, so a write that never produces record.json
      // cannot hang the test.
      if (::poll(&p, 1, 10000) <= 0) break;  // the write has long failed or finished
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
        // Events with len 0 have no name and concern the watched directory itself, so they are
        // skipped.
        if (event->len > 0) {
          const unsigned mode = mode_of(dir->file(event->name));
          if (mode != 0) seen_modes.push_back(mode);
          // Seeing record.json ends the watch; seen_modes is read only after join, so the two
          // threads never touch it at once.
          if (std::string(event->name) == "record.json") done = true;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });

  // With umask 0, any wide bits the writer asked for would survive, so a 0600 seen here comes from
  // write_record itself.
  const mode_t old_umask = ::umask(0);
  voxlet::Capability capability = voxlet::failure_capability("en-US", "why", "os");
  auto written = voxlet::write_record(target, voxlet::to_json(capability));
  ::umask(old_umask);
  watcher.join();
  ::close(watch);
  ASSERT_TRUE(written) << written.error().text;

  for (unsigned mode : seen_modes) EXPECT_EQ(mode, 0600u);
  EXPECT_EQ(mode_of(target), 0600u);
  const auto bytes = read_file(target);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *voxlet::encode(voxlet::to_json(capability)));  // replaced whole, no final newline
  // Nothing but the record is left in the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir->path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(VoxletRecords, WriteIntoAMissingDirectoryFails) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  // The absent parent directory is not created; the write fails as a Platform error.
  auto written = voxlet::write_record(dir->file("absent/record.json"),
                                      voxlet::to_json(voxlet::failure_result("en-US")));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, voxlet::HelperError::Kind::Platform);
}

}  // namespace
