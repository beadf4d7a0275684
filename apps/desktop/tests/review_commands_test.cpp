// The speaker-name and local vocabulary commands, called as a page of window
// `main` calls them (through the permission check and the dispatcher) on a
// temporary storage root with real meeting directories and the real stores.
#include "review_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_vocabulary.hpp"
#include "shell_harness.hpp"
#include "speaker_correction.hpp"
#include "transcript_projection.hpp"
#include "transcripts_fixture.hpp"
#include "uuid.hpp"
#include "writer_lock.hpp"

namespace {

namespace fs = std::filesystem;
namespace lv = session_core::local_vocabulary;
using desktop::testing::Answer;
using desktop::testing::ShellHarness;
using session_core::json::Json;
using session_core::reducer::CaptureState;
using session_core::reducer::StartupState;
using transcripts_test::FixtureMeeting;
using transcripts_test::read_file;
using transcripts_test::transcript;
using transcripts_test::turn;

// Every command in these tests names this meeting, and the FixtureMeeting member builds its
// directory under the temporary root from the same id, so the two must stay in step.
constexpr const char* kMeetingId = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";

// The refusal sentences are compared as exact strings, so any change to the wording must be made
// in the commands and in these constants together.
constexpr std::string_view kStale = "The transcript changed. Reopen the meeting and try again.";
constexpr std::string_view kInUse = "Another action is using this meeting. Reopen it and try again.";
constexpr std::string_view kReadFailed =
    "Your saved vocabulary could not be read. Nothing changed. Reopen the meeting and try again.";
constexpr std::string_view kCheckUnsafe =
    "Murlo could not safely check this transcript against local vocabulary. Nothing changed. Reopen the meeting "
    "and try again.";

// Builds the refusal body the commands answer when a refusal carries a machine-readable code: an
// object with "code" and "message", both strings.
Json coded(std::string_view code, std::string_view message) {
  return Json{{"code", std::string(code)}, {"message", std::string(message)}};
}
// Same body shape for refusals without a code: "code" is JSON null, so comparisons with coded()
// never match by accident.
Json plain(std::string_view message) { return Json{{"code", nullptr}, {"message", std::string(message)}}; }

// The tests below rely on a RoleMutex that was held while an exception escaped reporting that
// failure to later lockers, which the commands then answer as "unavailable".
template <class T>
void poison(desktop::RoleMutex<T>& mutex) {
  // The guard is destroyed during unwinding while the exception is in flight; the catch only stops
  // the test from failing, and the lock is left in that failed state.
  try {
    auto guard = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// What a path is, without trusting it: a link's target, or a file's mode and bytes.
std::string as_found(const fs::path& path) {
  // A link is described by its own target text and never opened, so a check that a command left
  // the path alone also catches a link replaced or a target rewritten.
  if (fs::is_symlink(path)) return "link to " + fs::read_symlink(path).string();
  // For a mode-0000 file the stream fails to open and the byte part reads as empty; the permission
  // bits still make the snapshot differ if the mode changes.
  std::ifstream in(path, std::ios::binary);
  return std::to_string(static_cast<int>(fs::status(path).permissions())) + ":" +
         std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat rather than stat, so a link's own mode is reported instead of its target's.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission bits together with the set-id and sticky bits, so a
  // comparison with 0600 fails if any extra bit is set.
  return st.st_mode & 07777;
}

// A started application as the commands see it: start-up ready, capture idle,
// the storage root fixed and the app-data writer lock held.
class ReviewCommands : public ::testing::Test {
 protected:
  // Sets the reducer to the one state the state guards accept, startup Ready and capture Idle;
  // StateGuardsRefuseBeforeTheMeetingIsRead changes it from here.
  ReviewCommands() {
    {
      auto model = harness.state.model.lock();
      (*model)->reducer.startup = StartupState::Ready;
      (*model)->reducer.capture = CaptureState::Idle;
    }
    **harness.state.storage_context->lock() = desktop::StorageContext::from(root.path(), root.path() / "resources");
    // The lock is taken on the same temporary root the storage context points at, so the commands
    // and the vocabulary store opened directly in the tests share one place.
    auto lock = session_core::retention::AppDataWriterLock::acquire(root.root());
    EXPECT_TRUE(lock);
    // The lock is also kept in `writer` so tests can take a meeting lease through its coordination
    // and see the commands refused as in use.
    writer = std::make_shared<session_core::retention::AppDataWriterLock>(std::move(*lock));
    **harness.state.storage_coordination->lock() = writer;
  }

  // Stores `doc` as the meeting's current transcript; returns its digest.
  std::string set_transcript(const Json& doc) { return meeting.set_transcript(transcripts_test::compact(doc)).sha256; }

  // sourceSpeaker is Json so a test can pass null for the unattributed group, and the id parameter
  // lets tests send a malformed or unknown meeting id.
  Answer correct(const std::string& sha, Json speaker, std::string name, std::string id = kMeetingId) {
    return harness.invoke("correct_speaker_name", Json{{"meetingId", id},
                                                       {"sourceTranscriptSha256", sha},
                                                       {"sourceSpeaker", std::move(speaker)},
                                                       {"replacement", std::move(name)}});
  }
  // The extra keys are copied over the base body, so a test can override sourceTranscriptSha256 as
  // well as add arguments; the stale-digest case in VocabularyChangeRefusals depends on this.
  Answer vocabulary(const std::string& command, const std::string& sha, Json extra = Json::object()) {
    Json body{{"meetingId", kMeetingId}, {"sourceTranscriptSha256", sha}};
    for (auto& [key, value] : extra.items()) body[key] = value;
    return harness.invoke("local_vocabulary_" + command, body);
  }
  // Reads the current transcript as the review page would see it, with saved speaker names
  // applied; on failure it records the error and returns an empty projection, so the loops over
  // its turns run zero times.
  desktop::RetryTranscriptProjection presented() {
    auto projection = desktop::load_transcript_projection_with_corrections(
        meeting.dir(), kMeetingId, *meeting.record().artifacts.current_transcript, true);
    EXPECT_TRUE(projection) << (projection ? "" : projection.error());
    return projection.value_or(desktop::RetryTranscriptProjection{});
  }
  // startup defaults to Ready so most calls change only the capture state.
  void set_capture(CaptureState capture, StartupState startup = StartupState::Ready) {
    auto model = harness.state.model.lock();
    (*model)->reducer.capture = capture;
    (*model)->reducer.startup = startup;
  }

  // Declaration order is construction order: root must exist before the meeting directory, and
  // `corrections` is derived from meeting.dir(), so the later members depend on the earlier ones.
  transcripts_test::TempRoot root;
  FixtureMeeting meeting{root, kMeetingId};
  ShellHarness harness;
  std::shared_ptr<session_core::retention::AppDataWriterLock> writer;
  fs::path corrections = meeting.dir() / "speaker-corrections.json";
  // The vocabulary file sits at the storage root, not in the meeting directory, so it is shared by
  // every meeting.
  fs::path vocabulary_file = root.path() / "local-vocabulary.json";
};

// --- Speaker names ----------------------------------------------------------

TEST_F(ReviewCommands, NamingThemIsSavedAndShownOnEveryTurnOfTheGroup) {
  // The sample transcript has two visible "Them" turns, which gives the count of 2 in the message
  // below.
  const std::string sha = set_transcript(transcripts_test::sample_transcript());
  // The padding is trimmed before saving; the stored replacement at the end of this block is
  // "Bob".
  const Answer named = correct(sha, "Them", "  Bob  ");
  ASSERT_TRUE(named.ok) << named.error_text();
  const std::string operation_id = named.value["operationId"].get<std::string>();
  // Operation ids must be lowercase version-4 UUID text, so the answer's id is checked against
  // that form.
  EXPECT_TRUE(session_core::uuid::is_lower_v4(operation_id));
  // The answer is compared as serialized text, so its key order (operationId, appliedTurnCount,
  // message) and its compact form are part of the contract.
  EXPECT_EQ(named.text, R"({"operationId":")" + operation_id +
                            R"(","appliedTurnCount":2,"message":"Speaker name updated for 2 transcript turns. )"
                            R"(The retained transcript was not changed."})");

  // The compact side document, private, with the one operation.
  EXPECT_EQ(mode_of(corrections), 0600u);
  const std::string stored = read_file(corrections);
  // No newline at all means the side document is written compactly on a single line.
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  const Json document = Json::parse(stored);
  ASSERT_EQ(document["operations"].size(), 1u);
  EXPECT_EQ(document["operations"][0]["operation_id"], operation_id);
  EXPECT_EQ(document["operations"][0]["source_speaker"], "Them");
  EXPECT_EQ(document["operations"][0]["replacement"], "Bob");
  EXPECT_EQ(document["operations"][0]["source_transcript_sha256"], sha);

  // Only turns whose source label is "Them" may carry the correction flag; "Me" turns must stay
  // uncorrected.
  for (const auto& t : presented().turns) {
    const bool them = t.source_speaker == "Them";
    EXPECT_EQ(t.speaker_corrected, them) << t.source_turn_index;
    if (them) {
      EXPECT_EQ(t.to_json()["speaker"], "Bob");
      EXPECT_EQ(t.to_json()["speakerCorrected"], true);
    }
  }

  // "Me" has one turn that is not withheld: the singular message.
  const Answer me = correct(sha, "Me", "Ann");
  ASSERT_TRUE(me.ok) << me.error_text();
  EXPECT_EQ(me.value["appliedTurnCount"], 1);
  EXPECT_EQ(me.value["message"],
            "Speaker name updated for 1 transcript turn. The retained transcript was not changed.");
  // Naming it back to its source label removes the name and still answers.
  const Answer back = correct(sha, "Me", "Me");
  ASSERT_TRUE(back.ok) << back.error_text();
  EXPECT_EQ(back.value["appliedTurnCount"], 1);
  auto meeting_uuid = session_core::uuid::parse(kMeetingId);
  auto labels = desktop::speaker_correction::current_labels(meeting.dir(), *meeting_uuid, sha);
  ASSERT_TRUE(labels);
  // Labels are keyed by optional string because the unattributed group is keyed by null.
  EXPECT_FALSE(labels->contains(std::optional<std::string>("Me")));
  EXPECT_EQ(labels->at(std::optional<std::string>("Them")), "Bob");
  EXPECT_EQ(Json::parse(read_file(corrections))["operations"].size(), 3u);
}

// A saved name changes what the library shows, so the cached library reader
// is dropped and every handle it gave out goes stale.
TEST_F(ReviewCommands, ASavedNameDropsTheCachedLibraryReader) {
  const std::string sha = set_transcript(transcripts_test::sample_transcript());
  // Listing the library makes the shell cache a library reader; the assertion after it proves the
  // cache is filled before the naming.
  const Answer listed = harness.invoke("library_snapshot", Json{{"filter", nullptr}});
  ASSERT_TRUE(listed.ok) << listed.error_text();
  ASSERT_TRUE(**harness.state.library_reader.lock());

  const Answer named = correct(sha, "Them", "Bob");
  ASSERT_TRUE(named.ok) << named.error_text();
  // The saved name must clear the cached reader, so the next library read rebuilds it with the new
  // name.
  EXPECT_FALSE(**harness.state.library_reader.lock());
}

// Each refusal answers its code and sentence and leaves no correction behind.
TEST_F(ReviewCommands, SpeakerNameRefusals) {
  Json turns = Json::array();
  // The only "Me" turn is withheld, so the "Me" group has no visible turn to rename.
  turns.push_back(turn(0, 2, "Me", "only withheld", true));
  turns.push_back(turn(2, 4, "Them", "hello"));
  const std::string sha = set_transcript(transcript(turns));
  // The uppercased copy names the same digest, but the match is exact and case-sensitive, so it is
  // refused as a changed transcript.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string label;
    std::string sha;
    Json speaker;
    std::string name;
    Json expected;
  };
  // The length rule is 1 to 80 characters after trimming: 81 letters is one over, and " \t " trims
  // to zero.
  const std::vector<Case> cases = {
      {"digest differing only in case", upper, "Them", "Bob", coded("transcript-changed-retry", kStale)},
      {"other digest", std::string(64, 'a'), "Them", "Bob", coded("transcript-changed-retry", kStale)},
      {"group with only withheld turns", sha, "Me", "Ann",
       coded("speaker-group-unavailable",
             "That speaker group is no longer available. Reopen the meeting and try again.")},
      {"null group of a channel transcript", sha, nullptr, "Ann",
       coded("speaker-group-unavailable",
             "That speaker group is no longer available. Reopen the meeting and try again.")},
      {"81 letters", sha, "Them", std::string(81, 'x'), plain("Use a speaker name between 1 and 80 characters.")},
      {"only white space", sha, "Them", " \t ", plain("Use a speaker name between 1 and 80 characters.")},
  };
  for (const auto& c : cases) {
    const Answer answer = correct(c.sha, c.speaker, c.name);
    EXPECT_FALSE(answer.ok) << c.label;
    EXPECT_EQ(answer.value, c.expected) << c.label;
  }
  // None of the refusals may create the corrections file, not even an empty one.
  EXPECT_FALSE(fs::exists(corrections));

  // A malformed meeting id never reaches the command.
  const Answer malformed = correct(sha, "Them", "Bob", "not-a-uuid");
  EXPECT_FALSE(malformed.ok);
  // The meeting id is checked by the dispatcher's argument parsing, which gives this text before
  // the command runs.
  EXPECT_NE(malformed.error_text().find("invalid args `meetingId` for command `correct_speaker_name`"),
            std::string::npos)
      << malformed.error_text();

  // Another holder of the meeting's lease.
  {
    // The lease lives only until the end of this block; while it is held the same call is refused
    // as in use, and after it is released the call succeeds.
    auto lease = writer->coordination()->acquire(kMeetingId);
    ASSERT_TRUE(lease);
    EXPECT_EQ(correct(sha, "Them", "Bob").value, coded("meeting-action-in-use", kInUse));
  }
  EXPECT_FALSE(fs::exists(corrections));
  // Released: the same call now succeeds.
  EXPECT_TRUE(correct(sha, "Them", "Bob").ok);
}

// Without channel attribution every speaker is presented as null: a free name
// names no group, and the null group is every turn.
TEST_F(ReviewCommands, WithoutAttributionOnlyTheUnattributedGroupCanBeNamed) {
  Json turns = Json::array();
  turns.push_back(turn(0, 2, "Alice", "hello"));
  turns.push_back(turn(2, 4, "Bob", "hi"));
  // Passing "none" as the attribution makes every turn's speaker null once presented, so named
  // labels such as "Alice" match no group.
  const std::string sha = set_transcript(transcript(turns, "none"));
  EXPECT_EQ(correct(sha, "Alice", "Ann").value,
            coded("speaker-group-unavailable",
                  "That speaker group is no longer available. Reopen the meeting and try again."));
  EXPECT_FALSE(fs::exists(corrections));
  // The null group covers both turns, giving an applied count of 2.
  const Answer named = correct(sha, nullptr, "Guest");
  ASSERT_TRUE(named.ok) << named.error_text();
  EXPECT_EQ(named.value["appliedTurnCount"], 2);
  for (const auto& t : presented().turns) EXPECT_EQ(t.speaker, "Guest");
}

// The guards before the meeting is touched, for both command families.
TEST_F(ReviewCommands, StateGuardsRefuseBeforeTheMeetingIsRead) {
  const std::string sha = set_transcript(transcripts_test::sample_transcript());
  // Runs one command of each family against the same state, so each guard is shown to refuse both
  // with its own wording.
  auto both = [&]() { return std::pair{correct(sha, "Them", "Bob").value, vocabulary("list", sha).value}; };

  set_capture(CaptureState::Recording);
  EXPECT_EQ(both(), std::pair(plain("Finish the current recording before correcting a speaker name."),
                              plain("Finish the current recording before changing local vocabulary.")));
  // With a transcript ready in capture only the vocabulary refusal is asserted; what naming
  // answers in this state is left unchecked here.
  set_capture(CaptureState::TranscriptReady);
  EXPECT_EQ(both().second, plain("Finish the current recording before changing local vocabulary."));
  // Capture is idle but startup is still Checking, and that alone is enough to refuse with the
  // recording sentence.
  set_capture(CaptureState::Idle, StartupState::Checking);
  EXPECT_EQ(both(), std::pair(plain("Finish the current recording before correcting a speaker name."),
                              plain("Finish the current recording before changing local vocabulary.")));
  set_capture(CaptureState::Idle);

  **harness.state.sitting_task.lock() = desktop::SittingTaskControl{};
  // A sitting task in the shell state refuses both families until it is reset.
  EXPECT_EQ(both(), std::pair(plain("Finish the setup recording before correcting a speaker name."),
                              plain("Finish the setup recording before changing local vocabulary.")));
  (*harness.state.sitting_task.lock())->reset();

  **harness.state.storage_coordination->lock() = nullptr;
  // With the storage context still set but no writer lock, the refusal carries the lock's own
  // sentence with a null code.
  EXPECT_EQ(both(), std::pair(plain("the app-data writer lock is unavailable"),
                              plain("the app-data writer lock is unavailable")));
  **harness.state.storage_context->lock() = std::nullopt;
  // The writer lock is still absent here, yet the storage sentence is answered, so the storage
  // context is checked before the writer lock.
  EXPECT_EQ(both(), std::pair(plain("Local meeting storage is unavailable. Reopen the app and try again."),
                              plain("Local meeting storage is unavailable. Reopen the app and try again.")));

  // The poisoned command lock wins over the still-missing storage context and writer lock, so it
  // is checked before those guards, and it answers coded refusals.
  poison(harness.state.command_lock);
  EXPECT_EQ(both(), std::pair(coded("speaker-correction-unavailable",
                                    "Speaker correction is unavailable. Reopen the meeting and try again."),
                              coded("vocabulary-unavailable",
                                    "Vocabulary is unavailable. Reopen the meeting and try again.")));
  // None of the guards may create the corrections or vocabulary file.
  EXPECT_FALSE(fs::exists(corrections));
  EXPECT_FALSE(fs::exists(vocabulary_file));
}

// Only the main window may call them; the settings window is refused before
// the command runs.
TEST_F(ReviewCommands, OnlyTheMainWindowIsGranted) {
  const std::string sha = set_transcript(transcripts_test::sample_transcript());
  for (const std::string name : {"correct_speaker_name", "local_vocabulary_list", "local_vocabulary_add",
                                 "local_vocabulary_edit", "local_vocabulary_set_enabled", "local_vocabulary_delete"}) {
    // The last argument names the calling window; the body carries every key any of the commands
    // needs, so the refusal can only come from the permission check.
    const Answer answer = harness.invoke(
        name,
        Json{{"meetingId", kMeetingId}, {"sourceTranscriptSha256", sha}, {"sourceSpeaker", "Them"},
             {"replacement", "Bob"}, {"sourcePhrase", "hi"}, {"preferredReplacement", "Hi"},
             {"id", "9d3c1b2a-4e5f-4a6b-8c7d-0e1f2a3b4c5d"}, {"enabled", true}},
        "settings");
    EXPECT_FALSE(answer.ok) << name;
    EXPECT_EQ(answer.error_text(), "Command " + name + " not allowed by ACL");
  }
  EXPECT_FALSE(fs::exists(corrections));
  EXPECT_FALSE(fs::exists(vocabulary_file));
}

TEST_F(ReviewCommands, ModelLockPoisonedIsUnavailable) {
  const std::string sha = set_transcript(transcripts_test::sample_transcript());
  // A poisoned model lock gives the same coded "unavailable" answer as a poisoned command lock.
  poison(harness.state.model);
  EXPECT_EQ(correct(sha, "Them", "Bob").value["code"], "speaker-correction-unavailable");
  EXPECT_EQ(vocabulary("list", sha).value["code"], "vocabulary-unavailable");
}

TEST_F(ReviewCommands, AMeetingWithoutTranscriptIsRefused) {
  // The meeting is saved without a current transcript, so any digest is refused before it could be
  // compared.
  meeting.save();
  const std::string sha(64, 'a');
  EXPECT_EQ(correct(sha, "Them", "Bob").value, plain("This meeting no longer has a retained transcript."));
  EXPECT_EQ(vocabulary("list", sha).value, plain("This meeting no longer has a retained transcript."));

  // A meeting that does not exist: the record's own error, code null, and no
  // directory or file made for it.
  const std::string missing = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // For an id with no meeting the refusal has a null code and a non-empty message, and no
  // directory may be created for that id.
  const Answer answer = correct(sha, "Them", "Bob", missing);
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value["code"].is_null()) << answer.value.dump();
  EXPECT_FALSE(answer.value["message"].get<std::string>().empty());
  EXPECT_FALSE(fs::exists(root.meeting_dir(missing)));
}

// --- Local vocabulary -------------------------------------------------------

Json vocabulary_transcript() {
  // "kube" occurs three times in the first turn and once in the withheld second turn; the third
  // turn holds "nothing".
  Json turns = Json::array();
  turns.push_back(turn(0, 2, "Me", "we run kube and kube and kube"));
  turns.push_back(turn(2, 4, "Me", "kube is withheld", true));
  turns.push_back(turn(4, 6, "Them", "nothing here"));
  return transcript(turns);
}

TEST_F(ReviewCommands, VocabularyRoundTripCountsOnTheCurrentTranscript) {
  const std::string sha = set_transcript(vocabulary_transcript());
  // Listing on a root without a vocabulary file answers an empty list and must not create the
  // file.
  const Answer empty = vocabulary("list", sha);
  ASSERT_TRUE(empty.ok) << empty.error_text();
  EXPECT_EQ(empty.text, R"({"entries":[]})");
  EXPECT_FALSE(fs::exists(vocabulary_file));

  const Answer added = vocabulary("add", sha, {{"sourcePhrase", "kube"}, {"preferredReplacement", "Kubernetes"}});
  ASSERT_TRUE(added.ok) << added.error_text();
  // Entry ids are generated lowercase v4 UUIDs, as operation ids are.
  const std::string id = added.value["entries"][0]["id"].get<std::string>();
  EXPECT_TRUE(session_core::uuid::is_lower_v4(id));
  // appliedTurnCount is 3 here although only one visible turn contains "kube": the three matches
  // in the first turn are counted, and the withheld turn adds none.
  EXPECT_EQ(added.text, R"({"entries":[{"id":")" + id +
                            R"(","sourcePhrase":"kube","preferredReplacement":"Kubernetes","enabled":true,)"
                            R"("appliedTurnCount":3}]})");
  EXPECT_EQ(mode_of(vocabulary_file), 0600u);
  // Listing again gives text identical to the add answer, so add answers the full entry list in
  // the same form.
  EXPECT_EQ(vocabulary("list", sha).text, added.text);

  const Answer second = vocabulary("add", sha, {{"sourcePhrase", "nothing"}, {"preferredReplacement", "Nothing"}});
  ASSERT_TRUE(second.ok) << second.error_text();
  ASSERT_EQ(second.value["entries"].size(), 2u);
  // Entries keep the order they were added in; the new pair matches once in the third turn.
  EXPECT_EQ(second.value["entries"][1]["appliedTurnCount"], 1);

  // The longer phrase wins where it occurs: "kube and kube" once, then "kube".
  const Answer edited =
      vocabulary("edit", sha, {{"id", id}, {"sourcePhrase", "kube and kube"}, {"preferredReplacement", "K8s"}});
  ASSERT_TRUE(edited.ok) << edited.error_text();
  EXPECT_EQ(edited.value["entries"][0]["sourcePhrase"], "kube and kube");
  // In "we run kube and kube and kube", "kube and kube" matches once from the left, leaving " and
  // kube" unmatched, so the count is 1.
  EXPECT_EQ(edited.value["entries"][0]["appliedTurnCount"], 1);

  const Answer disabled = vocabulary("set_enabled", sha, {{"id", id}, {"enabled", false}});
  ASSERT_TRUE(disabled.ok) << disabled.error_text();
  EXPECT_EQ(disabled.value["entries"][0]["enabled"], false);
  // A disabled entry counts no matches, while the other entry keeps its own count of 1.
  EXPECT_EQ(disabled.value["entries"][0]["appliedTurnCount"], 0);
  EXPECT_EQ(disabled.value["entries"][1]["appliedTurnCount"], 1);

  const Answer deleted = vocabulary("delete", sha, {{"id", id}});
  ASSERT_TRUE(deleted.ok) << deleted.error_text();
  ASSERT_EQ(deleted.value["entries"].size(), 1u);
  EXPECT_EQ(deleted.value["entries"][0]["sourcePhrase"], "nothing");

  // What the store holds is what the last answer showed.
  auto store = lv::LocalVocabularyStore::open(root.root());
  // Reopening the store directly shows the change was written, not only answered.
  ASSERT_TRUE(store);
  ASSERT_EQ(store->list()->size(), 1u);
  EXPECT_EQ(store->list()->front().source_phrase, "nothing");
}

// Refusals of the store, each with the file unchanged.
TEST_F(ReviewCommands, VocabularyChangeRefusals) {
  const std::string sha = set_transcript(vocabulary_transcript());
  const Answer added = vocabulary("add", sha, {{"sourcePhrase", "kube"}, {"preferredReplacement", "Kubernetes"}});
  ASSERT_TRUE(added.ok) << added.error_text();
  const std::string id = added.value["entries"][0]["id"].get<std::string>();
  // The file as it stood after the first add; every refusal below must leave it exactly so.
  const std::string before = read_file(vocabulary_file);

  struct Case {
    std::string command;
    Json args;
    Json expected;
  };
  // A well-formed id that no stored entry has.
  const std::string gone = "9d3c1b2a-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
  // Same text on both sides, a line break, a repeated source phrase, unknown ids, an edit to equal
  // phrases, and a stale digest given through the extra-key override.
  const std::vector<Case> cases = {
      {"add", {{"sourcePhrase", "same"}, {"preferredReplacement", "same"}},
       plain("Use two different single-line phrases, up to 256 characters each.")},
      {"add", {{"sourcePhrase", "two\nlines"}, {"preferredReplacement", "x"}},
       plain("Use two different single-line phrases, up to 256 characters each.")},
      {"add", {{"sourcePhrase", "kube"}, {"preferredReplacement", "Other"}},
       plain("That Before phrase already has a replacement. Edit the existing row instead.")},
      {"delete", {{"id", gone}}, plain("That replacement is no longer available. Reopen Vocabulary and try again.")},
      {"set_enabled", {{"id", gone}, {"enabled", false}},
       plain("That replacement is no longer available. Reopen Vocabulary and try again.")},
      {"edit", {{"id", gone}, {"sourcePhrase", "a"}, {"preferredReplacement", "b"}},
       plain("That replacement is no longer available. Reopen Vocabulary and try again.")},
      {"edit", {{"id", id}, {"sourcePhrase", "a"}, {"preferredReplacement", "a"}},
       plain("Use two different single-line phrases, up to 256 characters each.")},
      {"add", {{"sourcePhrase", "a"}, {"preferredReplacement", "b"}, {"sourceTranscriptSha256", std::string(64, 'b')}},
       coded("transcript-changed-retry", kStale)},
  };
  for (const auto& c : cases) {
    const Answer answer = vocabulary(c.command, sha, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.value, c.expected) << c.command << " " << c.args.dump();
    // Each refusal is also checked against the file bytes, so a refusal that rewrote the same
    // content in another form would still be caught.
    EXPECT_EQ(read_file(vocabulary_file), before) << c.command << " " << c.args.dump();
  }

  {
    auto lease = writer->coordination()->acquire(kMeetingId);
    ASSERT_TRUE(lease);
    // A lease on the meeting blocks vocabulary changes as well, although the vocabulary file is
    // shared and not per meeting.
    EXPECT_EQ(vocabulary("delete", sha, {{"id", id}}).value, coded("meeting-action-in-use", kInUse));
  }
  EXPECT_EQ(read_file(vocabulary_file), before);
}

// The store is filled directly with 256 entries so the command's own add is the 257th.
TEST_F(ReviewCommands, The257thEntryIsRefusedWithTheFileUnchanged) {
  const std::string sha = set_transcript(vocabulary_transcript());
  auto store = lv::LocalVocabularyStore::open(root.root());
  ASSERT_TRUE(store);
  // Each phrase is distinct, so the duplicate-source rule never stops the fill early.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(store->add("w" + std::to_string(i), "W"));
  const std::string before = read_file(vocabulary_file);
  const Answer answer = vocabulary("add", sha, {{"sourcePhrase", "kube"}, {"preferredReplacement", "K"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, plain("You can save up to 256 local replacements."));
  EXPECT_EQ(read_file(vocabulary_file), before);
  // The refused add leaves the stored count at 256.
  EXPECT_EQ(vocabulary("list", sha).value["entries"].size(), 256u);
}

// A vocabulary file that cannot be read safely blocks every command, and a
// stale digest is refused before the file is looked at.
TEST_F(ReviewCommands, UnreadableOrUnsafeVocabularyFile) {
  const std::string sha = set_transcript(vocabulary_transcript());
  const fs::path elsewhere = root.path() / "elsewhere.json";
  // A valid, private file outside the store's path, used as the target of the symbolic link case.
  transcripts_test::write_file(elsewhere, R"({"schema":"local-vocabulary/1","entries":[]})", 0600);

  struct Case {
    std::string label;
    std::function<void()> make;
  };
  // Each case leaves the file unusable in a different way: a link, too open a mode, no read
  // permission, invalid JSON, an unknown top-level key, or a stored entry whose phrase breaks the
  // phrase rule.
  const std::vector<Case> cases = {
      {"symbolic link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), vocabulary_file.c_str()), 0); }},
      {"mode 0644",
       [&] { transcripts_test::write_file(vocabulary_file, R"({"schema":"local-vocabulary/1","entries":[]})", 0644); }},
      {"mode 0000 (unreadable)",
       [&] { transcripts_test::write_file(vocabulary_file, R"({"schema":"local-vocabulary/1","entries":[]})", 0); }},
      {"not JSON", [&] { transcripts_test::write_file(vocabulary_file, "{not json", 0600); }},
      {"unknown key",
       [&] {
         transcripts_test::write_file(vocabulary_file, R"({"schema":"local-vocabulary/1","entries":[],"x":1})", 0600);
       }},
      {"stored phrase breaking the phrase rule",
       [&] {
         transcripts_test::write_file(
             vocabulary_file,
             R"({"schema":"local-vocabulary/1","entries":[{"id":"9d3c1b2a-4e5f-4a6b-8c7d-0e1f2a3b4c5d",)"
             R"("source_phrase":"","preferred_replacement":"R","enabled":true,"created_order":1,"updated_order":1}]})",
             0600);
       }},
  };
  for (const auto& c : cases) {
    ::unlink(vocabulary_file.c_str());
    c.make();
    const std::string before = as_found(vocabulary_file);
    for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
             {"list", Json::object()},
             {"add", {{"sourcePhrase", "kube"}, {"preferredReplacement", "K"}}},
             {"delete", {{"id", "9d3c1b2a-4e5f-4a6b-8c7d-0e1f2a3b4c5d"}}}}) {
      // Reading, adding and deleting all answer the same read failure, so no command writes over a
      // file it could not read.
      const Answer answer = vocabulary(command, sha, args);
      EXPECT_EQ(answer.value, coded("vocabulary-read-failed", kReadFailed)) << c.label << " " << command;
    }
    EXPECT_EQ(as_found(vocabulary_file), before) << c.label;
    // A page showing an older transcript is told so without the file being read.
    EXPECT_EQ(vocabulary("list", std::string(64, 'c')).value, coded("transcript-changed-retry", kStale)) << c.label;
  }
  // An oversized file keeps its own sentence, and is not rewritten either.
  ::unlink(vocabulary_file.c_str());
  // 262145 bytes is one byte past 256 × 1024, the smallest size over the limit named in the
  // message.
  transcripts_test::write_file(vocabulary_file, std::string(262145, ' '), 0600);
  for (const std::string command : {"list", "add"}) {
    EXPECT_EQ(vocabulary(command, sha, {{"sourcePhrase", "kube"}, {"preferredReplacement", "K"}}).value,
              plain("Your saved vocabulary is over its 256 KB limit. Nothing changed."))
        << command;
  }
  // The oversized file keeps its size, so a refusal never truncates or replaces it.
  EXPECT_EQ(fs::file_size(vocabulary_file), 262145u);
  // The link was never followed into its target.
  EXPECT_EQ(read_file(elsewhere), R"({"schema":"local-vocabulary/1","entries":[]})");
}

// The sheet is checked on the vocabulary the change would store, before it is
// stored: a change whose sheet cannot be built is not saved.
TEST_F(ReviewCommands, AnAddPushingATurnPastTheProjectionLimitIsNotSaved) {
  Json turns = Json::array();
  // One turn of 5000 'a' characters, so replacing "a" touches 5000 places at once.
  turns.push_back(turn(0, 2, "Me", std::string(5000, 'a')));
  turns.push_back(turn(2, 4, "Them", "zzz"));
  const std::string sha = set_transcript(transcript(turns));
  // A harmless first entry makes sure the file exists, so its bytes can be compared after the
  // refusal.
  const Answer kept = vocabulary("add", sha, {{"sourcePhrase", "zzz"}, {"preferredReplacement", "Z"}});
  ASSERT_TRUE(kept.ok) << kept.error_text();
  const std::string before = read_file(vocabulary_file);

  // 5000 replacements of 256 bytes each would be over 1 MiB.
  const Answer answer =
      vocabulary("add", sha, {{"sourcePhrase", "a"}, {"preferredReplacement", std::string(256, 'b')}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, coded("vocabulary-check-unsafe", kCheckUnsafe));
  EXPECT_EQ(read_file(vocabulary_file), before);
  const Answer listed = vocabulary("list", sha);
  ASSERT_TRUE(listed.ok) << listed.error_text();
  // The list is unchanged in content and in text, so the refused entry was never stored.
  EXPECT_EQ(listed.text, kept.text);

  // The same pair disabled at once would be fine, but enabling it is refused.
  auto store = lv::LocalVocabularyStore::open(root.root());
  ASSERT_TRUE(store);
  // Adding through the store directly bypasses the page-size check the command applies.
  auto entry = store->add("a", std::string(256, 'b'));
  ASSERT_TRUE(entry);
  // Once disabled the entry adds nothing to the page, so this stored state is valid.
  ASSERT_TRUE(store->set_enabled(entry->id, false));
  const std::string disabled = read_file(vocabulary_file);
  // Enabling it would bring back the oversized page, so the check runs on the state the change
  // would produce and refuses.
  EXPECT_EQ(vocabulary("set_enabled", sha, {{"id", entry->id}, {"enabled", true}}).value,
            coded("vocabulary-check-unsafe", kCheckUnsafe));
  EXPECT_EQ(read_file(vocabulary_file), disabled);
}

TEST_F(ReviewCommands, StoreFailuresMapToTheirSentences) {
  using Kind = lv::LocalVocabularyErrorKind;
  // Four storage-level kinds share the read-failure answer; the rest each have their own sentence,
  // and only the too-large page keeps a code.
  const std::vector<std::pair<Kind, Json>> cases = {
      {Kind::StorageUnsafe, coded("vocabulary-read-failed", kReadFailed)},
      {Kind::InvalidDocument, coded("vocabulary-read-failed", kReadFailed)},
      {Kind::Io, coded("vocabulary-read-failed", kReadFailed)},
      {Kind::Serialization, coded("vocabulary-read-failed", kReadFailed)},
      {Kind::InvalidText, plain("Use two different single-line phrases, up to 256 characters each.")},
      {Kind::EntryNotFound, plain("That replacement is no longer available. Reopen Vocabulary and try again.")},
      {Kind::DuplicateSource, plain("That Before phrase already has a replacement. Edit the existing row instead.")},
      {Kind::TooManyEntries, plain("You can save up to 256 local replacements.")},
      {Kind::FileTooLarge, plain("Your saved vocabulary is over its 256 KB limit. Nothing changed.")},
      {Kind::ProjectionTooLarge, coded("vocabulary-check-unsafe", kCheckUnsafe)},
  };
  for (const auto& [kind, expected] : cases) {
    // The detail text is left empty to show that the answer depends only on the kind.
    EXPECT_EQ(desktop::local_vocabulary_error({kind, ""}).to_json(), expected) << static_cast<int>(kind);
  }
}

}  // namespace
