/*
 * Tests write_private_diagnostic and its helpers, which keep one private text file per distinct
 * code and detail in a directory and count repeats in that file. Each file holds a body of code
 * and detail lines, then a count line, a first-seen line and a last-seen line in seconds. A repeat
 * rewrites those three lines in place. Time comes from a FixedClock given in milliseconds. The
 * tests check modes, redaction, name shaping, and what happens on damaged, saturated, symlinked,
 * concurrent and re-entrant writes.
 */
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "clock.hpp"
#include "diagnostic.hpp"
#include "storage_test_support.hpp"

namespace {

using namespace session_core;
using namespace session_core::diagnostic;
using storage_test::read_file;
using storage_test::TempDir;
namespace fs = std::filesystem;

// Builds the whole expected file: the body, then the three counter lines, each ending in a
// newline. Any extra or missing trailing text therefore fails the comparison.
std::string expected_file(const std::string& body, std::uint64_t count, std::uint64_t first, std::uint64_t last) {
  return body + "count=" + std::to_string(count) + "\nfirst_seen_epoch_seconds=" + std::to_string(first) +
         "\nlast_seen_epoch_seconds=" + std::to_string(last) + "\n";
}

TEST(Diagnostic, FirstWriteThenARepeatRaisesTheCountInTheSameFile) {
  TempDir tmp;
  const fs::path dir = tmp / "diagnostics";
  // FixedClock works in milliseconds, so 1'700'000'000'000 ms is stored as 1'700'000'000 seconds.
  clock::FixedClock clock(1'700'000'000'000);
  auto first = write_private_diagnostic(dir, "worker_cleanup_failed", "worker stopped", clock);
  ASSERT_TRUE(first) << storage::display(first.error());
  EXPECT_EQ(first->filename(), "worker_cleanup_failed-142a2316-e3ff-ccea-368a-51482e575542.txt");
  // The new directory must be owner-only (0700) and the diagnostic file owner read-write (0600).
  EXPECT_EQ(storage_test::mode_of(dir), 0700u);
  EXPECT_EQ(storage_test::mode_of(*first), 0600u);
  const std::string body = "code=worker_cleanup_failed\ndetail=worker stopped\n";
  EXPECT_EQ(read_file(*first), expected_file(body, 1, 1'700'000'000, 1'700'000'000));

  // Five seconds later the same code and detail go to the same file. The count becomes 2,
  // first-seen stays, last-seen becomes 1'700'000'005, and the directory still holds one entry.
  clock.advance_ms(5'000);
  auto second = write_private_diagnostic(dir, "worker_cleanup_failed", "worker stopped", clock);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*first), expected_file(body, 2, 1'700'000'000, 1'700'000'005));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(Diagnostic, DetailIsRedactedWordByWordOnOneLine) {
  // Each word holding a slash, an at sign, an equals sign or a backslash becomes [redacted].
  // Whitespace runs, including the newline and indent, collapse to one space.
  EXPECT_EQ(redact_detail("failed at /home/u/f user@example.com a=b back\\slash ok\n  next"),
            "failed at [redacted] [redacted] [redacted] [redacted] ok next");
  // Tab, no-break space, em space and CRLF all count as whitespace, and leading and trailing runs
  // are dropped.
  EXPECT_EQ(redact_detail("  lead\ttab\u00a0nbsp\u2003em\r\nend  "), "lead tab nbsp em end");
  EXPECT_EQ(redact_detail(""), "");
}

TEST(Diagnostic, CodePartKeepsOnlyLowerCaseDigitsAndUnderscore) {
  // Uppercase letters and the hyphen are dropped, so "Bad-Code" keeps a, d, o, d, e. A code with
  // nothing left falls back to "diagnostic", and 80 characters are cut to 64.
  EXPECT_EQ(diagnostic_code_part("Bad-Code"), "adode");
  EXPECT_EQ(diagnostic_code_part("---"), "diagnostic");
  EXPECT_EQ(diagnostic_code_part(std::string(80, 'a')), std::string(64, 'a'));
  TempDir tmp;
  clock::FixedClock clock(0);
  auto path = write_private_diagnostic(tmp.path(), "Bad-Code", "x", clock);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->filename().string().starts_with("adode-"));
  // Only the file name uses the shaped code; the body keeps the code exactly as given.
  EXPECT_TRUE(read_file(*path).starts_with("code=Bad-Code\n"));
  auto none = write_private_diagnostic(tmp.path(), "---", "x", clock);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->filename().string().starts_with("diagnostic-"));
}

TEST(Diagnostic, LongDetailIsCutOnACharacterBoundary) {
  std::string detail;
  while (detail.size() < 20000) detail += "\u00e9";  // two bytes each
  const std::string body = diagnostic_body("c", detail);
  ASSERT_LE(body.size(), kBodyLimit + 1);
  EXPECT_EQ(body.back(), '\n');
  // "code=c\ndetail=" is 14 bytes; the é run starts on an even offset, so the
  // limit (odd) falls inside a character and the cut backs up one byte.
  EXPECT_EQ(body.size(), kBodyLimit);
  // 0xC3 is the UTF-8 lead byte of é. It never sits just before the closing newline, so no half
  // character is kept.
  EXPECT_NE(static_cast<unsigned char>(body[body.size() - 2]), 0xC3);
  TempDir tmp;
  clock::FixedClock clock(0);
  auto path = write_private_diagnostic(tmp.path(), "c", detail, clock);
  ASSERT_TRUE(path);
  // The file name comes from the cut body, so the stored body is exactly what diagnostic_body
  // returns.
  EXPECT_EQ(path->filename(), diagnostic_file_name("c", body));
  EXPECT_TRUE(read_file(*path).starts_with(body + "count=1\n"));
}

TEST(Diagnostic, DamagedOrSaturatedCounts) {
  TempDir tmp;
  clock::FixedClock clock(2'000'000'000);
  const std::string body = diagnostic_body("c", "d");
  const fs::path path = tmp / diagnostic_file_name("c", body);

  // A count that does not parse counts as damage. The file restarts at count 1, with both times at
  // now: 2'000'000'000 ms, which is 2'000'000 seconds.
  storage_test::write_file(path, body + "count=x\nfirst_seen_epoch_seconds=5\nlast_seen_epoch_seconds=6\n");
  ASSERT_TRUE(write_private_diagnostic(tmp.path(), "c", "d", clock));
  EXPECT_EQ(read_file(path), expected_file(body, 1, 2'000'000, 2'000'000));

  // A count already at the 64-bit maximum stays there instead of wrapping. Despite the CRLF
  // endings and the missing last-seen line, first-seen 5 survives and last-seen becomes now.
  storage_test::write_file(path, body + "count=18446744073709551615\r\nfirst_seen_epoch_seconds=5\r\n");
  ASSERT_TRUE(write_private_diagnostic(tmp.path(), "c", "d", clock));
  EXPECT_EQ(read_file(path), expected_file(body, 18446744073709551615ull, 5, 2'000'000));

  // Far larger than anything this writer produces: treated as damaged.
  storage_test::write_file(path, "count=7\n" + std::string(40000, 'z'));
  ASSERT_TRUE(write_private_diagnostic(tmp.path(), "c", "d", clock));
  EXPECT_EQ(read_file(path), expected_file(body, 1, 2'000'000, 2'000'000));
}

TEST(Diagnostic, ClockBeforeTheEpochCountsAsZero) {
  TempDir tmp;
  // -5'000 ms lies before the epoch, so both stored times clamp to 0.
  clock::FixedClock clock(-5'000);
  auto path = write_private_diagnostic(tmp.path(), "c", "d", clock);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_file(*path), expected_file(diagnostic_body("c", "d"), 1, 0, 0));
}

TEST(Diagnostic, SymlinkInPlaceOfTheFileIsNotFollowed) {
  TempDir tmp;
  const fs::path dir = tmp / "diagnostics";
  fs::create_directory(dir);
  const std::string body = diagnostic_body("c", "d");
  storage_test::write_file(tmp / "victim", "keep me");
  // A symlink sits at the exact name the writer will use. The write reports failure, and the file
  // the link points to keeps its text.
  fs::create_symlink(tmp / "victim", dir / diagnostic_file_name("c", body));
  clock::FixedClock clock(0);
  EXPECT_FALSE(write_private_diagnostic(dir, "c", "d", clock));
  EXPECT_EQ(read_file(tmp / "victim"), "keep me");
}

TEST(Diagnostic, ConcurrentWritersCountEveryRepeat) {
  TempDir tmp;
  clock::FixedClock clock(1'000);
  std::vector<std::thread> threads;
  // Four threads each write the same diagnostic ten times through one shared clock. A final count
  // of 40 shows that no repeat was lost between reading and rewriting the file.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(write_private_diagnostic(tmp.path(), "c", "d", clock));
    });
  }
  for (auto& t : threads) t.join();
  const fs::path path = tmp / diagnostic_file_name("c", diagnostic_body("c", "d"));
  // The leading newline ties the match to a whole count line.
  EXPECT_TRUE(read_file(path).find("\ncount=40\n") != std::string::npos) << read_file(path);
}

}  // namespace

namespace {

// A clock that, when read inside the writer, tries to write a diagnostic of
// its own: what a panic raised inside the writer would do from the hook.
class ReentrantClock final : public session_core::clock::Clock {
 public:
  explicit ReentrantClock(fs::path dir) : dir_(std::move(dir)) {}
  // On the first read it runs one nested write with its own FixedClock and keeps the result.
  // inner_done_ is set before that write, so later reads by the outer write skip it. Every read
  // returns 1'000 ms.
  std::int64_t now_unix_ms() const override {
    if (!inner_done_) {
      inner_done_ = true;
      session_core::clock::FixedClock fixed(0);
      inner_ = session_core::diagnostic::write_private_diagnostic(dir_, "panic", "inner", fixed);
    }
    return 1'000;
  }
  // Mutable because now_unix_ms is const; public so the test can inspect them afterwards.
  mutable bool inner_done_ = false;
  // Starts as a success holding an empty path, so a failure here can only come from the nested
  // write.
  mutable session_core::storage::IoResult<fs::path> inner_ = fs::path();

 private:
  fs::path dir_;
};

TEST(Diagnostic, WriteFromInsideTheWriterFailsInsteadOfWaitingForItself) {
  TempDir tmp;
  ReentrantClock clock(tmp.path());
  // The outer write reads the clock mid-write, which starts the nested write. The outer write
  // still succeeds, while the nested one fails with EDEADLK instead of blocking.
  auto outer = session_core::diagnostic::write_private_diagnostic(tmp.path(), "c", "d", clock);
  ASSERT_TRUE(outer);
  ASSERT_TRUE(clock.inner_done_);
  ASSERT_FALSE(clock.inner_);
  EXPECT_TRUE(clock.inner_.error().is_errno(EDEADLK));
  // Outside the writer the same thread writes normally again.
  session_core::clock::FixedClock fixed(0);
  EXPECT_TRUE(session_core::diagnostic::write_private_diagnostic(tmp.path(), "panic", "inner", fixed));
}

}  // namespace
