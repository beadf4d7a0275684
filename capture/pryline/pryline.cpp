#include "pryline.hpp"

#include "json.hpp"

namespace pryline {

namespace {

using session_core::json::Json;

constexpr std::string_view kUsage =
    "pryline takes exactly one of: status, request-microphone, request-system-audio";

capture_common::Deadline deadline() { return std::chrono::steady_clock::now() + kServerDeadline; }

// Adds the schema and prints the record as one compact line with sorted keys.
// A record that cannot be encoded (a mode word that is not UTF-8) gives no
// line at all, only the fixed text on standard error.
Outcome emit(Json record, int exit_status) {
  record["schema"] = std::string(kSchema);
  session_core::json::WriteOptions options;
  options.pretty = false;
  options.sort_keys = true;
  options.final_newline = true;
  auto line = session_core::json::write(record, options);
  if (!line) return Outcome{"", "pryline could not encode its result\n", 2};
  return Outcome{std::move(*line), "", exit_status};
}

Outcome probe_failed(std::string detail) {
  Json record = Json::object();
  record["outcome"] = "probe-failed";
  record["detail"] = std::move(detail);
  return emit(std::move(record), 2);
}

Outcome report_status(const capture_common::SoundServerAccess& access) {
  Json record = Json::object();
  record["action"] = "status";
  record["microphone"] = std::string(capture_common::microphone_word(access.check_microphone(deadline())));
  record["system_audio"] = "unmeasured";
  record["system_audio_detail"] = "run request-system-audio; creating a tap is the only check";
  return emit(std::move(record), 0);
}

// There is no prompt to show on Linux: the state is never "not-determined",
// so the answer is always the current state with `prompted` false.
Outcome request_microphone(const capture_common::SoundServerAccess& access) {
  Json record = Json::object();
  record["action"] = "request-microphone";
  record["prompted"] = false;
  record["microphone"] = std::string(capture_common::microphone_word(access.check_microphone(deadline())));
  return emit(std::move(record), 0);
}

// Opening a record stream on the system audio is the only check; a refusal is
// an answer, not a failure of the probe.
Outcome request_system_audio(const capture_common::SoundServerAccess& access) {
  const capture_common::StreamAccess answer = access.check_system_audio(deadline());
  Json record = Json::object();
  record["action"] = "request-system-audio";
  record["system_audio"] = std::string(capture_common::system_audio_word(answer));
  record["status"] = answer.state == capture_common::AccessState::Granted ? 0 : answer.error;
  return emit(std::move(record), 0);
}

}  // namespace

Outcome run(const std::vector<std::string>& arguments,
            const capture_common::SoundServerAccess& access) {
  if (arguments.size() != 1) return probe_failed(std::string(kUsage));
  const std::string& mode = arguments.front();
  if (mode == "status") return report_status(access);
  if (mode == "request-microphone") return request_microphone(access);
  if (mode == "request-system-audio") return request_system_audio(access);
  return probe_failed("unknown mode " + mode +
                      "; expected status, request-microphone, or request-system-audio");
}

}  // namespace pryline
