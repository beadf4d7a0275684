// A shell core wired for tests: the state, the facade, a serial "main
// thread", the task runtime, the event bus and a window host that records
// what it was asked, with helpers that make one call and wait for its answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app_handle.hpp"
#include "app_state.hpp"
#include "dispatcher.hpp"
#include "product_facade.hpp"
#include "shell.hpp"

namespace desktop::testing {

struct Answer {
  bool ok = false;
  std::string text;  // resolved: the JSON text
  Json value;        // resolved: the parsed text; rejected: the rejection value

  std::string error_text() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

class RecordingWindows final : public WindowHost {
 public:
  std::expected<void, std::string> show_settings_window() override {
    ++settings_shown;
    return {};
  }
  void show_and_focus_main() override { ++main_shown; }
  void start_dragging(std::string_view window) override { dragged.emplace_back(window); }
  int settings_shown = 0;
  int main_shown = 0;
  std::vector<std::string> dragged;
};

// Builds the facade's coordinator over the harness's state (none: the base
// coordinator, which answers every operation as unavailable).
using CoordinatorFactory =
    std::function<std::shared_ptr<product_facade::ProductOperationCoordinator>(ApplicationState&)>;

class ShellHarness {
 public:
  explicit ShellHarness(CommandHandlers handlers = wired_handlers(), bool manage_state = true,
                        DiagnosticWriter diagnostics = nullptr, const CoordinatorFactory& coordinator = nullptr)
      : state(diagnostics ? std::move(diagnostics)
                          : DiagnosticWriter([](const std::filesystem::path&, std::string_view, std::string_view) {})),
        facade(coordinator ? coordinator(state) : std::make_shared<product_facade::ProductOperationCoordinator>()),
        app(manage_state ? &state : nullptr, manage_state ? &facade : nullptr, main, tasks, events, windows),
        shell(app, std::move(handlers)) {}

  // Through the permission check, as a page of `window` calls.
  Answer invoke(const std::string& name, Body body, const std::string& window = "main", bool embedded = true) {
    return wait([&](Call call) { shell.invoke(std::move(call), embedded); }, name, std::move(body), window);
  }
  Answer invoke(const std::string& name, const Json& body = Json::object(), const std::string& window = "main") {
    return invoke(name, Body::json(body), window);
  }
  // Straight to the dispatcher, below the permission check; "not matched"
  // comes back as a rejection with the value "<not matched>".
  Answer dispatch(const std::string& name, Body body) {
    return wait(
        [&](Call call) {
          if (!dispatch_command(call, app, shell.handlers())) call.responder.reject(Json("<not matched>"));
        },
        name, std::move(body), "main");
  }
  Answer dispatch(const std::string& name, const Json& body = Json::object()) {
    return dispatch(name, Body::json(body));
  }

  SerialExecutor main{"test-main"};
  TaskRuntime tasks{4};
  ApplicationState state;
  product_facade::ProductOperationFacade facade;
  EventBus events;
  RecordingWindows windows;
  AppHandle app;
  Shell shell;

 private:
  template <class Deliver>
  Answer wait(Deliver deliver, const std::string& name, Body body, const std::string& window) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Responder responder(
        [promise](std::string text) { promise->set_value(Answer{true, text, Json::parse(text)}); },
        [promise](Json value) { promise->set_value(Answer{false, "", std::move(value)}); });
    auto call = std::make_shared<Call>(Call{name, std::move(body), window, std::move(responder)});
    main.post([deliver, call]() mutable { deliver(std::move(*call)); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      return Answer{false, "", Json("<no answer within 60 s>")};
    }
    return future.get();
  }
};

}  // namespace desktop::testing
