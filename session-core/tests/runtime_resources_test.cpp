// The resource directory the build assembles, verified as the application
// verifies it, and the stand-in transcription worker started from it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "json.hpp"
#include "model_store.hpp"
#include "protocol.hpp"
#include "runtime.hpp"
#include "runtime_test_support.hpp"
#include "spawn.hpp"
#include "storage.hpp"
#include "supervision.hpp"

namespace {

using namespace session_core;
using runtime::RuntimeError;
using runtime::RuntimeManifest;
using runtime_test::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The resource directory comes from a build-time macro. Only the byte-flipping test works on a
// copy; every other test reads this directory directly, so none may change it.
const fs::path kResources = MURLO_TEST_RESOURCE_DIR;
const fs::path kManifest = kResources / "app-runtime.json";
// Model files sit next to the resource directory, laid out as id/revision/file name, which is how
// the install step below copies them.
const fs::path kModelFiles = kResources.parent_path() / "model-files";

TEST(PackagedResources, GeneratedDirectoryVerifies) {
  auto manifest = RuntimeManifest::load_and_verify(kManifest);
  ASSERT_TRUE(manifest) << runtime::display(manifest.error());
  EXPECT_EQ(manifest->schema, runtime::RuntimeSchema::V3);
  EXPECT_EQ(manifest->admission, runtime::RuntimeAdmission::InternalAlpha);
  // model_catalog and voxlet are optional entries; both must be present in the generated
  // directory, because later lines dereference them.
  ASSERT_TRUE(manifest->model_catalog);
  ASSERT_TRUE(manifest->voxlet);

  // The interpreter is a real copy of Debian's, not a link to it.
  const fs::path interpreter = kResources / manifest->runtime.path;
  EXPECT_FALSE(fs::is_symlink(interpreter));
  EXPECT_TRUE(fs::is_regular_file(interpreter));
  // Comparing SHA-256 digests of the packaged file and the resolved system interpreter proves they
  // hold the same bytes without requiring the same file.
  EXPECT_EQ(*runtime::sha256_file(interpreter), *runtime::sha256_file(fs::canonical("/usr/bin/python3")));

  // The catalog loads against the digest the manifest pins.
  auto catalog_path = RuntimeManifest::model_catalog_path(*manifest, kManifest);
  ASSERT_TRUE(catalog_path);
  auto catalog = model_store::ModelCatalog::load_and_verify(*catalog_path, manifest->model_catalog->sha256);
  ASSERT_TRUE(catalog) << model_store::display(catalog.error());
  EXPECT_FALSE(catalog->models.empty());

  auto helper = RuntimeManifest::verified_voxlet_helper(kManifest);
  // The outer value must hold no error and the inner one must name a helper, so a manifest without
  // a voxlet helper also fails.
  ASSERT_TRUE(helper && *helper);
  auto requester = RuntimeManifest::verified_permission_requester(kManifest);
  ASSERT_TRUE(requester);
  EXPECT_EQ(requester->kind, runtime::PermissionRequester::Tap);
}

TEST(PackagedResources, FlippingOneByteOfAnyNamedFileGivesItsRefusal) {
  TempDir tmp;
  const fs::path copy = tmp / "resources";
  // Working on a recursive copy leaves kResources untouched for the other tests.
  fs::copy(kResources, copy, fs::copy_options::recursive);
  const fs::path manifest_path = copy / "app-runtime.json";
  auto manifest = RuntimeManifest::load_and_verify(manifest_path);
  ASSERT_TRUE(manifest) << runtime::display(manifest.error());

  std::vector<std::pair<std::string, std::string>> named = {
      {"runtime", manifest->runtime.path}, {"worker", manifest->worker.path},
      {"tap", manifest->tap.path},         {"encoder", manifest->encoder.path},
      {"pryline", manifest->pryline.path}, {"model_catalog", manifest->model_catalog->path},
      {"voxlet", manifest->voxlet->path}};
  // Each bundled model adds its own entry, labelled by its id, so a failure message names the
  // model file that was not caught.
  for (const auto& model : manifest->models) named.emplace_back(model.id, model.path);

  for (const auto& [entry, path] : named) {
    const fs::path file = copy / path;
    // A zero-size file has no byte to flip. size / 2 picks a middle byte: a 4096-byte file is
    // changed at offset 2048.
    const auto size = fs::file_size(file);
    ASSERT_GT(size, 0u) << entry;
    runtime_test::flip_byte(file, size / 2);
    auto refused = RuntimeManifest::load_and_verify(manifest_path);
    ASSERT_FALSE(refused) << entry;
    EXPECT_EQ(refused.error().kind, RuntimeError::ResourceChanged) << entry;
    // The user-facing text is the same for every entry, so it does not reveal which file changed.
    EXPECT_EQ(runtime::display(refused.error()), "runtime resource is missing or changed") << entry;
    // flip_byte toggles the lowest bit, so a second call at the same offset restores the byte;
    // each refusal therefore comes from exactly one changed file, and the load after the loop
    // proves the copy is whole again.
    runtime_test::flip_byte(file, size / 2);
  }
  EXPECT_TRUE(RuntimeManifest::load_and_verify(manifest_path));

  // An absolute or climbing entry is refused before it is joined or opened,
  // even when it names the very file the entry had.
  const std::string original = runtime_test::read_file(manifest_path);
  auto doc = *json::parse_strict(original);
  // The first path is absolute and the second climbs out of the copy through "..", yet both
  // resolve to the real tap file, so only the path's form can cause the refusal.
  for (const std::string& path : {(copy / manifest->tap.path).string(), "../resources/" + manifest->tap.path}) {
    // Each path starts from the unchanged parsed original, so only the tap path differs from the
    // verified manifest.
    auto changed = doc;
    changed["tap"]["path"] = path;
    runtime_test::write_file(manifest_path, *json::write_pretty(changed));
    auto refused = RuntimeManifest::load_and_verify(manifest_path);
    ASSERT_FALSE(refused) << path;
    // The kind is UnsafeResourcePath, not ResourceChanged: the named bytes still match, so the
    // path itself is what is judged.
    EXPECT_EQ(refused.error().kind, RuntimeError::UnsafeResourcePath) << path;
  }
}

// --- The stand-in worker ----------------------------------------------------

std::vector<std::string> main_worker_arguments(const fs::path& root, const std::optional<fs::path>& receipt) {
  // -E, -s and -B make Python ignore PYTHON* environment variables, skip the user site directory
  // and write no bytecode, then run worker.main as a module. The receipt flag is added only when
  // one is given, and the engine and locale flags always come last.
  std::vector<std::string> args = {"-E", "-s", "-B", "-m", "worker.main", "--app-data-root", root.string(),
                                   "--runtime-manifest", kManifest.string()};
  if (receipt) {
    args.push_back("--transcript-model-receipt");
    args.push_back(receipt->string());
  }
  for (const char* arg : {"--transcription-engine", "whisper", "--speech-locale", "en-US"}) args.push_back(arg);
  return args;
}

spawn::Command worker_command(const RuntimeManifest& manifest, std::vector<std::string> args) {
  spawn::Command command;
  command.program = (kResources / manifest.runtime.path).string();
  command.args = std::move(args);
  // With -m, Python looks the module up from its working directory, which here is the resource
  // directory; the program is the packaged interpreter, not a system one.
  command.working_directory = kResources.string();
  return command;
}

std::expected<protocol::WorkerResult, supervision::SupervisionError> ask(supervision::OwnedChild& child,
                                                                       protocol::Operation op, json::Json args) {
  // Each call builds a fresh command and gives the worker ten seconds of monotonic time to answer;
  // a timeout or transport failure comes back as a SupervisionError instead of a WorkerResult.
  auto command = protocol::WorkerCommand::create(op, std::move(args));
  return child.request_until(command, supervision::MonotonicClock::now() + 10s, {});
}

TEST(StandInWorker, PassesTheReadyCheckAndAnswersUnderSupervision) {
  auto manifest = RuntimeManifest::load_and_verify(kManifest);
  ASSERT_TRUE(manifest);
  TempDir data;
  auto child = supervision::OwnedChild::spawn(worker_command(*manifest, main_worker_arguments(data.path(), {})));
  ASSERT_TRUE(child) << supervision::display(child.error());
  // wait_ready checks the ready event against the operation set that internal_alpha_operations
  // returns, within kReadyTimeout.
  auto ready = child->wait_ready(supervision::kReadyTimeout, supervision::internal_alpha_operations());
  ASSERT_TRUE(ready) << supervision::display(ready.error());
  EXPECT_TRUE(RuntimeManifest::matches_ready(*manifest, *ready));
  // Without a receipt the ready report must list exactly as many models as the manifest bundles.
  EXPECT_EQ(ready->models.size(), manifest->models.size());

  // Operations it announces but does not perform yet.
  auto answer = ask(*child, protocol::Operation::NoteCreate,
                    json::Json{{"meeting_id", "6f1c2a34-58b9-4c1d-9e2f-0a1b2c3d4e5f"}});
  // The exchange itself succeeds; the refusal travels inside the WorkerResult as ok false,
  // RuntimeMissing, not recoverable.
  ASSERT_TRUE(answer) << supervision::display(answer.error());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->code, protocol::ResultCode::RuntimeMissing);
  EXPECT_EQ(answer->recoverable, false);
  auto second = ask(*child, protocol::Operation::CaptureInspect, json::Json::object());
  ASSERT_TRUE(second) << supervision::display(second.error());
  EXPECT_EQ(second->code, protocol::ResultCode::RuntimeMissing);
  // One it does not announce.
  auto unknown = ask(*child, protocol::Operation::ProfileAdopt, json::Json::object());
  ASSERT_TRUE(unknown) << supervision::display(unknown.error());
  // An operation outside the announced set gets ProtocolFailure instead of RuntimeMissing, and the
  // child must still be healthy afterwards.
  EXPECT_EQ(unknown->code, protocol::ResultCode::ProtocolFailure);
  EXPECT_TRUE(child->check_health());
  EXPECT_TRUE(child->stop_and_wait(supervision::kStopGrace));
}

TEST(StandInWorker, ReportsTheInstalledModelForBothStartForms) {
  auto manifest = RuntimeManifest::load_and_verify(kManifest);
  ASSERT_TRUE(manifest);
  auto catalog = model_store::ModelCatalog::load_and_verify(
      *RuntimeManifest::model_catalog_path(*manifest, kManifest), manifest->model_catalog->sha256);
  ASSERT_TRUE(catalog);
  // at(0) throws on an empty catalog, which the first test rules out for the generated directory.
  const auto& model = catalog->models.at(0);

  // Install the catalog model as the installer leaves it, and activate it.
  TempDir tmp;
  fs::create_directories(tmp / "resources");
  // The storage root takes a data directory and a resources directory; the empty resources
  // directory must exist first.
  auto root = storage::StorageRoot::create(tmp / "data", tmp / "resources");
  ASSERT_TRUE(root);
  const fs::path dir = root->path() / model.relative_path();
  fs::create_directories(dir);
  for (const auto& file : model.files) {
    fs::copy_file(kModelFiles / model.id / model.revision / file.name, dir / file.name);
  }
  // The receipt bytes come from the catalog entry itself. installed_model must both succeed and
  // find a model, hence the double check.
  ASSERT_TRUE(storage::durable_create_new(dir / "model-install.json", model.receipt_bytes()));
  ASSERT_TRUE(model_store::activate_model(*root, model));
  auto installed = model_store::installed_model(*root, *catalog);
  ASSERT_TRUE(installed && *installed);
  const auto external = (*installed)->runtime_models();

  // The same leading arguments as main_worker_arguments, but without the engine and locale flags,
  // so both start forms carry the same receipt.
  std::vector<std::string> dedicated = {"-E", "-s", "-B", "-m", "worker.main", "--app-data-root",
                                        root->path().string(), "--runtime-manifest", kManifest.string(),
                                        "--transcript-model-receipt", (*installed)->receipt.string()};
  for (const auto& args : {main_worker_arguments(root->path(), (*installed)->receipt), dedicated}) {
    auto child = supervision::OwnedChild::spawn(worker_command(*manifest, args));
    ASSERT_TRUE(child);
    auto ready = child->wait_ready(supervision::kReadyTimeout, supervision::internal_alpha_operations());
    ASSERT_TRUE(ready) << supervision::display(ready.error());
    EXPECT_TRUE(RuntimeManifest::matches_ready_with_external_models(*manifest, *ready, external));
    // Plain matches_ready must fail: once a model is installed, the ready report no longer matches
    // what the manifest alone describes.
    EXPECT_FALSE(RuntimeManifest::matches_ready(*manifest, *ready));
  }

  // A model file changed after installation is reported unavailable.
  runtime_test::flip_byte(dir / "config.json");
  auto child = supervision::OwnedChild::spawn(worker_command(*manifest, dedicated));
  ASSERT_TRUE(child);
  auto ready = child->wait_ready(supervision::kReadyTimeout, supervision::internal_alpha_operations());
  ASSERT_TRUE(ready);
  // The worker still becomes ready, but its report no longer matches the external models taken
  // before the change.
  EXPECT_FALSE(RuntimeManifest::matches_ready_with_external_models(*manifest, *ready, external));
}

// A worker started by hand, so that each way of ending it can be tried alone.
class BareWorker {
 public:
  // with_liveness false starts the worker without the liveness descriptor or its environment
  // variable, as the last test needs.
  explicit BareWorker(bool with_liveness = true) {
    auto manifest = RuntimeManifest::load_and_verify(kManifest);
    if (!manifest) throw std::runtime_error("manifest");
    auto in = spawn::make_pipe();
    auto out = spawn::make_pipe();
    auto live = spawn::make_pipe();
    if (!in || !out || !live) throw std::runtime_error("pipe");
    spawn::Command command = worker_command(*manifest, main_worker_arguments(data_.path(), {}));
    // Each pair maps a child descriptor number to a parent descriptor: the child's standard input
    // and output become pipe ends.
    command.fds = {{0, in->read.get()}, {1, out->write.get()}};
    if (with_liveness) {
      // The liveness read end keeps its own number in the child, and TSY_PARENT_LIVENESS_FD tells
      // the worker which number that is; closing liveness_ in the parent then gives the worker end
      // of file on it.
      command.fds.push_back({live->read.get(), live->read.get()});
      command.set.emplace_back("TSY_PARENT_LIVENESS_FD", std::to_string(live->read.get()));
    }
    // A new group lets the destructor signal the worker and anything it started with one kill on
    // the negative pid.
    command.group = spawn::ProcessGroup::new_group();
    auto child = spawn::start(command);
    if (!child) throw std::runtime_error("spawn: " + child.error().message());
    child_ = std::move(*child);
    // Only the parent's ends move into members; the child's ends stay with the pipe objects, whose
    // lifetime ends with the constructor.
    stdin_ = std::move(in->write);
    stdout_ = std::move(out->read);
    liveness_ = std::move(live->write);
  }
  // The group is killed even when the worker has already exited, and the child is then reaped so
  // none is left behind.
  ~BareWorker() {
    ::kill(-child_.pid(), SIGKILL);
    (void)child_.wait();
  }

  // The first line of standard output ("" at end of file).
  std::string read_line() {
    // Reads one byte at a time so nothing after the newline is taken from the pipe, leaving it for
    // the next call; a last line without a newline is returned as read.
    std::string line;
    char c = 0;
    while (::read(stdout_.get(), &c, 1) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  void write(const std::string& bytes) { ASSERT_TRUE(fsx::write_all(stdin_.get(), bytes)); }

  // The exit status within a generous bound, or nothing if it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto status = child_.try_wait();
      // The status is nested: the outer value reports a failed check, the inner one is empty while
      // the worker still runs.
      if (status && *status) return **status;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  pid_t pid() const { return child_.pid(); }
  // stdin_ and liveness_ are public so a test can reset one to close the parent's end.
  fsx::UniqueFd stdin_;
  fsx::UniqueFd liveness_;

 private:
  // data_ is built before the constructor body passes its path as the data root, and as the first
  // member it is destroyed last, after the destructor has killed and reaped the worker.
  TempDir data_;
  spawn::Child child_;
  fsx::UniqueFd stdout_;
};

TEST(StandInWorker, EndsOnLivenessEndStandardInputEndOrTerm) {
  // Each way gets a fresh worker, and all three must end in a normal exit with status 0 within
  // wait_exit's bound.
  for (int way = 0; way < 3; ++way) {
    BareWorker worker;
    // The ready line must arrive before anything is ended, so the worker is already running its
    // loop.
    ASSERT_TRUE(worker.read_line().starts_with("{\"schema\":\"worker-event/2\",\"event\":\"worker.ready\""));
    if (way == 0) worker.liveness_.reset();
    if (way == 1) worker.stdin_.reset();
    if (way == 2) {
      // SIGTERM goes to the worker's pid only, not to its group.
      ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    }
    auto status = worker.wait_exit();
    ASSERT_TRUE(status) << "way " << way;
    EXPECT_TRUE(WIFEXITED(*status)) << "way " << way;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "way " << way;
  }
}

TEST(StandInWorker, AnswersMalformedCommandsAndRefusesToRunWithoutLiveness) {
  BareWorker worker;
  ASSERT_FALSE(worker.read_line().empty());
  const std::string id = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
  // The operation is one the worker does not know; the answer must still echo the request id and
  // carry ProtocolFailure.
  worker.write("{\"schema\":\"worker-command/2\",\"request_id\":\"" + id + "\",\"operation\":\"no.such\",\"arguments\":{}}\n");
  auto line = worker.read_line();
  auto result = protocol::parse_output(line);
  ASSERT_TRUE(result) << line;
  const auto& r = std::get<protocol::WorkerResult>(*result);
  EXPECT_EQ(r.request_id, id);
  EXPECT_EQ(r.code, protocol::ResultCode::ProtocolFailure);
  // This command has no arguments field; it is refused the same way, which also shows the worker
  // kept reading after the first refusal.
  worker.write("{\"schema\":\"worker-command/2\",\"request_id\":\"" + id + "\",\"operation\":\"capture.finalize\"}\n");
  auto second = protocol::parse_output(worker.read_line());
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<protocol::WorkerResult>(*second).code, protocol::ResultCode::ProtocolFailure);

  BareWorker orphan(false);
  // Without the liveness descriptor the worker prints nothing, so read_line sees end of file at
  // once, and it exits with status 2.
  EXPECT_EQ(orphan.read_line(), "");
  auto status = orphan.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

}  // namespace
