/*
 * Exercises the app-data writer lock against real second processes, forked with pipes carrying
 * their result and their release, then checks how acquire treats unsafe lock files, a root that is
 * not private and a creation race staged through the WriterLockSteps hook. It also covers
 * meeting_dir's refusal of traversal and the in-process MeetingStorageCoordination, whose leases
 * allow one holder per meeting id and wait on its sequence lock. A sequence lock dropped during
 * exception unwinding leaves the coordination unavailable from then on.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "storage_test_support.hpp"
#include "writer_lock.hpp"

namespace {

using namespace session_core;
using retention::AppDataWriterLock;
using retention::AppDataWriterLockError;
using storage_test::TempDir;
using storage_test::write_file;
namespace fs = std::filesystem;
namespace mc = session_core::meeting_coordination;

// Turns the outcome into "ok" or the error's display text so tests compare plain strings; the lock
// is local, so it is released before this returns.
std::string acquire_text(const storage::StorageRoot& root, const retention::WriterLockSteps& steps = {}) {
  auto lock = AppDataWriterLock::acquire(root, steps);
  return lock ? "ok" : std::string(retention::display(lock.error()));
}

// Runs acquire in a forked child (a real second process) and returns what it
// reported. The child holds its lock until `release_fd` reaches end of file
// when one is given, after writing its result.
struct Child {
  // Stays -1 until start_child fills the struct from a successful fork.
  pid_t pid = -1;
  // Parent's read end of the pipe that carries the child's single result line.
  int result_fd = -1;
  int release_fd = -1;  // parent's write end; closing it lets the child exit
};

// Aborts when either pipe cannot be made, because the tests below have no way to run without both.
Child start_child(const storage::StorageRoot& root) {
  int result[2];
  int release[2];
  if (::pipe(result) != 0 || ::pipe(release) != 0) std::abort();
  pid_t pid = ::fork();
  // In the child, the unused pipe ends are closed first so that EOF on the release pipe arrives
  // once the parent closes its own end.
  if (pid == 0) {
    ::close(result[0]);
    ::close(release[1]);
    auto lock = AppDataWriterLock::acquire(root);
    std::string text = lock ? "ok" : std::string(retention::display(lock.error()));
    text += '\n';
    // Exit code 3 on a failed write makes finish_child's expectation fail.
    if (::write(result[1], text.data(), text.size()) < 0) ::_exit(3);
    char c;
    // Blocks until the parent closes the release pipe, keeping lock in scope the whole time; _exit
    // skips destructors and test-framework teardown, so the process exit is what lets go of the
    // lock.
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(result[1]);
  ::close(release[0]);
  // The parent keeps only the result read end and the release write end.
  return Child{pid, result[0], release[1]};
}

// Reads one byte at a time until newline or EOF, blocking until the child has finished its acquire
// attempt.
std::string child_result(const Child& child) {
  std::string out;
  char c;
  while (::read(child.result_fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// Closing release_fd first ends the child's read loop; waiting before that would hang forever.
void finish_child(Child& child) {
  ::close(child.release_fd);
  ::close(child.result_fd);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct RootFixture {
  TempDir tmp;
  storage::StorageRoot root;
  // create is dereferenced unchecked, so a fixture whose root cannot be created fails right here.
  RootFixture() : root(*storage::StorageRoot::create(tmp / "data", tmp / "Resources")) {}
  fs::path lock_path() const { return root.path() / ".writer.lock"; }
};

TEST(AppDataWriterLock, MissingLockFileIsCreatedEmptyAndPrivate) {
  RootFixture f;
  auto lock = AppDataWriterLock::acquire(f.root);
  ASSERT_TRUE(lock) << retention::display(lock.error());
  // A lock file that acquire creates must be empty and readable and writable only by its owner.
  EXPECT_EQ(storage_test::mode_of(f.lock_path()), 0600u);
  EXPECT_EQ(fs::file_size(f.lock_path()), 0u);
  EXPECT_EQ(lock->root_path(), f.root.path());
  ASSERT_NE(lock->coordination(), nullptr);
}

TEST(AppDataWriterLock, SecondProcessIsRefusedWhileTheFirstHoldsIt) {
  RootFixture f;
  auto first = AppDataWriterLock::acquire(f.root);
  ASSERT_TRUE(first);

  Child second = start_child(f.root);
  // While the first holder is alive, a separate process gets this refusal text.
  EXPECT_EQ(child_result(second), "another app process may already be using private meeting storage");
  finish_child(second);

  // The first keeps working: its coordination serves leases, and it still
  // holds the lock against a further process.
  auto lease = first->coordination()->acquire("m1");
  EXPECT_TRUE(lease);
  Child third = start_child(f.root);
  EXPECT_EQ(child_result(third), "another app process may already be using private meeting storage");
  finish_child(third);
}

TEST(AppDataWriterLock, LockIsFreeAgainOnceItsHolderIsGone) {
  RootFixture f;
  Child holder = start_child(f.root);
  ASSERT_EQ(child_result(holder), "ok");
  // A lock held by another process refuses this one; once finish_child has let the holder exit,
  // the same call succeeds.
  EXPECT_EQ(acquire_text(f.root), "another app process may already be using private meeting storage");
  finish_child(holder);
  EXPECT_EQ(acquire_text(f.root), "ok");
}

// Each case builds a fresh root, spoils the lock path, and expects acquire to refuse it with the
// same message.
TEST(AppDataWriterLock, UnsafeLockFileIsNeverRepaired) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lock, const fs::path& tmp)> make;
  };
  const Case cases[] = {
      {"mode 0644", [](const fs::path& l, const fs::path&) { write_file(l, "", 0644); }},
      {"one byte of content", [](const fs::path& l, const fs::path&) { write_file(l, "x"); }},
      {"second hard link",
       [](const fs::path& l, const fs::path& t) {
         write_file(l, "");
         // Adds a second name for the lock file, giving it a link count of two.
         fs::create_hard_link(l, t / "other-link");
       }},
      {"symlink in its place",
       [](const fs::path& l, const fs::path& t) {
         write_file(t / "elsewhere", "");
         fs::create_symlink(t / "elsewhere", l);
       }},
      {"directory in its place", [](const fs::path& l, const fs::path&) { fs::create_directory(l); }},
  };
  for (const auto& c : cases) {
    RootFixture f;
    c.make(f.lock_path(), f.tmp.path());
    // The case name is streamed so a failure shows which spoiled file was accepted.
    EXPECT_EQ(acquire_text(f.root), "app-data writer lock could not be opened safely") << c.what;
  }
}

TEST(AppDataWriterLock, RootThatIsNotPrivateIsUnavailable) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> spoil;
  };
  const Case cases[] = {
      {"foreign owner", [](const fs::path& r) { ASSERT_EQ(::chown(r.c_str(), 65534, 65534), 0); }},
      {"extended attribute", [](const fs::path& r) { ASSERT_EQ(::setxattr(r.c_str(), "user.x", "1", 1, 0), 0); }},
      {"mode 0750", [](const fs::path& r) { ::chmod(r.c_str(), 0750); }},
  };
  for (const auto& c : cases) {
    // Without root the chown case cannot run, so it is recorded as a failure and not skipped
    // silently.
    if (std::string(c.what) == "foreign owner" && ::geteuid() != 0) {
      ADD_FAILURE() << "changing the owner needs root";
      continue;
    }
    RootFixture f;
    c.spoil(f.root.path());
    EXPECT_EQ(acquire_text(f.root), "app-data writer lock path is unavailable") << c.what;
  }
}

// Two instances starting together both find the lock file missing; whoever
// loses the creation must report the other instance, not an unsafe file.
TEST(AppDataWriterLock, CreationRaceLoserReportsTheOtherInstance) {
  {
    RootFixture f;
    Child winner;
    // The hook runs after this process has found the lock file missing; here a child creates and
    // locks the file first, so this process loses the race and must name the other instance.
    retention::WriterLockSteps steps{[&] {
      winner = start_child(f.root);
      ASSERT_EQ(child_result(winner), "ok");
    }};
    EXPECT_EQ(acquire_text(f.root, steps), "another app process may already be using private meeting storage");
    finish_child(winner);
  }
  {
    // The other instance created the file but has not yet locked it: this
    // process opens the same file and the flock decides.
    RootFixture f;
    // The file appears with default mode and nobody locking it, so this process opens it and wins
    // the flock.
    retention::WriterLockSteps steps{[&] { write_file(f.lock_path(), ""); }};
    EXPECT_EQ(acquire_text(f.root, steps), "ok");
  }
  {
    // The other instance is still setting its new file up.
    RootFixture f;
    // A 0400 file appearing mid-race is read as another instance still setting up, unlike the 0644
    // file that the unsafe-file test rejects.
    retention::WriterLockSteps steps{[&] { write_file(f.lock_path(), "", 0400); }};
    EXPECT_EQ(acquire_text(f.root, steps), "another app process may already be using private meeting storage");
  }
}

TEST(MeetingDir, ResolvesUnderMeetingsAndRefusesTraversal) {
  RootFixture f;
  auto dir = retention::meeting_dir(f.root, "m-1");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, f.root.path() / "meetings" / "m-1");
  // ".." is refused with kind Other rather than resolving outside meetings.
  auto bad = retention::meeting_dir(f.root, "..");
  ASSERT_FALSE(bad);
  EXPECT_EQ(storage::display(bad.error()), "application data path contains traversal");
  EXPECT_EQ(bad.error().kind, storage::IoError::Other);
}

// ---------------------------------------------------------------------------
// Coordination

TEST(MeetingCoordination, OneLeasePerMeeting) {
  mc::MeetingStorageCoordination c;
  // A second acquire of an id that is already held fails straight away instead of waiting.
  auto first = c.acquire("m1");
  ASSERT_TRUE(first);
  auto twice = c.acquire("m1");
  ASSERT_FALSE(twice);
  EXPECT_EQ(mc::display(twice.error()), "meeting is already active");
  auto other = c.acquire("m2");
  ASSERT_TRUE(other);
  {
    auto seq = c.lock_sequence();
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->active_meeting_ids(), (std::unordered_set<std::string>{"m1", "m2"}));
  }
  *first = std::move(*other);  // releases m1, keeps m2
  {
    // Move-assigning the m2 lease into first dropped first's m1 lease, so only m2 is still active.
    auto seq = c.lock_sequence();
    EXPECT_EQ(seq->active_meeting_ids(), (std::unordered_set<std::string>{"m2"}));
  }
  // The returned lease is a temporary that dies at the end of the statement, so m1 is free again
  // afterwards.
  EXPECT_TRUE(c.acquire("m1"));  // destroyed at once again
  { auto released = std::move(*first); }
  // Once first's lease is moved into a scoped local that dies, no meeting stays active.
  auto seq = c.lock_sequence();
  EXPECT_TRUE(seq->active_meeting_ids()->empty());
}

TEST(MeetingCoordination, LeaseWaitsForTheSequenceLock) {
  mc::MeetingStorageCoordination c;
  auto seq = c.lock_sequence();
  ASSERT_TRUE(seq);
  std::atomic<bool> about_to_acquire{false};
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    // The flag is set just before acquire, so the sleep below gives the thread time to reach it
    // and block.
    about_to_acquire = true;
    auto lease = c.acquire("m1");
    acquired = lease.has_value();
  });
  while (!about_to_acquire) std::this_thread::yield();
  // However long the other thread runs, it cannot get in while we hold the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // acquire waits on the held sequence lock instead of failing, so nothing has been granted yet.
  EXPECT_FALSE(acquired);
  EXPECT_TRUE(seq->active_meeting_ids()->empty());
  { auto release = std::move(*seq); }
  // Releasing the sequence lock lets the waiting acquire finish with a lease.
  other.join();
  EXPECT_TRUE(acquired);
}

// A sequence lock still held when an exception unwinds marks the coordination unavailable; after
// that both lock_sequence and acquire fail with Unavailable, while a lease taken earlier can still
// be destroyed.
TEST(MeetingCoordination, SequenceLockBrokenByAnUnwindingHolderStaysBroken) {
  mc::MeetingStorageCoordination c;
  auto lease = c.acquire("m1");
  ASSERT_TRUE(lease);
  try {
    auto seq = c.lock_sequence();
    ASSERT_TRUE(seq);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto seq = c.lock_sequence();
  ASSERT_FALSE(seq);
  EXPECT_EQ(mc::display(seq.error()), "meeting storage coordination is unavailable");
  auto again = c.acquire("m2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), mc::MeetingCoordinationError::Unavailable);
  { auto released = std::move(*lease); }  // releasing after the break must not hang or crash
}

}  // namespace
