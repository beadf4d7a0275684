// The capture package's diagnostics: one process-wide logger that writes one
// compact JSON object per line on standard error. Nothing in the system reads
// these lines; they are for a person running the helper by hand.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"

namespace kestrix {

enum class MessageType { metadata, streamStart, streamStop, info, error, debug };

// "metadata", "stream_start", "stream_stop", "info", "error", "debug".
std::string_view message_type_name(MessageType type);
std::optional<MessageType> message_type_from_string(std::string_view text);

// Details of a message, kept in the order given.
using LogContext = std::vector<std::pair<std::string, std::string>>;

class KestrixLogger {
 public:
  virtual ~KestrixLogger() = default;
  virtual void debug(std::string_view message, const std::optional<LogContext>& context) = 0;
  virtual void info(std::string_view message, const std::optional<LogContext>& context) = 0;
  virtual void error(std::string_view message, const std::optional<LogContext>& context) = 0;
  // A typed message with an optional payload; the default drops it.
  virtual void writeMessage(MessageType, const std::optional<session_core::json::Json>&) {}

  void debug(std::string_view message) { debug(message, std::nullopt); }
  void info(std::string_view message) { info(message, std::nullopt); }
  void error(std::string_view message) { error(message, std::nullopt); }
};

// {"timestamp": "YYYY-MM-DDTHH:MM:SS.mmmZ", "message_type": ..., "data": {...}}
// with "/" escaped, followed by a line feed, written to `fd` in one write so
// that lines from concurrent threads never interleave.
class StderrJSONLogger final : public KestrixLogger {
 public:
  explicit StderrJSONLogger(int fd = 2) : fd_(fd) {}
  using KestrixLogger::debug;
  using KestrixLogger::error;
  using KestrixLogger::info;
  void debug(std::string_view message, const std::optional<LogContext>& context) override;
  void info(std::string_view message, const std::optional<LogContext>& context) override;
  void error(std::string_view message, const std::optional<LogContext>& context) override;
  void writeMessage(MessageType type, const std::optional<session_core::json::Json>& data) override;

 private:
  void log(MessageType type, std::string_view message, const std::optional<LogContext>& context);
  int fd_;
};

// The UTC time form of the log lines, with exactly three fractional digits.
std::string format_log_timestamp(std::int64_t unix_ms);

// Shortest decimal text that reads back as the same double, always with a
// digit after the point (16000 gives "16000.0").
std::string format_double(double value);

namespace KestrixLogging {
// The process-wide logger; created on first use (a StderrJSONLogger).
std::shared_ptr<KestrixLogger> logger();
// Replaces the logger for every later call.
void set_logger(std::shared_ptr<KestrixLogger> logger);
}  // namespace KestrixLogging

}  // namespace kestrix
