/*
 * Diagnostics helpers: names for message types, a UTC millisecond timestamp, round-trip double
 * text, and a logger that turns each message into one compact JSON line written to a descriptor.
 * debug, info and error wrap the text and optional context pairs into a data object and go through
 * writeMessage, which adds the timestamp and type name. The process-wide logger is kept behind a
 * mutex and created lazily.
 */
#include "Utils/kestrix_logging.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "clock.hpp"

namespace kestrix {

std::string_view message_type_name(MessageType type) {
  switch (type) {
    case MessageType::metadata: return "metadata";
    case MessageType::streamStart: return "stream_start";
    case MessageType::streamStop: return "stream_stop";
    case MessageType::info: return "info";
    case MessageType::error: return "error";
    case MessageType::debug: return "debug";
  }
  // Reached only for a value outside the enumerators, which is then named as info.
  return "info";
}

// An exact match against the wire names, so "stream_start" is accepted but "streamStart" is not.
std::optional<MessageType> message_type_from_string(std::string_view text) {
  for (auto t : {MessageType::metadata, MessageType::streamStart, MessageType::streamStop,
                 MessageType::info, MessageType::error, MessageType::debug}) {
    if (message_type_name(t) == text) return t;
  }
  return std::nullopt;
}

std::string format_log_timestamp(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  // C++ division truncates toward zero, so negative times are floored here: −1 ms gives seconds −1
  // and millis 999, which formats as 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                (utc.tm_mon + 1) % 100, utc.tm_mday % 100, utc.tm_hour % 100, utc.tm_min % 100,
                utc.tm_sec % 100, static_cast<int>(millis) % 1000);
  return buf;
}

std::string format_double(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc{}) return "nan";
  std::string text(buf, end);
  // to_chars gives the shortest round-trip text. ".0" is added only when there is no point or
  // exponent: 16000 gives "16000.0", 1e+20 is kept as is, and nan and inf get no suffix.
  if (std::isfinite(value) && text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

void StderrJSONLogger::debug(std::string_view message, const std::optional<LogContext>& context) {
  log(MessageType::debug, message, context);
}
void StderrJSONLogger::info(std::string_view message, const std::optional<LogContext>& context) {
  log(MessageType::info, message, context);
}
void StderrJSONLogger::error(std::string_view message, const std::optional<LogContext>& context) {
  log(MessageType::error, message, context);
}

void StderrJSONLogger::log(MessageType type, std::string_view message,
                           const std::optional<LogContext>& context) {
  using session_core::json::Json;
  Json data = Json::object();
  data["message"] = std::string(message);
  if (context) {
    Json ctx = Json::object();
    for (const auto& [k, v] : *context) ctx[k] = v;
    data["context"] = std::move(ctx);
  }
  writeMessage(type, data);
}

void StderrJSONLogger::writeMessage(MessageType type,
                                    const std::optional<session_core::json::Json>& data) {
  using session_core::json::Json;
  Json line = Json::object();
  line["timestamp"] = format_log_timestamp(session_core::clock::system_clock().now_unix_ms());
  line["message_type"] = std::string(message_type_name(type));
  if (data) line["data"] = *data;
  session_core::json::WriteOptions options;
  options.pretty = false;
  options.escape_solidus = true;
  options.final_newline = true;
  auto text = session_core::json::write(line, options);
  if (!text) return;  // a message that cannot be encoded is dropped
  // One write per line: concurrent lines stay whole.
  std::string_view rest = *text;
  // A partial write continues from where it stopped and EINTR retries. A zero or failed write
  // abandons the rest of the line silently.
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

namespace KestrixLogging {
namespace {
// g_mutex guards every read and replacement of g_logger.
std::mutex g_mutex;
std::shared_ptr<KestrixLogger> g_logger;
}  // namespace

// Callers get a shared_ptr, so a logger already in use stays alive after set_logger replaces it.
// After set_logger(nullptr), the next call creates a new stderr logger.
std::shared_ptr<KestrixLogger> logger() {
  std::lock_guard lock(g_mutex);
  if (!g_logger) g_logger = std::make_shared<StderrJSONLogger>();
  return g_logger;
}

void set_logger(std::shared_ptr<KestrixLogger> logger) {
  std::lock_guard lock(g_mutex);
  g_logger = std::move(logger);
}
}  // namespace KestrixLogging

}  // namespace kestrix
