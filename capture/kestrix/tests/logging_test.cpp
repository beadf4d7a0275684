/*
 * Exercises the structured logger by handing it the write end of a pipe and reading back what it
 * wrote from the read end. Each test splits the drained text on newlines and requires every piece
 * to parse as strict JSON, so a line cut short or two lines run together fail. The tests check the
 * fields of single lines, that lines from several threads arrive whole, and the exact text of
 * timestamps and numbers.
 */
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Utils/kestrix_logging.hpp"
#include "json.hpp"

namespace {

using kestrix::LogContext;
using kestrix::StderrJSONLogger;

// Reads until read returns zero or an error, so it returns only once every write end of the pipe
// is closed.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(StructuredLog, LinesCarryTimestampTypeAndOptionalContext) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    StderrJSONLogger log(p[1]);
    log.info("plain");
    log.debug("with/slash", LogContext{});
    log.error("ctx", LogContext{{"status", "-50"}});
  }
  ::close(p[1]);
  const std::string text = drain(p[0]);
  ::close(p[0]);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // Every line must end in a newline; text left after the last newline fails here.
    ASSERT_NE(nl, std::string::npos);
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  ASSERT_EQ(lines.size(), 3u);
  // The slash in the message is written escaped, as \/.
  EXPECT_NE(lines[1].find("with\\/slash"), std::string::npos);
  const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)");
  std::vector<session_core::json::Json> parsed;
  for (const auto& l : lines) {
    auto j = session_core::json::parse_strict(l);
    ASSERT_TRUE(j.has_value()) << l;
    EXPECT_TRUE(std::regex_match((*j)["timestamp"].get<std::string>(), stamp));
    parsed.push_back(*j);
  }
  EXPECT_EQ(parsed[0]["message_type"], "info");
  // A line logged without a context has no context key at all, while an empty LogContext still
  // yields an empty object.
  EXPECT_FALSE(parsed[0]["data"].contains("context"));
  EXPECT_EQ(parsed[1]["message_type"], "debug");
  EXPECT_TRUE(parsed[1]["data"]["context"].is_object());
  EXPECT_TRUE(parsed[1]["data"]["context"].empty());
  EXPECT_EQ(parsed[2]["data"]["context"]["status"], "-50");
}

TEST(StructuredLog, ConcurrentLinesNeverInterleave) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string text;
  // The reader drains concurrently because 800 lines could fill the pipe and block the writing
  // threads before anything is read.
  std::thread reader([&] { text = drain(p[0]); });
  {
    StderrJSONLogger log(p[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.info("line from thread " + std::to_string(t));
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  std::size_t count = 0, pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_TRUE(session_core::json::parse_strict(text.substr(pos, nl - pos)).has_value());
    ++count;
    pos = nl + 1;
  }
  // Four threads of 200 lines each give 800 parsed lines, none lost or merged.
  EXPECT_EQ(count, 800u);
}

TEST(StructuredLog, TimestampsAndNumbersHaveTheirFixedForms) {
  EXPECT_EQ(kestrix::format_log_timestamp(0), "1970-01-01T00:00:00.000Z");
  // The argument is milliseconds since the epoch: 1'700'000'000'007 ms is 1'700'000'000 s plus 7
  // ms, printed as .007.
  EXPECT_EQ(kestrix::format_log_timestamp(1'700'000'000'007), "2023-11-14T22:13:20.007Z");
  // Whole numbers keep one fractional digit, so 16000 prints as 16000.0 rather than 16000.
  EXPECT_EQ(kestrix::format_double(16000), "16000.0");
  EXPECT_EQ(kestrix::format_double(5.0), "5.0");
  EXPECT_EQ(kestrix::format_double(0.2), "0.2");
}

}  // namespace
