/*
 * Runs one capture helper process and turns its event pipe into checked events for the capture
 * task. `spawn` opens the private capture directory, makes the control, event and liveness pipes
 * and /dev/null ends, starts the child in the given process group, then starts a reader thread
 * running `read_capture_events`. That thread parses each newline-ended line with
 * `parse_capture_event` and pushes it into a bounded `CaptureItemChannel` that it shares with the
 * `CaptureProcess`. The task pulls events with `receive_until` or `receive_briefly` and writes
 * control bytes with `send`. It ends with `finish_cleanly` or `cleanup`, which both close the
 * control and liveness pipes, reap the child and join the reader; the destructor runs `cleanup`
 * unless `finished_` is already set.
 */
#include "capture_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "thread.hpp"

namespace desktop {

namespace spawn = session_core::spawn;
using session_core::fsx::UniqueFd;

namespace {

constexpr std::string_view kUnavailable = "capture helper is unavailable";
// The limit includes the newline: a 65535-byte line plus its newline has the newline at index
// 65535, so 65535 + 1 = 65536 is not above the limit and is accepted, while one byte more is
// refused.
constexpr std::size_t kLineLimit = 65536;  // with its newline
constexpr std::size_t kReadBuffer = 8192;
// How long `receive_briefly` waits for an item before reporting nothing.
constexpr auto kBriefWait = std::chrono::milliseconds(100);
constexpr auto kExitPoll = std::chrono::milliseconds(10);
// The wait before each step of escalation in `cleanup`: first after the pipes close, then after
// SIGTERM.
constexpr auto kCleanupStep = std::chrono::milliseconds(750);
// How long `reap_if_exited` keeps polling for the exit after the event stream has ended.
constexpr auto kEndReapWait = std::chrono::milliseconds(250);

std::string os_text(const std::error_code& error) { return error.message(); }

bool is_regular_program(const std::filesystem::path& program) {
  struct stat st {};
  return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the capture directory without following a link and checks that it is
// a directory of ours that nobody else may enter.
std::expected<UniqueFd, std::string> open_capture_dir(const std::filesystem::path& dir) {
  // With O_NOFOLLOW, a symbolic link as the last component makes the open fail rather than being
  // followed, and the later checks run on the descriptor itself, not on the path.
  auto fd = session_core::fsx::open_at(AT_FDCWD, dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(os_text(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_text(std::error_code(errno, std::generic_category())));
  // The mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0700; 0750,
  // 0600 or 01700 are all refused, as is a directory owned by another user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return std::unexpected(std::string("capture directory is not a private directory of this user"));
  }
  return std::move(*fd);
}

// Negative integers are refused here, so the later `get<std::uint64_t>` calls on sample rate,
// channel count and sample counts never read a negative value.
bool is_non_negative_integer(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Sets `out` to the member or to nullptr when absent; callers use only `out` and ignore the
// returned key.
std::string_view key_of(const Json& object, std::string_view key, const Json*& out) {
  auto it = object.find(std::string(key));
  out = it == object.end() ? nullptr : &*it;
  return key;
}

}  // namespace

// --- Channel ---------------------------------------------------------------------

CaptureItemChannel::SendOutcome CaptureItemChannel::try_send(CaptureEvent event) {
  std::lock_guard lock(mutex_);
  // A gone receiver is reported before fullness, so after `close_receiver` the reader ends its
  // stream as Ended, not Invalid.
  if (receiver_gone_) return SendOutcome::ReceiverGone;
  if (events_.size() >= capacity_) return SendOutcome::Full;
  events_.push_back(std::move(event));
  ready_.notify_all();
  return SendOutcome::Sent;
}

void CaptureItemChannel::finish(CaptureStreamItem::Kind kind) {
  std::lock_guard lock(mutex_);
  // Only the first final kind counts: if the guarded reader later fails after already finishing,
  // its Invalid is ignored, but waiters are still woken.
  if (!sender_done_) {
    final_ = kind;
    sender_done_ = true;
  }
  ready_.notify_all();
}

CaptureItemChannel::Received CaptureItemChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Queued events are delivered before the final item, even after the sender has finished, so no
  // event is lost behind the end.
  ready_.wait_until(lock, deadline, [&] { return !events_.empty() || sender_done_; });
  if (!events_.empty()) {
    CaptureStreamItem item{CaptureStreamItem::Kind::Event, std::move(events_.front())};
    events_.pop_front();
    return {std::move(item), false};
  }
  if (sender_done_) {
    // The final item is handed out once; every later call reports `disconnected` with no item.
    if (final_ && !final_taken_) {
      final_taken_ = true;
      return {CaptureStreamItem{*final_, {}}, false};
    }
    return {std::nullopt, true};
  }
  // Timeout: neither an item nor `disconnected`.
  return {};
}

void CaptureItemChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  // Dropping queued events and marking the receiver gone makes the reader's next `try_send` return
  // ReceiverGone, so it stops.
  events_.clear();
}

// --- Event grammar ---------------------------------------------------------------

bool exact_object_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  // The size test plus one membership test per key gives exact equality: {"schema","event","x"}
  // fails against {"schema","event"} on size alone.
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (auto key : keys) {
    if (!object.contains(std::string(key))) return false;
  }
  return true;
}

std::expected<CaptureEvent, std::string> parse_capture_event(const Json& value) {
  using Kind = CaptureEvent::Kind;
  auto fail = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
  if (!value.is_object()) return fail("capture event is not an object");
  const Json* schema = nullptr;
  key_of(value, "schema", schema);
  // Only the exact text "capture-event/1" is accepted; any other version is refused before the
  // event name is read.
  if (schema == nullptr || !schema->is_string() || schema->get<std::string>() != "capture-event/1") {
    return fail("capture event schema is invalid");
  }
  constexpr std::string_view kOutside = "capture event is outside the closed schema";
  const Json* event = nullptr;
  key_of(value, "event", event);
  if (event == nullptr || !event->is_string()) return fail(kOutside);
  const std::string name = event->get<std::string>();

  // The four bare events may carry nothing beyond schema and event.
  auto bare = [&](Kind kind) -> std::expected<CaptureEvent, std::string> {
    if (!exact_object_keys(value, {"schema", "event"})) return fail(kOutside);
    return CaptureEvent::of(kind);
  };
  if (name == "paused") return bare(Kind::Paused);
  if (name == "suspended") return bare(Kind::Suspended);
  if (name == "resumed") return bare(Kind::Resumed);
  if (name == "interrupted") return bare(Kind::Interrupted);

  if (name == "recording") {
    // The format is fixed: pcm_s16le, 16000 Hz, one channel; any other rate or channel count is
    // refused.
    if (!exact_object_keys(value, {"schema", "event", "format"})) return fail(kOutside);
    const Json& format = value.at("format");
    if (!exact_object_keys(format, {"encoding", "sample_rate", "channels"})) return fail("capture format is invalid");
    const Json& encoding = format.at("encoding");
    const Json& rate = format.at("sample_rate");
    const Json& channels = format.at("channels");
    const bool ok = encoding.is_string() && encoding.get<std::string>() == "pcm_s16le" &&
                    is_non_negative_integer(rate) && rate.get<std::uint64_t>() == 16000 &&
                    is_non_negative_integer(channels) && channels.get<std::uint64_t>() == 1;
    if (!ok) return fail("capture format is invalid");
    return CaptureEvent::of(Kind::Recording);
  }

  if (name == "finalized") {
    if (!exact_object_keys(value, {"schema", "event", "legs"})) return fail(kOutside);
    const Json& legs = value.at("legs");
    if (!legs.is_object()) return fail("capture legs are invalid");
    // Legs must be exactly {mic, system} (Finalized) or exactly {mic} (FinalizedMicrophoneOnly);
    // {system} alone or an extra leg is refused.
    const bool both = exact_object_keys(legs, {"mic", "system"});
    if (!both && !exact_object_keys(legs, {"mic"})) return fail("capture legs are invalid");
    CaptureEvent out = CaptureEvent::of(both ? Kind::Finalized : Kind::FinalizedMicrophoneOnly);
    for (std::string_view leg : {std::string_view("mic"), std::string_view("system")}) {
      // In the microphone-only case `system_samples` stays 0.
      if (!both && leg == "system") break;
      const Json& entry = legs.at(std::string(leg));
      if (!exact_object_keys(entry, {"samples"})) return fail("capture leg is invalid");
      const Json& samples = entry.at("samples");
      if (!is_non_negative_integer(samples)) return fail("capture sample count is invalid");
      (leg == "mic" ? out.mic_samples : out.system_samples) = samples.get<std::uint64_t>();
    }
    return out;
  }

  if (name == "failed") {
    constexpr std::string_view kInvalid = "capture failure event is invalid";
    // The `leg` key is optional; `code` must have 1 to 128 characters and `detail` at most 4096.
    if (!exact_object_keys(value, {"schema", "event", "code", "detail"}) &&
        !exact_object_keys(value, {"schema", "event", "code", "detail", "leg"})) {
      return fail(kInvalid);
    }
    const Json& code = value.at("code");
    const Json& detail = value.at("detail");
    if (!code.is_string() || code.get_ref<const std::string&>().empty() ||
        code.get_ref<const std::string&>().size() > 128) {
      return fail(kInvalid);
    }
    if (!detail.is_string() || detail.get_ref<const std::string&>().size() > 4096) return fail(kInvalid);
    if (auto it = value.find("leg"); it != value.end() && it->is_string()) {
      const auto& leg = it->get_ref<const std::string&>();
      if (leg != "mic" && leg != "system") return fail(kInvalid);
    }
    // Only `code` travels on; `detail` and `leg` are checked but not kept.
    CaptureEvent out = CaptureEvent::of(Kind::Failed);
    out.code = code.get<std::string>();
    return out;
  }
  // Any other event name is outside the grammar.
  return fail(kOutside);
}

// --- Reader ----------------------------------------------------------------------

void read_capture_events(UniqueFd event_fd, std::shared_ptr<CaptureItemChannel> channel) {
  using Item = CaptureStreamItem::Kind;
  std::string line;
  std::vector<char> buffer(kReadBuffer);
  // Resuming the newline search at `scanned` stops bytes already searched from being searched
  // again after each read.
  std::size_t scanned = 0;  // bytes of `line` known to hold no newline
  while (true) {
    const auto newline = line.find('\n', scanned);
    if (newline == std::string::npos) {
      scanned = line.size();
      // The limit is checked before reading more, so a line with no newline can grow to 65536
      // bytes plus at most one read buffer before the stream ends as Invalid.
      if (line.size() >= kLineLimit) return channel->finish(Item::Invalid);
      const ssize_t got = ::read(event_fd.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return channel->finish(Item::Invalid);
      }
      // End of file is a clean end only on a line boundary; a trailing partial line makes the
      // stream Invalid.
      if (got == 0) return channel->finish(line.empty() ? Item::Ended : Item::Invalid);
      line.append(buffer.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (newline + 1 > kLineLimit) return channel->finish(Item::Invalid);
    const std::string text = line.substr(0, newline);
    // The rest of the buffer may already hold further lines, handled on the next pass before any
    // read.
    line.erase(0, newline + 1);
    scanned = 0;
    // The last value of a repeated key counts, as the event grammar says; the
    // strict reader keeps that linear and refuses a byte-order mark.
    auto value = session_core::json::parse_strict(text, {.last_value_wins = true});
    if (!value) return channel->finish(Item::Invalid);
    auto event = parse_capture_event(*value);
    if (!event) return channel->finish(Item::Invalid);
    // Each outcome either keeps reading or ends the stream with a final item; a refused line never
    // reaches the channel.
    switch (channel->try_send(std::move(*event))) {
      case CaptureItemChannel::SendOutcome::Sent:
        break;
      case CaptureItemChannel::SendOutcome::Full:
        // A helper that outruns the capture task is not following the protocol.
        return channel->finish(Item::Invalid);
      case CaptureItemChannel::SendOutcome::ReceiverGone:
        return channel->finish(Item::Ended);
    }
  }
}

// --- Pipes -----------------------------------------------------------------------

std::expected<void, std::error_code> set_close_on_exec(int fd, bool on) { return spawn::set_cloexec(fd, on); }

std::expected<spawn::Pipe, std::error_code> cloexec_pipe() { return spawn::make_pipe(); }

// --- The process -----------------------------------------------------------------

std::expected<CaptureProcess, std::string> CaptureProcess::spawn(const std::filesystem::path& program,
                                                                 const std::filesystem::path& capture_dir,
                                                                 pid_t group, std::size_t channel_capacity) {
  // Group must be a positive id; the program is checked again just before the pipes are made.
  if (group < 1 || !is_regular_program(program)) return std::unexpected(std::string(kUnavailable));
  auto dir = open_capture_dir(capture_dir);
  if (!dir) return std::unexpected(dir.error());
  if (!is_regular_program(program)) return std::unexpected(std::string(kUnavailable));
  auto control = cloexec_pipe();
  if (!control) return std::unexpected(os_text(control.error()));
  auto events = cloexec_pipe();
  if (!events) return std::unexpected(os_text(events.error()));
  auto liveness = cloexec_pipe();
  if (!liveness) return std::unexpected(os_text(liveness.error()));
  auto null_in = spawn::open_null(O_RDONLY);
  if (!null_in) return std::unexpected(os_text(null_in.error()));
  auto null_out = spawn::open_null(O_WRONLY);
  if (!null_out) return std::unexpected(os_text(null_out.error()));

  spawn::Command command;
  command.program = program.string();
  // The helper learns each inherited descriptor by its number, which is why the `fds` map below
  // keeps every one at the same number in the child.
  command.args = {"--capture-dir-fd",  std::to_string(dir->get()),
                  "--control-fd",      std::to_string(control->read.get()),
                  "--event-fd",        std::to_string(events->write.get()),
                  "--parent-liveness-fd", std::to_string(liveness->read.get())};
  // Standard input reads /dev/null and standard output and error go to /dev/null, so the helper
  // can speak only through its event pipe.
  command.fds = {{0, null_in->get()},
                 {1, null_out->get()},
                 {2, null_out->get()},
                 {dir->get(), dir->get()},
                 {control->read.get(), control->read.get()},
                 {events->write.get(), events->write.get()},
                 {liveness->read.get(), liveness->read.get()}};
  command.group = spawn::ProcessGroup::join(group);
  auto child = spawn::start(command);
  if (!child) return std::unexpected(os_text(child.error()));

  // The child's ends belong to it now; ours stay close-on-exec.
  dir->reset();
  control->read.reset();
  events->write.reset();
  liveness->read.reset();

  CaptureProcess process;
  process.events_ = std::make_shared<CaptureItemChannel>(channel_capacity);
  process.child_ = std::move(*child);
  process.control_ = std::move(control->write);
  process.liveness_ = std::move(liveness->write);
  process.process_group_ = group;
  // Shared with the reader thread, which sets it when `run_guarded` reports failure; `join_reader`
  // reads it.
  process.reader_failed_ = std::make_shared<std::atomic<bool>>(false);
  try {
    auto channel = process.events_;
    auto failed = process.reader_failed_;
    auto fd = std::make_shared<UniqueFd>(std::move(events->read));
    process.reader_ = session_core::thread::spawn_named("tapwell-events", [channel, failed, fd] {
      // If the body fails under the guard, the stream is ended as Invalid so the task does not
      // wait for it until its deadline.
      if (!session_core::thread::run_guarded([&] { read_capture_events(std::move(*fd), channel); })) {
        failed->store(true);
        channel->finish(CaptureStreamItem::Kind::Invalid);
      }
    });
  } catch (const std::system_error& error) {
    process.control_.reset();
    process.liveness_.reset();
    ::kill(process.child_->pid(), SIGKILL);
    (void)process.child_->wait();
    process.child_.reset();
    process.finished_ = true;
    return std::unexpected(std::string(error.what()));
  }
  return process;
}

// The moved-from object is left with no child, no reader and `finished_` true, so its destructor
// does nothing to the helper.
CaptureProcess::CaptureProcess(CaptureProcess&& other) noexcept
    : events_(std::move(other.events_)),
      child_(std::exchange(other.child_, std::nullopt)),
      reader_(std::exchange(other.reader_, std::nullopt)),
      reader_failed_(std::move(other.reader_failed_)),
      control_(std::move(other.control_)),
      liveness_(std::move(other.liveness_)),
      reaped_status_(std::exchange(other.reaped_status_, std::nullopt)),
      process_group_(other.process_group_),
      finished_(std::exchange(other.finished_, true)) {}

CaptureProcess::~CaptureProcess() {
  if (!finished_) cleanup();
  control_.reset();
  liveness_.reset();
  // A reader still running then stops at its next send; detaching keeps the destructor from
  // blocking on it.
  if (events_) events_->close_receiver();
  if (reader_ && reader_->joinable()) reader_->detach();
}

std::expected<void, std::string> CaptureProcess::send(char byte) {
  if (!control_) return std::unexpected(std::string("capture control channel is closed"));
  // Retries on EINTR; any other write error is returned as its system text.
  while (true) {
    const ssize_t wrote = ::write(control_.get(), &byte, 1);
    if (wrote == 1) return {};
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(os_text(std::error_code(errno, std::generic_category())));
  }
}

void CaptureProcess::reap_if_exited() {
  if (!child_) return;
  // The stream ends as the helper exits; give its exit a moment to land.
  const auto until = std::chrono::steady_clock::now() + kEndReapWait;
  // Polls every 10 ms for up to 250 ms; a `try_wait` error simply ends the attempt, leaving the
  // child for `cleanup`.
  while (child_) {
    auto status = child_->try_wait();
    if (!status) return;
    if (status->has_value()) {
      // The status is kept for `wait_for_exit`, since the child can no longer be waited on.
      reaped_status_ = **status;
      child_.reset();
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(kExitPoll);
  }
}

std::expected<CaptureEvent, std::string> CaptureProcess::receive_until(Instant deadline) {
  // A deadline already passed fails at once, without looking at queued events.
  if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string("capture helper timed out"));
  auto got = events_->receive_until(deadline);
  if (got.item && got.item->kind == CaptureStreamItem::Kind::Event) return std::move(got.item->event);
  if (got.item && got.item->kind == CaptureStreamItem::Kind::Invalid) {
    return std::unexpected(std::string("capture helper returned an invalid event"));
  }
  // An Ended item or a disconnected channel means the helper has ended its stream, so the exit is
  // reaped before reporting.
  if (got.item || got.disconnected) {
    reap_if_exited();
    return std::unexpected(std::string("capture helper exited before completing"));
  }
  return std::unexpected(std::string("capture helper timed out"));
}

std::expected<std::optional<CaptureEvent>, std::string> CaptureProcess::receive_briefly() {
  auto got = events_->receive_until(std::chrono::steady_clock::now() + kBriefWait);
  if (got.item && got.item->kind == CaptureStreamItem::Kind::Event) {
    return std::optional<CaptureEvent>(std::move(got.item->event));
  }
  if (got.item && got.item->kind == CaptureStreamItem::Kind::Invalid) {
    return std::unexpected(std::string("capture helper returned an invalid event"));
  }
  // Unlike `receive_until`, a timeout here is a normal empty result.
  if (got.item || got.disconnected) {
    reap_if_exited();
    return std::unexpected(std::string("capture helper exited while recording"));
  }
  return std::optional<CaptureEvent>{};
}

std::expected<pid_t, std::string> CaptureProcess::pid() const {
  if (!child_) return std::unexpected(std::string("capture helper is no longer running"));
  return child_->pid();
}

std::expected<std::optional<int>, std::error_code> CaptureProcess::wait_for_exit(Instant deadline) {
  // Polls every 10 ms until the deadline; past it, an empty optional means the child is still
  // running.
  while (child_) {
    auto status = child_->try_wait();
    if (!status) return std::unexpected(status.error());
    if (status->has_value()) {
      const int code = **status;
      child_.reset();
      return std::optional<int>(code);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>{};
    std::this_thread::sleep_for(kExitPoll);
  }
  // Reaped early, when its event stream ended: that status is the exit.
  return std::exchange(reaped_status_, std::nullopt);
}

std::expected<void, std::string> CaptureProcess::join_reader() {
  if (!reader_) return {};
  // Blocks until the reader ends: at end of file, a refused line, a full channel or a gone
  // receiver.
  if (reader_->joinable()) reader_->join();
  reader_.reset();
  if (reader_failed_ && reader_failed_->load()) return std::unexpected(std::string("capture event reader failed"));
  return {};
}

std::expected<void, std::string> CaptureProcess::finish_cleanly(Instant deadline) {
  auto status = wait_for_exit(deadline);
  if (!status) return std::unexpected(os_text(status.error()));
  if (!status->has_value()) {
    cleanup();
    return std::unexpected(std::string("capture helper did not exit after finalization"));
  }
  const int code = **status;
  // Only a normal exit with status 0 succeeds: `exit(1)` or death by a signal both go through
  // `cleanup`.
  if (!(WIFEXITED(code) && WEXITSTATUS(code) == 0)) {
    cleanup();
    return std::unexpected(std::string("capture helper reported an unsuccessful exit"));
  }
  // The pipes close only after the exit is seen, then the reader is joined so a reader failure
  // still fails the finish.
  control_.reset();
  liveness_.reset();
  auto joined = join_reader();
  finished_ = true;
  return joined;
}

void CaptureProcess::cleanup() {
  // Closing the control and liveness pipes first lets the helper exit on its own within the first
  // 750 ms.
  control_.reset();
  liveness_.reset();
  auto exited = [](const std::expected<std::optional<int>, std::error_code>& s) { return s && s->has_value(); };
  bool done = !child_;
  // An earlier reap's status is dropped, so `wait_for_exit` below reports only what this cleanup
  // sees.
  reaped_status_.reset();
  if (!done) done = exited(wait_for_exit(std::chrono::steady_clock::now() + kCleanupStep));
  if (!done && child_) {
    (void)spawn::signal_group(process_group_, SIGTERM);
    done = exited(wait_for_exit(std::chrono::steady_clock::now() + kCleanupStep));
  }
  if (!done && child_) {
    (void)spawn::signal_group(process_group_, SIGKILL);
  }
  // After SIGKILL, or if no signal was needed, the blocking wait reaps the child so it does not
  // remain a zombie.
  if (child_) {
    (void)child_->wait();
    child_.reset();
  }
  (void)join_reader();
  finished_ = true;
}

}  // namespace desktop
