// The command dispatcher: matches a call's name against the 61 handled
// commands, reads each argument from the body by its key, injects the managed
// values, runs the handler on the main thread or as a task, and answers the
// call exactly once. It keeps no state and takes no lock.
//
// The mechanics (matching, running, answering) are the shell core's; the
// table of the 61 commands names every subsystem's argument types, so it sits
// with the command wiring above the subsystems (command_table.cpp), which
// defines `command_infos` and `dispatch_command` over it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"
#include "command_handlers.hpp"
#include "json.hpp"

namespace desktop {

// A call's body: a JSON value (normally an object of arguments) or raw bytes.
struct Body {
  bool is_bytes = false;
  Json value;        // when !is_bytes
  std::string raw;   // when is_bytes

  static Body json(Json value) { return Body{false, std::move(value), {}}; }
  static Body bytes(std::string raw) { return Body{true, Json(), std::move(raw)}; }
};

// Answers a page's promise once: resolve with a JSON text, or reject with a
// JSON value. Move-only; later answers are ignored, and a responder destroyed
// unanswered rejects with a sentence so no promise is left hanging.
class Responder {
 public:
  using Resolve = std::function<void(std::string json_text)>;
  using Reject = std::function<void(Json value)>;

  Responder(Resolve resolve, Reject reject);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(std::string json_text);
  void reject(Json value);
  bool answered() const { return !state_ || state_->answered.load(); }

 private:
  struct State {
    Resolve resolve;
    Reject reject;
    std::atomic<bool> answered{false};
  };
  bool take();
  std::shared_ptr<State> state_;
};

// One call as the transport delivers it. The window comes from the transport
// (which webview, which bridge token), never from the body.
struct Call {
  std::string name;
  Body body;
  std::string window;
  Responder responder;
};

enum class Runs { Main, Task };
enum class FailForm { None, Sentence, Coded };

struct CommandInfo {
  std::string_view name;
  Runs runs;
  FailForm fails;
  bool wired;  // a handler is attached in these handlers
};

// One row of a command table: the name, where it runs, its failure form,
// whether `handlers` attach it, and the run that reads its values from the
// body and the injected values and calls its handler.
struct CommandEntry {
  std::string_view name;
  Runs runs;
  FailForm fails;
  std::function<bool(const CommandHandlers&)> wired;
  std::function<HandlerResult(const Body&, const Injected&, const CommandHandlers&)> run;
};

// The rows of `table` (sorted by name) as seen with `handlers`.
std::vector<CommandInfo> table_infos(std::span<const CommandEntry> table, const CommandHandlers& handlers);

// `dispatch_command` over `table`, sorted by name; an asynchronous command's
// task keeps a pointer to its row, so the table lives as long as the process.
bool dispatch_in_table(std::span<const CommandEntry> table, Call& call, AppHandle& app,
                       const CommandHandlers& handlers);

// The 61 handled commands in name order, as seen with `handlers`.
std::vector<CommandInfo> command_infos(const CommandHandlers& handlers);

// Called on the main thread for every allowed call. Returns false when the
// name matches no command (the call is then left unanswered, to the shell).
// A synchronous command is answered before it returns; an asynchronous one
// moves the call into a task of `app.tasks()`.
bool dispatch_command(Call& call, AppHandle& app, const CommandHandlers& handlers);

// "invalid args `<key>` for command `<name>`: <detail>".
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

}  // namespace desktop
