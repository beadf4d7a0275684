#include "dispatcher.hpp"

#include <algorithm>
#include <vector>

#include "app_state.hpp"
#include "thread.hpp"

namespace desktop {
namespace {

// Exact, case-sensitive match of all bytes; allocates nothing.
const CommandEntry* match(std::span<const CommandEntry> entries, std::string_view name) {
  const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                   [](const CommandEntry& entry, std::string_view n) { return entry.name < n; });
  if (it == entries.end() || it->name != name) return nullptr;
  return &*it;
}

// Reads the values, runs the handler and answers. A handler that panics is
// reported to the panic hook here (the exception is still current there, so
// the hook sees where it was raised) and the call rejects with its message.
void run_and_answer(const CommandEntry& entry, Call& call, AppHandle& app, const CommandHandlers& handlers) {
  const Injected injected{app.state(), app.facade(), &app};
  HandlerResult result = std::unexpected(Json(nullptr));
  try {
    result = entry.run(call.body, injected, handlers);
  } catch (const std::exception& ex) {
    session_core::thread::report_panic(ex.what());
    result = std::unexpected(Json(std::string(ex.what())));
  } catch (...) {
    session_core::thread::report_panic("unknown exception");
    result = std::unexpected(Json(std::string("the command failed")));
  }
  if (!result) {
    call.responder.reject(std::move(result.error()));
    return;
  }
  auto text = session_core::json::write_compact(*result);
  if (!text) {
    call.responder.reject(Json(text.error().message));
    return;
  }
  call.responder.resolve(std::move(*text));
}

}  // namespace

Responder::Responder(Resolve resolve, Reject reject) : state_(std::make_shared<State>()) {
  state_->resolve = std::move(resolve);
  state_->reject = std::move(reject);
}

Responder::~Responder() {
  if (state_ && take()) state_->reject(Json(std::string("The command ended without an answer.")));
}

bool Responder::take() { return state_ && !state_->answered.exchange(true); }

void Responder::resolve(std::string json_text) {
  if (take()) state_->resolve(std::move(json_text));
}

void Responder::reject(Json value) {
  if (take()) state_->reject(std::move(value));
}

std::vector<CommandInfo> table_infos(std::span<const CommandEntry> table, const CommandHandlers& handlers) {
  std::vector<CommandInfo> out;
  for (const auto& entry : table) out.push_back({entry.name, entry.runs, entry.fails, entry.wired(handlers)});
  return out;
}

bool dispatch_in_table(std::span<const CommandEntry> table, Call& call, AppHandle& app,
                       const CommandHandlers& handlers) {
  const CommandEntry* entry = match(table, call.name);
  if (entry == nullptr) return false;
  if (entry->runs == Runs::Main) {
    run_and_answer(*entry, call, app, handlers);
    return true;
  }
  // The task owns the call (body and responder) until it answers; the
  // handlers are copied so a task never outlives what it calls.
  auto owned = std::make_shared<Call>(std::move(call));
  app.tasks().spawn([entry, owned, &app, handlers] { run_and_answer(*entry, *owned, app, handlers); });
  return true;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

}  // namespace desktop
