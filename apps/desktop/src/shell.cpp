/*
 * Answers a page call in a fixed order. The window's permission check comes first, then the three
 * operations the shell handles itself (event listen, unlisten, window dragging), and only then the
 * command dispatcher. Results go back through the call's responder as compact JSON text.
 */
#include "shell.hpp"

#include "context.hpp"
#include "value_reader.hpp"

namespace desktop {
namespace {

// If the value cannot be written as text, the call is rejected with the writer's message instead
// of resolved.
void answer_json(Call& call, const Json& value) {
  auto text = session_core::json::write_compact(value);
  if (!text) {
    call.responder.reject(Json(text.error().message));
    return;
  }
  call.responder.resolve(std::move(*text));
}

// Reads the required member `key` of the body of a shell operation.
const Json* member(const Call& call, std::string_view key) {
  if (call.body.is_bytes || !call.body.value.is_object()) return nullptr;
  const auto it = call.body.value.find(std::string(key));
  return it == call.body.value.end() ? nullptr : &*it;
}

}  // namespace

void Shell::invoke(Call call, bool page_is_embedded) {
  if (!context::call_allowed(call.name, call.window, page_is_embedded)) {
    call.responder.reject(Json(context::not_allowed_text(call.name)));
    return;
  }
  if (call.name == context::kEventListen) {
    const Json* event = member(call, "event");
    // An empty event name is refused just like a missing or non-string one.
    if (event == nullptr || !event->is_string() || event->get_ref<const std::string&>().empty()) {
      call.responder.reject(Json(std::string("invalid args `event` for command `listen`: expected an event name")));
      return;
    }
    answer_json(call, Json(app_.events().listen(call.window, event->get<std::string>())));
    return;
  }
  if (call.name == context::kEventUnlisten) {
    const Json* id = member(call, "eventId");
    // Starts as the missing-key error, so an absent key and a value read_u64 refuses share one
    // rejection path.
    std::expected<std::uint64_t, std::string> read = std::unexpected(std::string("missing required key eventId"));
    if (id != nullptr) read = read_u64(*id);
    if (!read) {
      call.responder.reject(Json(invalid_args_text("eventId", "unlisten", read.error())));
      return;
    }
    app_.events().unlisten(call.window, *read);
    answer_json(call, Json(nullptr));
    return;
  }
  if (call.name == context::kStartDragging) {
    app_.windows().start_dragging(call.window);
    answer_json(call, Json(nullptr));
    return;
  }
  // Copied before dispatch, so the not-found text does not depend on what the dispatcher leaves in
  // the call.
  const std::string name = call.name;
  if (!dispatch_command(call, app_, handlers_)) {
    call.responder.reject(Json("Command " + name + " not found"));
  }
}

}  // namespace desktop
