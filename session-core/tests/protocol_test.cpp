/*
 * Tests the worker protocol: its fixed error texts, the serialised command line, the ready line
 * checked against the expected operation set, progress and result output lines, UUID parsing, and
 * RequestTracker, which checks each output against the single registered command. Helpers build
 * JSON values and write them as compact lines ending in a line feed, the form the parse functions
 * take. ready_json yields a valid ready event that tests alter one field at a time to provoke each
 * refusal. The tracker scripts register one command, feed outputs in order and check the outcome
 * of each step.
 */
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "supervision.hpp"
#include "uuid.hpp"

namespace session_core::protocol {
namespace {

using json::Json;

// A second, different meeting id, used to show that progress naming another meeting is refused.
constexpr const char* kMeeting = "6f1c5a8e-2b7d-4c3a-9e1f-0a2b3c4d5e6f";
constexpr const char* kOtherMeeting = "11111111-2222-4333-8444-555555555555";

// The refusal cases below show that every key here is required and none may be added; only the
// operation list varies between tests.
Json ready_json(Json operations) {
  return Json{{"schema", "worker-event/2"},
              {"event", "worker.ready"},
              {"protocol", 2},
              {"admission", "internal-alpha"},
              {"build", "b"},
              {"runtime", {{"kind", "bundled"}, {"digest", "d"}}},
              {"tap", {{"build", "t"}, {"available", true}}},
              {"models", Json::array({{{"id", "m"}, {"digest", "x"}, {"available", false}}})},
              {"operations", std::move(operations)}};
}

// Lists the resident operations by wire name, so the ready event matches the set parse_ready is
// given.
Json resident_names() {
  Json names = Json::array();
  for (auto op : supervision::internal_alpha_operations()) names.push_back(std::string(wire_name(op)));
  return names;
}

// The compact text plus one "\n"; this line feed counts toward kMaxFrameBytes.
std::string line_of(const Json& value) { return *json::write_compact(value) + "\n"; }

TEST(WorkerProtocol, ErrorTextsAreTheFixedOnes) {
  const std::vector<std::pair<ProtocolError, std::string>> table = {
      {ProtocolError::FrameTooLarge, "protocol frame exceeds its byte limit"},
      {ProtocolError::MalformedFrame, "protocol frame is malformed or outside the closed schema"},
      {ProtocolError::UnsupportedVersion, "worker protocol version is unsupported"},
      {ProtocolError::OperationSetMismatch,
       "worker operation set differs from the application registry"},
      {ProtocolError::RequestLimit, "request limit reached"},
      {ProtocolError::DuplicateRequest, "request identifier is already pending"},
      {ProtocolError::UnknownRequest, "result refers to an unknown request"},
      {ProtocolError::RepeatedTerminalResult, "request already produced a terminal result"},
      {ProtocolError::InvalidProgress, "progress event is invalid for the pending request"},
      {ProtocolError::RepeatedProgress, "progress event was emitted more than once"},
      {ProtocolError::IncoherentResult, "terminal result has an incoherent shape or event sequence"},
      {ProtocolError::OutputQueueFull, "worker output queue exceeded its bound"},
      {ProtocolError::ProgressRateExceeded, "worker progress event rate exceeded its bound"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(display(error), text);
}

TEST(WorkerProtocol, CommandIsOneCompactLineInDeclaredOrder) {
  auto command = WorkerCommand::create(Operation::TranscriptCreate,
                                       Json{{"meeting_id", kMeeting}, {"b/c", 1}});
  // Each create draws a fresh lower-case v4 request id, so two commands never share one.
  EXPECT_TRUE(uuid::is_lower_v4(command.request_id));
  EXPECT_NE(command.request_id, WorkerCommand::create(Operation::CaptureFinalize, {}).request_id);
  // Keys come out in the order schema, request_id, operation, arguments; argument keys keep their
  // given order, and "/" is not escaped.
  EXPECT_EQ(*command.to_line(),
            "{\"schema\":\"worker-command/2\",\"request_id\":\"" + command.request_id +
                "\",\"operation\":\"transcript.create\",\"arguments\":{\"meeting_id\":\"" +
                kMeeting + "\",\"b/c\":1}}\n");
  // A lone 0xff byte is not valid UTF-8, so serialising the command fails with MalformedFrame.
  auto bad = WorkerCommand::create(Operation::CaptureFinalize, Json{{"x", std::string("\xff")}});
  EXPECT_EQ(bad.to_line().error(), ProtocolError::MalformedFrame);
}

TEST(WorkerProtocol, ReadyLineOperationSetMustMatch) {
  const auto resident = supervision::internal_alpha_operations();
  ASSERT_EQ(resident.size(), 14u);
  EXPECT_TRUE(parse_ready(line_of(ready_json(resident_names())), resident));

  // One name too many or one too few is a mismatch, but a repeated name is accepted and collapsed,
  // leaving 14 operations.
  Json extra = resident_names();
  extra.push_back("capture.start");
  EXPECT_EQ(parse_ready(line_of(ready_json(extra)), resident).error(),
            ProtocolError::OperationSetMismatch);
  Json missing = resident_names();
  missing.erase(missing.begin());
  EXPECT_EQ(parse_ready(line_of(ready_json(missing)), resident).error(),
            ProtocolError::OperationSetMismatch);
  Json repeated = resident_names();
  repeated.push_back("capture.finalize");
  auto ready = parse_ready(line_of(ready_json(repeated)), resident);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->operations.size(), 14u);
  EXPECT_EQ(ready->admission, WorkerAdmission::InternalAlpha);
  ASSERT_EQ(ready->models.size(), 1u);
  EXPECT_EQ(ready->models[0].id, "m");
  // A one-operation ready line matches when the expected set holds just that operation.
  EXPECT_TRUE(parse_ready(line_of(ready_json({"speaker.suggest"})), {Operation::SpeakerSuggest}));
}

TEST(WorkerProtocol, ReadyLineRefusals) {
  const auto resident = supervision::internal_alpha_operations();
  // Applies one change to a valid ready event and parses the result.
  auto with = [&](auto change) {
    Json j = ready_json(resident_names());
    change(j);
    return parse_ready(line_of(j), resident);
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    ProtocolError expected;
  };
  // protocol must be an in-range integer; 70000, -1, 2.0 and "2" are malformed, while 3 is well
  // formed but an unsupported version.
  const std::vector<Case> cases = {
      {"unknown operation", [](Json& j) { j["operations"].push_back("profile.delete"); },
       ProtocolError::MalformedFrame},
      {"extra top key", [](Json& j) { j["extra"] = 1; }, ProtocolError::MalformedFrame},
      {"extra nested key", [](Json& j) { j["tap"]["x"] = 1; }, ProtocolError::MalformedFrame},
      {"extra model key", [](Json& j) { j["models"][0]["x"] = 1; }, ProtocolError::MalformedFrame},
      {"missing key", [](Json& j) { j.erase("build"); }, ProtocolError::MalformedFrame},
      {"protocol 70000", [](Json& j) { j["protocol"] = 70000; }, ProtocolError::MalformedFrame},
      {"protocol -1", [](Json& j) { j["protocol"] = -1; }, ProtocolError::MalformedFrame},
      {"protocol 2.0", [](Json& j) { j["protocol"] = 2.0; }, ProtocolError::MalformedFrame},
      {"protocol text", [](Json& j) { j["protocol"] = "2"; }, ProtocolError::MalformedFrame},
      {"protocol 3", [](Json& j) { j["protocol"] = 3; }, ProtocolError::UnsupportedVersion},
      {"wrong runtime kind", [](Json& j) { j["runtime"]["kind"] = "system"; },
       ProtocolError::MalformedFrame},
      {"unknown admission", [](Json& j) { j["admission"] = "beta"; }, ProtocolError::MalformedFrame},
      {"wrong event", [](Json& j) { j["event"] = "capture.state"; }, ProtocolError::MalformedFrame},
      {"available as text", [](Json& j) { j["tap"]["available"] = "yes"; },
       ProtocolError::MalformedFrame},
  };
  for (const auto& c : cases) {
    auto r = with(c.change);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
  // Text after the line feed, or a repeated key anywhere in the line, makes it malformed.
  EXPECT_EQ(parse_ready(line_of(ready_json(resident_names())) + "x", resident).error(),
            ProtocolError::MalformedFrame);
  EXPECT_EQ(parse_ready("{\"schema\":1,\"schema\":1}\n", resident).error(),
            ProtocolError::MalformedFrame);
}

TEST(WorkerProtocol, ReadyLineSizeLimitCountsTheLineFeed) {
  const auto resident = supervision::internal_alpha_operations();
  Json j = ready_json(resident_names());
  std::string base = line_of(j);
  j["build"] = std::string(kMaxFrameBytes - base.size() + 1, 'b');  // "b" was 1 byte
  std::string exact = line_of(j);
  ASSERT_EQ(exact.size(), kMaxFrameBytes);
  EXPECT_TRUE(parse_ready(exact, resident));
  // One byte more gives FrameTooLarge instead of a parse.
  j["build"] = j["build"].get<std::string>() + "b";
  EXPECT_EQ(parse_ready(line_of(j), resident).error(), ProtocolError::FrameTooLarge);
}

Json progress(const std::string& id, const char* state, const char* meeting = kMeeting) {
  return Json{{"schema", "worker-event/2"},
              {"request_id", id},
              {"event", "capture.state"},
              {"state", state},
              {"meeting_id", meeting}};
}

// The smallest result: schema, id and ok; a failure needs a code and recoverable added before the
// tracker accepts it.
Json result(const std::string& id, bool ok) {
  return Json{{"schema", "worker-result/2"}, {"request_id", id}, {"ok", ok}};
}

// Records a failure against the test and returns an empty WorkerOutput, so scripts can continue.
WorkerOutput output_of(const Json& j) {
  auto parsed = parse_output(line_of(j));
  EXPECT_TRUE(parsed) << j.dump();
  return parsed ? *parsed : WorkerOutput{};
}

TEST(WorkerProtocol, OutputLinesAreProgressOrResult) {
  const std::string id = uuid::new_v4();
  auto p = parse_output(line_of(progress(id, "transcribing")));
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<WorkerProgress>(*p).state, CaptureProgressState::Transcribing);

  Json r = result(id, false);
  r["code"] = "transcription_failed";
  // A null recoverable is accepted and reads as false.
  r["recoverable"] = nullptr;
  auto parsed = parse_output(line_of(r));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(std::get<WorkerResult>(*parsed).code, ResultCode::TranscriptionFailed);
  EXPECT_FALSE(std::get<WorkerResult>(*parsed).recoverable);

  // Refused here: a ready event, an extra key, an unknown state, a request id that is not a UUID,
  // an unknown code, a digest that is not text, null digests, a missing ok, and a non-object.
  const std::vector<Json> malformed = {
      ready_json(resident_names()),  // a second ready event
      [&] { Json j = progress(id, "transcribing"); j["x"] = 1; return j; }(),
      [&] { Json j = progress(id, "paused"); return j; }(),
      [&] { Json j = progress("not-a-uuid", "transcribing"); return j; }(),
      [&] { Json j = result(id, true); j["code"] = "unknown_code"; return j; }(),
      [&] { Json j = result(id, true); j["artifact_digests"] = {{"a", 1}}; return j; }(),
      [&] { Json j = result(id, true); j["artifact_digests"] = nullptr; return j; }(),
      [&] { Json j = result(id, true); j.erase("ok"); return j; }(),
      Json::array(),
  };
  for (const auto& j : malformed) {
    EXPECT_EQ(parse_output(line_of(j)).error(), ProtocolError::MalformedFrame) << j.dump();
  }
  // kMaxFrameBytes + 1 spaces exceed the limit, which is reported ahead of any parse error.
  EXPECT_EQ(parse_output(std::string(kMaxFrameBytes + 1, ' ')).error(), ProtocolError::FrameTooLarge);
}

TEST(WorkerProtocol, RepeatedArtifactNameKeepsItsLaterValue) {
  const std::string id = uuid::new_v4();
  const std::string head = "{\"schema\":\"worker-result/2\",\"request_id\":\"" + id + "\",\"ok\":true,";
  // Only inside artifact_digests is a repeated name tolerated: the later value wins, so "a" maps
  // to "3" and two entries remain.
  auto parsed = parse_output(head + "\"artifact_digests\":{\"a\":\"1\",\"b\":\"2\",\"a\":\"3\"}}\n");
  ASSERT_TRUE(parsed);
  const auto& digests = std::get<WorkerResult>(*parsed).artifact_digests;
  EXPECT_EQ(digests.at("a"), "3");
  EXPECT_EQ(digests.size(), 2u);
  // Everywhere else a repeated key is still refused.
  EXPECT_EQ(parse_output(head + "\"ok\":true}\n").error(), ProtocolError::MalformedFrame);
  EXPECT_EQ(parse_output(head + "\"artifact_digests\":{},\"artifact_digests\":{}}\n").error(),
            ProtocolError::MalformedFrame);
  // parse_strict names the repeated key in its message.
  EXPECT_EQ(json::parse_strict("{\"artifact_digests\":{\"a\":1,\"a\":2}}").error().message,
            "duplicate key \"a\"");
}

TEST(WorkerProtocol, UuidsCompareAsValues) {
  // Hex case does not matter, and the version digit is not checked.
  EXPECT_EQ(parse_uuid("6F1C5A8E-2B7D-4C3A-9E1F-0A2B3C4D5E6F"), parse_uuid(kMeeting));
  EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000"));  // any version
  // Refused: empty, no hyphens, a non-hex digit, an underscore in place of a hyphen, and braces.
  for (const char* bad : {"", "6f1c5a8e2b7d4c3a9e1f0a2b3c4d5e6f", "6f1c5a8e-2b7d-4c3a-9e1f-0a2b3c4d5e6g",
                          "6f1c5a8e-2b7d-4c3a-9e1f_0a2b3c4d5e6f", "{6f1c5a8e-2b7d-4c3a-9e1f-0a2b3c4d5e6}"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
}

TEST(RequestTracker, RegisterRefusals) {
  RequestTracker tracker;
  auto create = WorkerCommand::create(Operation::TranscriptCreate, Json{{"meeting_id", kMeeting}});
  // transcript.create needs an object argument holding meeting_id as a UUID string; each refused
  // command leaves nothing pending.
  for (const Json& args : {Json(nullptr), Json::object(), Json{{"meeting_id", 5}},
                           Json{{"meeting_id", "not-a-uuid"}}, Json::array({kMeeting})}) {
    auto c = WorkerCommand::create(Operation::TranscriptCreate, args);
    EXPECT_EQ(tracker.register_command(c).error(), ProtocolError::MalformedFrame) << args.dump();
    EXPECT_FALSE(tracker.has_pending());
  }
  // The tracker holds one pending request, so a second registration gives RequestLimit.
  EXPECT_TRUE(tracker.register_command(WorkerCommand::create(Operation::CaptureFinalize, {})));
  EXPECT_EQ(tracker.register_command(create).error(), ProtocolError::RequestLimit);
}

TEST(RequestTracker, AnsweredIdCannotBeRegisteredAgain) {
  RequestTracker tracker;
  auto command = WorkerCommand::create(Operation::CaptureFinalize, Json::object());
  ASSERT_TRUE(tracker.register_command(command));
  // An answered id is remembered: registering it again is a duplicate, and a second result for it
  // is a repeated terminal result.
  ASSERT_TRUE(tracker.observe(output_of(result(command.request_id, true))));
  EXPECT_EQ(tracker.register_command(command).error(), ProtocolError::DuplicateRequest);
  EXPECT_EQ(tracker.observe(output_of(result(command.request_id, true))).error(),
            ProtocolError::RepeatedTerminalResult);
}

// Each script registers one command, then feeds outputs; the last one's
// outcome is checked (the earlier ones must be accepted).
TEST(RequestTracker, ObservationScripts) {
  struct Step {
    Json output;  // request_id "ID" is replaced by the command's
    std::optional<ProtocolError> expected;
  };
  struct Script {
    const char* name;
    Operation operation;
    std::vector<Step> steps;
  };
  // The flags add the parts a failure must or must not carry: code and recoverable are required,
  // digests are refused.
  auto failed_result = [](bool with_code, bool with_recoverable, bool with_digest) {
    Json j = result("ID", false);
    if (with_code) j["code"] = "invalid_capture";
    if (with_recoverable) j["recoverable"] = true;
    if (with_digest) j["artifact_digests"] = {{"a", "b"}};
    return j;
  };
  // capture.start must report recording once before ok but may fail with no progress;
  // transcript.create may repeat transcribing; note.create accepts finishing; speaker.suggest and
  // capture.finalize accept no progress; ok may carry a null code, but not a code or recoverable.
  const std::vector<Script> scripts = {
      {"capture.start ok before recording", Operation::CaptureStart,
       {{result("ID", true), ProtocolError::IncoherentResult}}},
      {"capture.start failure before progress", Operation::CaptureStart,
       {{failed_result(true, true, false), std::nullopt}}},
      {"capture.start recording then ok", Operation::CaptureStart,
       {{progress("ID", "recording"), std::nullopt}, {result("ID", true), std::nullopt}}},
      {"capture.start second recording", Operation::CaptureStart,
       {{progress("ID", "recording"), std::nullopt},
        {progress("ID", "recording"), ProtocolError::RepeatedProgress}}},
      {"capture.start transcribing", Operation::CaptureStart,
       {{progress("ID", "transcribing"), ProtocolError::InvalidProgress}}},
      {"transcript.create many", Operation::TranscriptCreate,
       {{progress("ID", "transcribing"), std::nullopt},
        {progress("ID", "transcribing"), std::nullopt},
        {result("ID", true), std::nullopt}}},
      {"transcript.retry finishing", Operation::TranscriptRetry,
       {{progress("ID", "finishing"), ProtocolError::InvalidProgress}}},
      {"note.create finishing", Operation::NoteCreate,
       {{progress("ID", "finishing"), std::nullopt}}},
      {"speaker.suggest any progress", Operation::SpeakerSuggest,
       {{progress("ID", "transcribing"), ProtocolError::InvalidProgress}}},
      {"capture.finalize any progress", Operation::CaptureFinalize,
       {{progress("ID", "transcribing"), ProtocolError::InvalidProgress}}},
      {"other meeting", Operation::TranscriptCreate,
       {{progress("ID", "transcribing", kOtherMeeting), ProtocolError::InvalidProgress}}},
      {"ok with null code", Operation::CaptureFinalize,
       {{[] { Json j = result("ID", true); j["code"] = nullptr; return j; }(), std::nullopt}}},
      {"ok with recoverable false", Operation::CaptureFinalize,
       {{[] { Json j = result("ID", true); j["recoverable"] = false; return j; }(),
         ProtocolError::IncoherentResult}}},
      {"ok with code", Operation::CaptureFinalize,
       {{[] { Json j = result("ID", true); j["code"] = "runtime_missing"; return j; }(),
         ProtocolError::IncoherentResult}}},
      {"failure without code", Operation::CaptureFinalize,
       {{failed_result(false, true, false), ProtocolError::IncoherentResult}}},
      {"failure without recoverable", Operation::CaptureFinalize,
       {{failed_result(true, false, false), ProtocolError::IncoherentResult}}},
      {"failure with a digest", Operation::CaptureFinalize,
       {{failed_result(true, true, true), ProtocolError::IncoherentResult}}},
      {"ok with digests", Operation::CaptureFinalize,
       {{[] { Json j = result("ID", true); j["artifact_digests"] = {{"a", "b"}}; return j; }(),
         std::nullopt}}},
      {"unknown id", Operation::CaptureFinalize,
       {{result(uuid::new_v4(), true), ProtocolError::UnknownRequest}}},
  };
  for (const auto& script : scripts) {
    RequestTracker tracker;
    // Operations that name a meeting get the meeting_id argument that register_command requires.
    Json args = names_meeting(script.operation) ? Json{{"meeting_id", kMeeting}} : Json::object();
    auto command = WorkerCommand::create(script.operation, args);
    ASSERT_TRUE(tracker.register_command(command)) << script.name;
    for (const auto& step : script.steps) {
      Json j = step.output;
      // Swaps the placeholder for the real request id; a result built with a fresh id is left as
      // it is.
      if (j["request_id"] == "ID") j["request_id"] = command.request_id;
      auto observed = tracker.observe(output_of(j));
      if (step.expected) {
        ASSERT_FALSE(observed) << script.name;
        EXPECT_EQ(observed.error(), *step.expected) << script.name;
      } else {
        EXPECT_TRUE(observed) << script.name;
      }
    }
  }
}

TEST(RequestTracker, CancelledRequestLeavesNoTrace) {
  RequestTracker tracker;
  auto command = WorkerCommand::create(Operation::CaptureFinalize, Json::object());
  ASSERT_TRUE(tracker.register_command(command));
  // Cancelling an id that is not pending changes nothing.
  tracker.cancel(uuid::new_v4());
  EXPECT_TRUE(tracker.has_pending());
  tracker.cancel(command.request_id);
  EXPECT_FALSE(tracker.has_pending());
  // After cancel, the id is unknown to observe, but unlike an answered id it may be registered
  // again.
  EXPECT_EQ(tracker.observe(output_of(result(command.request_id, true))).error(),
            ProtocolError::UnknownRequest);
  // A cancelled id was never answered, so it may be registered again.
  EXPECT_TRUE(tracker.register_command(command));
}

TEST(RequestTracker, UpperCaseEchoMatches) {
  RequestTracker tracker;
  auto command = WorkerCommand::create(Operation::TranscriptCreate, Json{{"meeting_id", kMeeting}});
  ASSERT_TRUE(tracker.register_command(command));
  std::string upper = command.request_id;
  // Upper-casing the request and meeting ids still matches, since ids are compared as parsed UUID
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string meeting_upper = kMeeting;
  for (char& c : meeting_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(tracker.observe(output_of(progress(upper, "transcribing", meeting_upper.c_str()))));
  EXPECT_TRUE(tracker.observe(output_of(result(upper, true))));
  EXPECT_FALSE(tracker.has_pending());
}

}  // namespace
}  // namespace session_core::protocol
