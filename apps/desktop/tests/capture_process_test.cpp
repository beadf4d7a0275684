// The capture helper process: the event grammar, the bounded line reader,
// the start with exactly four inherited descriptors in a given process group,
// the cleanup ladder, and one real recording with `tapwell` on a private
// PulseAudio daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "capture_process.hpp"
#include "common/testing/process_fixture.hpp"
#include "common/testing/pulse_daemon.hpp"
#include "spawn.hpp"
#include "thread_time.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;
namespace spawn = session_core::spawn;
using namespace std::chrono_literals;
using Kind = CaptureEvent::Kind;
using Clock = std::chrono::steady_clock;

// Same whole-file read as in the fixture header: an unreadable path gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- Grammar ----------------------------------------------------------------------

TEST(CaptureEventGrammar, ClosedSchemaTable) {
  // One line of the table: the JSON text, plus either the kind it must parse to or, when `kind` is
  // empty, the exact refusal message.
  struct Case {
    const char* line;
    std::optional<Kind> kind;  // none: refused with `reason`
    const char* reason = "";
  };
  // One character longer than the parser accepts for a failure code (129) and a detail (4097).
  // These are used after the table because they do not fit in a raw literal.
  const std::string long_code(129, 'c');
  const std::string long_detail(4097, 'd');
  // The table covers each event name, plus refusals for extra keys, the wrong schema, a missing
  // schema, unknown or non-string event names, a bad format, bad legs and bad failure fields. A
  // `finalized` event with only a `mic` leg gives `FinalizedMicrophoneOnly`, while one with only
  // `system` is refused. The sample count 18446744073709551616 is too large for a 64-bit unsigned
  // count.
  const std::vector<Case> cases = {
      {R"({"schema":"capture-event/1","event":"paused"})", Kind::Paused},
      {R"({"schema":"capture-event/1","event":"paused","x":1})", {}, "capture event is outside the closed schema"},
      {R"([1])", {}, "capture event is not an object"},
      {R"({"schema":"capture-event/2","event":"paused"})", {}, "capture event schema is invalid"},
      {R"({"event":"paused"})", {}, "capture event schema is invalid"},
      {R"({"schema":"capture-event/1","event":"started"})", {}, "capture event is outside the closed schema"},
      {R"({"schema":"capture-event/1","event":3})", {}, "capture event is outside the closed schema"},
      {R"({"schema":"capture-event/1","event":"recording","format":{"encoding":"pcm_s16le","sample_rate":16000,"channels":1}})",
       Kind::Recording},
      {R"({"schema":"capture-event/1","event":"recording","format":{"encoding":"pcm_s16le","sample_rate":44100,"channels":1}})",
       {}, "capture format is invalid"},
      {R"({"schema":"capture-event/1","event":"recording","format":{"encoding":"pcm_s16le","sample_rate":16000.0,"channels":1}})",
       {}, "capture format is invalid"},
      {R"({"schema":"capture-event/1","event":"recording","format":{"encoding":"pcm_s16le","sample_rate":16000,"channels":1,"x":0}})",
       {}, "capture format is invalid"},
      {R"({"schema":"capture-event/1","event":"suspended"})", Kind::Suspended},
      {R"({"schema":"capture-event/1","event":"resumed"})", Kind::Resumed},
      {R"({"schema":"capture-event/1","event":"interrupted"})", Kind::Interrupted},
      {R"({"schema":"capture-event/1","event":"finalized","legs":{"mic":{"samples":0},"system":{"samples":5}}})",
       Kind::Finalized},
      {R"({"schema":"capture-event/1","event":"finalized","legs":{"mic":{"samples":7}}})", Kind::FinalizedMicrophoneOnly},
      {R"({"schema":"capture-event/1","event":"finalized","legs":{"system":{"samples":7}}})", {},
       "capture legs are invalid"},
      {R"({"schema":"capture-event/1","event":"finalized","legs":[]})", {}, "capture legs are invalid"},
      {R"({"schema":"capture-event/1","event":"finalized","legs":{"mic":{"samples":1,"x":2}}})", {},
       "capture leg is invalid"},
      {R"({"schema":"capture-event/1","event":"finalized","legs":{"mic":{"samples":-1}}})", {},
       "capture sample count is invalid"},
      {R"({"schema":"capture-event/1","event":"finalized","legs":{"mic":{"samples":18446744073709551616}}})", {},
       "capture sample count is invalid"},
      {R"({"schema":"capture-event/1","event":"failed","code":"microphone_audio_stalled","detail":""})", Kind::Failed},
      {R"({"schema":"capture-event/1","event":"failed","code":"x","detail":"d","leg":null})", Kind::Failed},
      {R"({"schema":"capture-event/1","event":"failed","code":"x","detail":"d","leg":"system"})", Kind::Failed},
      {R"({"schema":"capture-event/1","event":"failed","code":"x","detail":"d","leg":"both"})", {},
       "capture failure event is invalid"},
      {R"({"schema":"capture-event/1","event":"failed","code":"","detail":"d"})", {}, "capture failure event is invalid"},
      {R"({"schema":"capture-event/1","event":"failed","code":"x"})", {}, "capture failure event is invalid"},
  };
  // Each input is parsed as JSON first, so the table tests only the schema check, not the JSON
  // parser.
  for (const auto& c : cases) {
    auto event = parse_capture_event(Json::parse(c.line));
    if (c.kind) {
      ASSERT_TRUE(event) << c.line << ": " << event.error();
      EXPECT_EQ(event->kind, *c.kind) << c.line;
    } else {
      ASSERT_FALSE(event) << c.line;
      EXPECT_EQ(event.error(), c.reason) << c.line;
    }
  }
  // The legs appear here in reverse order, system before mic. This shows that the counts are read
  // by key, not by position: mic gets 3 and system gets 5.
  auto finalized = parse_capture_event(
      Json::parse(R"({"schema":"capture-event/1","event":"finalized","legs":{"system":{"samples":5},"mic":{"samples":3}}})"));
  EXPECT_EQ(finalized->mic_samples, 3u);
  EXPECT_EQ(finalized->system_samples, 5u);
  auto failed = parse_capture_event(Json::parse(R"({"schema":"capture-event/1","event":"failed","code":"c","detail":"d"})"));
  EXPECT_EQ(failed->code, "c");
  const std::string too_long_code =
      R"({"schema":"capture-event/1","event":"failed","code":")" + long_code + R"(","detail":"d"})";
  EXPECT_FALSE(parse_capture_event(Json::parse(too_long_code)));
  const std::string too_long_detail =
      R"({"schema":"capture-event/1","event":"failed","code":"c","detail":")" + long_detail + R"("})";
  EXPECT_FALSE(parse_capture_event(Json::parse(too_long_detail)));
}

// --- Reader ------------------------------------------------------------------------

// Runs the reader over `bytes` and collects every item until the last.
std::vector<CaptureStreamItem> read_all(const std::string& bytes, std::size_t capacity = 256) {
  // As in the application: a write to a pipe whose reader stopped fails instead.
  spawn::ignore_sigpipe();
  auto pipe = spawn::make_pipe();
  EXPECT_TRUE(pipe);
  auto channel = std::make_shared<CaptureItemChannel>(capacity);
  // The writer runs on its own thread because a stream bigger than the pipe buffer would block a
  // single thread that writes before reading.
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(pipe->write.get(), bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    // Closing the write end is what lets the reader see end of stream and emit `Ended`.
    pipe->write.reset();
  });
  // Runs on the calling thread and returns only when the stream ends or is refused. This is why
  // the later timing test measures this thread's processor time.
  read_capture_events(std::move(pipe->read), channel);
  writer.join();
  std::vector<CaptureStreamItem> items;
  // Drains what the reader queued; the one-second deadline ends the loop once no more items
  // arrive.
  while (true) {
    auto got = channel->receive_until(Clock::now() + 1s);
    if (!got.item) break;
    items.push_back(*got.item);
  }
  return items;
}

std::vector<CaptureStreamItem::Kind> kinds(const std::vector<CaptureStreamItem>& items) {
  std::vector<CaptureStreamItem::Kind> out;
  for (const auto& item : items) out.push_back(item.kind);
  return out;
}

// The limit counts the newline. A line of exactly 65,536 bytes is read, while one extra leading
// space (65,537) is refused. A last line without a newline, an empty line and non-JSON text each
// give `Invalid`, and nothing after `Invalid` is delivered. Empty input gives only `Ended`.
TEST(CaptureEventReader, LineLimitsAndEndings) {
  using K = CaptureStreamItem::Kind;
  const std::string paused = R"({"schema":"capture-event/1","event":"paused"})";
  // Padded with spaces to exactly 65,536 bytes with the newline.
  const std::string at_limit = paused + std::string(65536 - paused.size() - 1, ' ') + "\n";
  ASSERT_EQ(at_limit.size(), 65536u);
  EXPECT_EQ(kinds(read_all(at_limit + paused + "\n")), (std::vector<K>{K::Event, K::Event, K::Ended}));
  EXPECT_EQ(kinds(read_all(" " + at_limit)), (std::vector<K>{K::Invalid}));
  EXPECT_EQ(kinds(read_all(paused + "\n" + paused)), (std::vector<K>{K::Event, K::Invalid}));
  EXPECT_EQ(kinds(read_all(paused + "\n\n" + paused + "\n")), (std::vector<K>{K::Event, K::Invalid}));
  EXPECT_EQ(kinds(read_all("")), (std::vector<K>{K::Ended}));
  EXPECT_EQ(kinds(read_all("{not json\n")), (std::vector<K>{K::Invalid}));
}

// With room for 3 items and 10 lines waiting, the reader delivers 3 events and then `Invalid`
// rather than waiting for the consumer to make room.
TEST(CaptureEventReader, AFullChannelEndsTheStreamAsInvalidInsteadOfBlocking) {
  using K = CaptureStreamItem::Kind;
  const std::string line = std::string(R"({"schema":"capture-event/1","event":"suspended"})") + "\n";
  std::string flood;
  for (int i = 0; i < 10; ++i) flood += line;
  EXPECT_EQ(kinds(read_all(flood, 3)), (std::vector<K>{K::Event, K::Event, K::Event, K::Invalid}));
}

TEST(CaptureEventReader, RepeatedKeysKeepTheirLastValueAndAByteOrderMarkIsRefused) {
  using K = CaptureStreamItem::Kind;
  const std::string paused = R"({"schema":"capture-event/1","event":"paused"})";
  // The later value counts: first "paused" then "recording" with its format.
  const auto items = read_all(
      R"({"event":"bogus","schema":"capture-event/1","event":"paused"})"
      "\n"
      R"({"schema":"capture-event/1","event":"failed","code":"a","code":"b","detail":"d","leg":7})"
      "\n");
  ASSERT_EQ(kinds(items), (std::vector<K>{K::Event, K::Event, K::Ended}));
  EXPECT_EQ(items[0].event.kind, CaptureEvent::Kind::Paused);
  // Both lines also repeat a key: the first `event` and the first `code` are overridden by the
  // later values.
  EXPECT_EQ(items[1].event.kind, CaptureEvent::Kind::Failed);  // a leg that is no string counts as no leg
  EXPECT_EQ(items[1].event.code, "b");
  // A repeat that ends outside the schema still fails the line.
  EXPECT_EQ(kinds(read_all(paused.substr(0, paused.size() - 1) + R"(,"event":"started"})" + "\n")),
            (std::vector<K>{K::Invalid}));
  // A byte order mark at the start of the second line makes that line invalid.
  EXPECT_EQ(kinds(read_all(paused + "\n\xEF\xBB\xBF" + paused + "\n")), (std::vector<K>{K::Event, K::Invalid}));
}

// Lines just under the limit, each one object of thousands of members that all
// repeat the same few keys and end as a valid "paused" event, `megabytes` MiB of
// them; then a line of thousands of distinct keys, which ends the stream.
struct ManyKeyStream {
  // The whole stream, and how many many-key lines it holds; the last line is not counted.
  std::string bytes;
  std::size_t lines = 0;
};
// Each repeated chunk is 25 bytes, so the line stops after 2,400 chunks at 60,001 bytes. The valid
// pair brings it to 60,046 bytes with the newline. For 1 MiB (1,048,576 bytes) the loop adds 18
// lines (1,080,828 bytes); for 4 MiB it adds 70.
ManyKeyStream many_key_stream(std::size_t megabytes) {
  std::string line = "{";
  while (line.size() < 60000) line += R"("schema":"x","event":"y",)";
  line += R"("schema":"capture-event/1","event":"paused"})";
  line += '\n';
  ManyKeyStream s;
  while (s.bytes.size() < megabytes << 20) {
    s.bytes += line;
    ++s.lines;
  }
  std::string distinct = "{";
  // Keys `k0`, `k1` and so on are all different, and the trailing comma is replaced by the closing
  // brace. The line has no schema, so the reader refuses it and the stream ends.
  for (int i = 0; distinct.size() < 60000; ++i) distinct += "\"k" + std::to_string(i) + "\":0,";
  distinct.back() = '}';
  s.bytes += distinct + "\n";
  return s;
}

TEST(CaptureEventReader, ManyKeyEventsAreReadInTimeThatGrowsLinearly) {
  using K = CaptureStreamItem::Kind;
  // The reading thread's own processor time, best of three runs of each size:
  // wall time on a machine busy with other tests swings by more than the
  // margin between linear and quadratic growth.
  using session_core::testing::thread_time;
  // The channel is given `lines + 1` slots, so it never fills and only parsing time is measured. A
  // wrong item count breaks out early so that `back()` and `front()` are not checked on a result
  // of the wrong size.
  auto best_time = [&](const ManyKeyStream& s) {
    auto best = std::chrono::nanoseconds::max();
    for (int run = 0; run < 3; ++run) {
      const auto start = thread_time();
      const auto items = read_all(s.bytes, s.lines + 1);
      best = std::min(best, thread_time() - start);
      EXPECT_EQ(items.size(), s.lines + 1);
      if (items.size() != s.lines + 1) break;
      EXPECT_EQ(items.back().kind, K::Invalid);
      EXPECT_EQ(items.front().kind, K::Event);
    }
    return best;
  };
  const auto one = best_time(many_key_stream(1));
  // 1 MiB and 4 MiB streams (18 and 70 lines) each hold about 1 MiB of input per 18 lines, so
  // per-byte work should stay the same.
  const auto four = best_time(many_key_stream(4));
  // Four times the input takes about four times as long; a reader quadratic in
  // a line or in the stream takes sixteen.
  EXPECT_LT(four, one * 6) << "1 MiB: " << std::chrono::duration<double>(one).count() << " s, 4 MiB: "
                           << std::chrono::duration<double>(four).count() << " s";
}

// --- The process --------------------------------------------------------------------

// A stand-in helper written as a script, and a process group to run it in.
class HelperProcess : public ::testing::Test {
 protected:
  // Makes a capture directory with mode 0700, which the capture process requires. It then starts a
  // leader in a new process group that sleeps for 60 seconds, giving each helper a living group to
  // join.
  void SetUp() override {
    spawn::ignore_sigpipe();
    auto dir = capture_common::testing::TempDir::create("capture-process");
    ASSERT_TRUE(dir);
    temp_.emplace(std::move(*dir));
    capture_dir_ = fs::path(temp_->path()) / "capture";
    fs::create_directory(capture_dir_);
    fs::permissions(capture_dir_, fs::perms::owner_all, fs::perm_options::replace);
    // The group the helper joins: a leader that only waits.
    spawn::Command leader;
    leader.program = "/bin/sleep";
    leader.args = {"60"};
    leader.group = spawn::ProcessGroup::new_group();
    auto started = spawn::start(leader);
    ASSERT_TRUE(started);
    leader_.emplace(std::move(*started));
  }
  // Killing the whole group also stops any helper a test left behind in it; waiting on the leader
  // reaps it.
  void TearDown() override {
    if (leader_) {
      (void)spawn::signal_group(leader_->pid(), SIGKILL);
      (void)leader_->wait();
    }
  }

  // Each script starts by turning its arguments into a map from option name to descriptor number,
  // taken in `--name value` pairs. `emit` writes one newline-terminated `capture-event/1` line to
  // the event descriptor. The file is made executable by the owner only.
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = fs::path(temp_->path()) / name;
    std::ofstream(path) << "#!/usr/bin/python3\nimport json, os, signal, sys, time\n"
                        << "args = sys.argv[1:]\nfd = {args[i]: int(args[i + 1]) for i in range(0, len(args), 2)}\n"
                        << "def emit(event, **more):\n"
                        << "    os.write(fd['--event-fd'], (json.dumps(dict(schema='capture-event/1', event=event, **more)) + '\\n').encode())\n"
                        << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path file(const std::string& name) const { return fs::path(temp_->path()) / name; }

  std::optional<capture_common::testing::TempDir> temp_;
  fs::path capture_dir_;
  std::optional<spawn::Child> leader_;
};

// A missing file, process group 0 and a directory given as the helper are all refused with the
// same message.
TEST_F(HelperProcess, UnavailableHelperOrGroupCreatesNothing) {
  EXPECT_EQ(CaptureProcess::spawn(file("missing"), capture_dir_, leader_->pid()).error(),
            "capture helper is unavailable");
  const fs::path helper = script("helper.py", "emit('paused')\n");
  EXPECT_EQ(CaptureProcess::spawn(helper, capture_dir_, 0).error(), "capture helper is unavailable");
  EXPECT_EQ(CaptureProcess::spawn(temp_->path(), capture_dir_, leader_->pid()).error(),
            "capture helper is unavailable");
}

// A symbolic link to the private directory is refused. So is the real directory once its mode lets
// the group read and enter it.
TEST_F(HelperProcess, CaptureDirectoryMustBeOursAndNotALink) {
  const fs::path helper = script("helper.py", "emit('paused')\n");
  fs::create_directory_symlink(capture_dir_, file("linked"));
  EXPECT_FALSE(CaptureProcess::spawn(helper, file("linked"), leader_->pid()));
  fs::permissions(capture_dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  EXPECT_EQ(CaptureProcess::spawn(helper, capture_dir_, leader_->pid()).error(),
            "capture directory is not a private directory of this user");
}

TEST_F(HelperProcess, HelperGetsEightArgumentsFourDescriptorsAndTheGroup) {
  const fs::path report = file("report.json");
  // The script records its arguments, its open descriptors with their targets, its process group
  // and the directory behind the capture-directory descriptor. It then follows a handshake:
  // `paused`, wait for one control byte, `recording`, wait for another byte, `finalized`.
  const fs::path helper = script("helper.py", R"(
links = {}
for n in os.listdir('/proc/self/fd'):
    try:
        links[n] = os.readlink('/proc/self/fd/' + n)
    except OSError:
        pass
with open(')" + report.string() + R"(', 'w') as out:
    json.dump({'argv': args, 'fds': links, 'pgid': os.getpgrp(),
               'dir': os.readlink('/proc/self/fd/%d' % fd['--capture-dir-fd'])}, out)
emit('paused')
byte = os.read(fd['--control-fd'], 1)
emit('recording', format=dict(encoding='pcm_s16le', sample_rate=16000, channels=1))
os.read(fd['--control-fd'], 1)
emit('finalized', legs=dict(mic=dict(samples=3), system=dict(samples=4)))
)");
  auto process = CaptureProcess::spawn(helper, capture_dir_, leader_->pid());
  ASSERT_TRUE(process) << process.error();
  auto paused = process->receive_until(Clock::now() + 10s);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->kind, Kind::Paused);
  // 'S' releases the first wait and 'X' the second; each reply is read before the next byte is
  // sent.
  ASSERT_TRUE(process->send('S'));
  EXPECT_EQ(process->receive_until(Clock::now() + 10s)->kind, Kind::Recording);
  ASSERT_TRUE(process->send('X'));
  auto finalized = process->receive_until(Clock::now() + 10s);
  ASSERT_TRUE(finalized);
  EXPECT_EQ(finalized->kind, Kind::Finalized);
  // Once the helper has finished, the control channel is closed and no pid is reported.
  ASSERT_TRUE(process->finish_cleanly(Clock::now() + 5s));
  EXPECT_TRUE(process->finished());
  EXPECT_EQ(process->send('P').error(), "capture control channel is closed");
  EXPECT_EQ(process->pid().error(), "capture helper is no longer running");

  const Json seen = Json::parse(read_file(report));
  const auto& argv = seen["argv"];
  // Eight arguments: four option names at even positions, each followed by a descriptor number.
  ASSERT_EQ(argv.size(), 8u);
  EXPECT_EQ(argv[0], "--capture-dir-fd");
  EXPECT_EQ(argv[2], "--control-fd");
  EXPECT_EQ(argv[4], "--event-fd");
  EXPECT_EQ(argv[6], "--parent-liveness-fd");
  EXPECT_EQ(seen["pgid"], leader_->pid());
  EXPECT_EQ(fs::path(seen["dir"].get<std::string>()), fs::canonical(capture_dir_));
  // Standard streams are the null device; besides them only the four
  // descriptors (and the interpreter's own) are open.
  for (const char* stream : {"0", "1", "2"}) EXPECT_EQ(seen["fds"][stream], "/dev/null") << stream;
  for (std::size_t i = 1; i < 8; i += 2) {
    EXPECT_TRUE(seen["fds"].contains(argv[i].get<std::string>())) << argv[i];
  }
  // No second end of the three pipes reached the helper.
  std::set<std::string> ours;
  // On Linux both ends of a pipe link to the same `pipe:[inode]` target. Three distinct targets
  // means the control, event and liveness descriptors are separate pipes. A count of exactly three
  // descriptors on those targets means no other end of them was open in the helper.
  for (std::size_t i = 3; i < 8; i += 2) ours.insert(seen["fds"][argv[i].get<std::string>()].get<std::string>());
  EXPECT_EQ(ours.size(), 3u);
  std::size_t ends = 0;
  for (const auto& [fd, target] : seen["fds"].items()) ends += ours.contains(target.get<std::string>());
  EXPECT_EQ(ends, 3u) << seen.dump();
}

TEST_F(HelperProcess, EndOfStreamAndInvalidEventsAfterwardsReportTheEnd) {
  // The extra key makes the first line invalid. The helper then lives 0.2 s longer, so the end is
  // reported after the invalid event, not instead of it.
  const fs::path helper = script("helper.py", "emit('paused', extra=1)\ntime.sleep(0.2)\n");
  auto process = CaptureProcess::spawn(helper, capture_dir_, leader_->pid());
  ASSERT_TRUE(process);
  EXPECT_EQ(process->receive_until(Clock::now() + 10s).error(), "capture helper returned an invalid event");
  // After the invalid event, a waiting receive reports an exit before completion, while a brief
  // poll reports an exit while recording.
  EXPECT_EQ(process->receive_until(Clock::now() + 10s).error(), "capture helper exited before completing");
  EXPECT_EQ(process->receive_briefly().error(), "capture helper exited while recording");

  const fs::path quiet = script("quiet.py", "emit('paused')\nsys.exit(3)\n");
  auto second = CaptureProcess::spawn(quiet, capture_dir_, leader_->pid());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->receive_until(Clock::now() + 10s)->kind, Kind::Paused);
  std::expected<std::optional<CaptureEvent>, std::string> polled;
  // Polls until the poll gives either an error or an event; an empty result means nothing has
  // arrived yet.
  do {
    polled = second->receive_briefly();
  } while (polled && !polled->has_value());
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error(), "capture helper exited while recording");
  // Reaped as soon as its stream ended: no zombie stays in the group.
  auto pid = second->pid();
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), "capture helper is no longer running");
  // Exit status 3 makes the clean finish fail even though the helper is already reaped.
  EXPECT_EQ(second->finish_cleanly(Clock::now() + 1s).error(), "capture helper reported an unsuccessful exit");
}

TEST_F(HelperProcess, CleanupWithoutSignalsWhenTheHelperHeedsItsLiveness) {
  const fs::path marker = file("terminated");
  // The helper exits when its liveness descriptor reaches end of file. Its SIGTERM handler would
  // create the marker, so a missing marker shows that cleanup sent no SIGTERM.
  const fs::path helper = script("helper.py", R"(
signal.signal(signal.SIGTERM, lambda *a: (open(')" + marker.string() + R"(', 'w').close(), sys.exit(9)))
emit('paused')
os.read(fd['--parent-liveness-fd'], 1)
)");
  auto process = CaptureProcess::spawn(helper, capture_dir_, leader_->pid());
  ASSERT_TRUE(process);
  ASSERT_EQ(process->receive_until(Clock::now() + 10s)->kind, Kind::Paused);
  const auto began = Clock::now();
  process->cleanup();
  // Ending through the liveness descriptor must take less than 700 ms.
  EXPECT_LT(Clock::now() - began, 700ms);
  EXPECT_TRUE(process->finished());
  EXPECT_FALSE(fs::exists(marker));
  // The leader of the group was not signalled either.
  EXPECT_FALSE(leader_->try_wait()->has_value());
}

TEST_F(HelperProcess, CleanupReachesSigkillForAHelperThatIgnoresSigterm) {
  // The helper ignores SIGTERM and never exits on its own, so cleanup can end it only with
  // SIGKILL.
  const fs::path helper = script("helper.py", R"(
signal.signal(signal.SIGTERM, signal.SIG_IGN)
emit('paused')
while True:
    time.sleep(1)
)");
  auto process = CaptureProcess::spawn(helper, capture_dir_, leader_->pid());
  ASSERT_TRUE(process);
  ASSERT_EQ(process->receive_until(Clock::now() + 10s)->kind, Kind::Paused);
  const pid_t pid = *process->pid();
  const auto began = Clock::now();
  process->cleanup();
  const auto took = Clock::now() - began;
  // At least 1,400 ms shows that cleanup waited through its earlier steps before killing the
  // helper. The 5 s bound keeps it finite, and `kill(pid, 0)` failing shows the process is gone
  // and reaped.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 5s);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(HelperProcess, DroppingAnUnfinishedProcessStopsTheHelper) {
  const fs::path helper = script("helper.py", "emit('paused')\nos.read(fd['--parent-liveness-fd'], 1)\n");
  pid_t pid = 0;
  {
    // The process object is destroyed at the end of this block without `cleanup` or
    // `finish_cleanly`. The check below shows that its destructor ended the helper.
    auto process = CaptureProcess::spawn(helper, capture_dir_, leader_->pid());
    ASSERT_TRUE(process);
    ASSERT_EQ(process->receive_until(Clock::now() + 10s)->kind, Kind::Paused);
    pid = *process->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(HelperProcess, RealTapwellRecordsPausesAndFinalizesOnTheSoundServer) {
  // The real helper's path comes from this environment variable; the test fails rather than skips
  // when it is missing.
  const char* tapwell = std::getenv("MURLO_TAPWELL");
  ASSERT_NE(tapwell, nullptr) << "MURLO_TAPWELL is not set";
  MURLO_START_PULSE_DAEMON(pulse);
  // The helper inherits the environment, so setting the server address here points it at the
  // private sound server.
  ASSERT_EQ(::setenv("PULSE_SERVER", pulse.server().c_str(), 1), 0);

  auto process = CaptureProcess::spawn(tapwell, capture_dir_, leader_->pid());
  ASSERT_TRUE(process) << process.error();
  auto paused = process->receive_until(Clock::now() + 10s);
  ASSERT_TRUE(paused) << paused.error();
  ASSERT_EQ(paused->kind, Kind::Paused);
  // Control bytes: 'S' starts recording, 'P' suspends, 'R' resumes and 'X' finalizes. Each must be
  // answered with its event before the next is sent.
  ASSERT_TRUE(process->send('S'));
  auto recording = process->receive_until(Clock::now() + 30s);
  ASSERT_TRUE(recording) << recording.error();
  ASSERT_EQ(recording->kind, Kind::Recording) << recording->code;
  // A tone is played on the microphone feed while recording and another on the system feed after
  // resuming, so each leg should report more than zero samples.
  ASSERT_TRUE(pulse.play_tone(capture_common::testing::Feed::Microphone, 440.0, 0.3, 5s));
  ASSERT_TRUE(process->send('P'));
  EXPECT_EQ(process->receive_until(Clock::now() + 10s)->kind, Kind::Suspended);
  ASSERT_TRUE(process->send('R'));
  EXPECT_EQ(process->receive_until(Clock::now() + 10s)->kind, Kind::Resumed);
  ASSERT_TRUE(pulse.play_tone(capture_common::testing::Feed::SystemAudio, 660.0, 0.3, 5s));
  ASSERT_TRUE(process->send('X'));
  auto finalized = process->receive_until(Clock::now() + 20s);
  ASSERT_TRUE(finalized) << finalized.error();
  ASSERT_EQ(finalized->kind, Kind::Finalized) << finalized->code;
  EXPECT_GT(finalized->mic_samples, 0u);
  EXPECT_GT(finalized->system_samples, 0u);
  ASSERT_TRUE(process->finish_cleanly(Clock::now() + 5s));
  // After a clean finish both WAV files exist and the microphone's partial file is gone.
  EXPECT_TRUE(fs::exists(capture_dir_ / "mic.wav"));
  EXPECT_TRUE(fs::exists(capture_dir_ / "system.wav"));
  EXPECT_FALSE(fs::exists(capture_dir_ / ".mic.wav.partial"));
}

}  // namespace
}  // namespace desktop
