/*
 * Records what the meeting actions ask of the device-owner check, the default opener and the
 * retained-audio player, and answers them as the bridge's standard-input instructions decide.
 * `install` makes one `Record` that the confirmation, opener and player share, and each playback
 * the player starts shares it too. `answer` reads and changes that same `Record` under its mutex,
 * so instructions and seam calls from other threads see one consistent state. Each started leg
 * gets its own exit-status atomic. The `Record` points only at the newest one, which is the one
 * "player finish|fail" sets and that playback's polls read.
 */
#include "bridge_fakes.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app_state.hpp"
#include "default_opener.hpp"
#include "locked_actions.hpp"
#include "retained_audio.hpp"

namespace desktop::bridge_fakes {

namespace {

// The exit of the playing leg as the test decides it.
constexpr int kRunning = -1;

// The state every fake and `answer` share; all fields are read and written under `mutex`, and the
// pointed-to exit status is itself atomic.
struct Record {
  std::mutex mutex;
  // With these defaults every check confirms until a "confirm" instruction arrives.
  ConfirmationOutcome answer = ConfirmationOutcome::Confirmed;
  bool can_confirm = true;
  std::vector<std::string> reasons;
  std::vector<std::string> opened;
  std::vector<std::string> started;
  std::vector<std::string> stopped;
  // The exit status of the last started leg; each start gets a fresh one so
  // a finished leg never ends the next.
  std::shared_ptr<std::atomic<int>> exit_status;
};

class FakeConfirmation final : public ConfirmsOperator {
 public:
  explicit FakeConfirmation(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  ConfirmationOutcome confirm(std::string_view reason) override {
    std::lock_guard lock(record_->mutex);
    record_->reasons.emplace_back(reason);
    // The reason is recorded even when confirmation is unavailable; `answer` only counts while
    // `can_confirm` holds.
    return record_->can_confirm ? record_->answer : ConfirmationOutcome::Unavailable;
  }
  bool available() override {
    std::lock_guard lock(record_->mutex);
    return record_->can_confirm;
  }

 private:
  std::shared_ptr<Record> record_;
};

class FakeOpener final : public Opener {
 public:
  explicit FakeOpener(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  bool open(const std::filesystem::path& path) override {
    std::lock_guard lock(record_->mutex);
    // Always reports success; paths are kept as strings in call order.
    record_->opened.push_back(path.string());
    return true;
  }

 private:
  std::shared_ptr<Record> record_;
};

class FakePlayback final : public RetainedAudioPlayback {
 public:
  FakePlayback(std::shared_ptr<Record> record, std::string leg, std::shared_ptr<std::atomic<int>> exit_status,
               session_core::fsx::UniqueFd file)
      : record_(std::move(record)), leg_(std::move(leg)), exit_status_(std::move(exit_status)), file_(std::move(file)) {}
  void stop() noexcept override {
    // A repeated stop records nothing, so the started and stopped counts that "player" compares
    // stay one entry per leg.
    if (stopped_) return;
    stopped_ = true;
    std::lock_guard lock(record_->mutex);
    record_->stopped.push_back(leg_);
  }
  // Never fails; the leg counts as exited once an instruction stores 0 or 1, and only 0 counts as
  // normal completion.
  std::expected<bool, std::string> poll_exited() override { return exit_status_->load() != kRunning; }
  bool completed_normally() const override { return exit_status_->load() == 0; }
  std::string source() const override { return leg_; }

 private:
  std::shared_ptr<Record> record_;
  std::string leg_;
  std::shared_ptr<std::atomic<int>> exit_status_;
  // Held as a player would hold the leg it reads.
  session_core::fsx::UniqueFd file_;
  bool stopped_ = false;
};

class FakePlayer final : public RetainedAudioPlayer {
 public:
  explicit FakePlayer(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::expected<std::unique_ptr<RetainedAudioPlayback>, std::string> start(session_core::fsx::UniqueFd file,
                                                                           library_reader::AudioTrack track) override {
    // The leg's name is both the entry in `started`/`stopped` and the playback's `source()`.
    const std::string leg(track_name(track));
    // The `Record` is pointed at this newest status, so finish and fail instructions reach only
    // the latest leg; an older playback keeps polling its own.
    auto exit_status = std::make_shared<std::atomic<int>>(kRunning);
    {
      std::lock_guard lock(record_->mutex);
      record_->started.push_back(leg);
      record_->exit_status = exit_status;
    }
    return std::make_unique<FakePlayback>(record_, leg, std::move(exit_status), std::move(file));
  }

 private:
  std::shared_ptr<Record> record_;
};

// Copies the list into a JSON array in order; an empty list gives [].
Json strings(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

}  // namespace

// The handle the header declares only by name; it owns the one shared `Record`.
class TestFakes {
 public:
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

// All three seams get the same `Record`, replacing whatever `state` held, so the instructions see
// every call any of them receives.
std::shared_ptr<TestFakes> install(ApplicationState& state) {
  auto fakes = std::make_shared<TestFakes>();
  state.operator_confirmation = std::make_shared<FakeConfirmation>(fakes->record);
  state.default_opener = std::make_shared<FakeOpener>(fakes->record);
  state.retained_audio_player = std::make_shared<FakePlayer>(fakes->record);
  return fakes;
}

// Holds the `Record` lock for the whole instruction, so a reading never mixes states from before
// and after a concurrent seam call.
std::optional<std::string> answer(TestFakes& fakes, std::string_view line) {
  Record& record = *fakes.record;
  std::lock_guard lock(record.mutex);
  // Only these exact lines match; substr(8) drops "confirm ". For example, "confirm no" keeps
  // `can_confirm` true and answers Declined, while "confirm unavailable" sets `can_confirm` false
  // and leaves `answer` at Confirmed, which goes unused while unavailable.
  if (line == "confirm yes" || line == "confirm no" || line == "confirm unavailable") {
    const std::string_view word = line.substr(8);
    record.can_confirm = word != "unavailable";
    record.answer = word == "no" ? ConfirmationOutcome::Declined : ConfirmationOutcome::Confirmed;
    return Json{{"confirm", std::string(word)}}.dump();
  }
  if (line == "confirmations") return Json{{"reasons", strings(record.reasons)}}.dump();
  if (line == "opened") return Json{{"opened", strings(record.opened)}}.dump();
  if (line == "player") {
    // Playing needs the newest leg still at `kRunning` and more starts than stops. With started
    // [a] and stopped [] at -1 it is true; after a's stop the counts are 1 and 1, so it is false
    // although the status is still -1.
    const bool playing = record.exit_status && record.exit_status->load() == kRunning &&
                         record.started.size() > record.stopped.size();
    return Json{{"started", strings(record.started)}, {"stopped", strings(record.stopped)}, {"playing", playing}}
        .dump();
  }
  // Stores only into a running leg, so a second finish answers {"ended":false} and cannot turn a 0
  // into a 1.
  if (line == "player finish" || line == "player fail") {
    const bool running = record.exit_status && record.exit_status->load() == kRunning;
    if (running) record.exit_status->store(line == "player finish" ? 0 : 1);
    return Json{{"ended", running}}.dump();
  }
  // Not an instruction of these fakes; the caller decides what to print.
  return std::nullopt;
}

}  // namespace desktop::bridge_fakes
