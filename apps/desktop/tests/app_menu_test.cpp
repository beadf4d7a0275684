/*
 * Tests the application menu, the status menu, the close-or-hide rule for windows and the
 * note-capture global shortcut, each against a ShellHarness. listen_all subscribes a page of
 * window main to the menu and hotkey events and collects them in HeardEvents, so a test can drive
 * a menu handler and then compare the emitted events in order. FakeShortcuts stands in for the
 * platform's global-shortcut facility: it counts register and unregister calls and can refuse.
 * That lets the tests check that activate and deactivate ask is_registered first, and that a
 * refusal becomes a diagnostic every time.
 */
#include "app_menu.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include "capture_shortcut.hpp"
#include "shell_harness.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Events arrive through the event bus callback, which may run on another thread, so both the push
// and take go through the mutex.
struct HeardEvents {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Hands back everything heard so far and leaves the list empty, so each take sees only the
    // events since the previous one.
    return std::exchange(events, {});
  }
};

// Subscribes a page of `main` to every shell event.
void listen_all(testing::ShellHarness& shell, HeardEvents& heard) {
  shell.events.attach_window("main", [&heard](std::uint64_t, std::string_view event, const Json& payload) {
    std::lock_guard lock(heard.mutex);
    // An event is recorded as its name, plus a space and the payload's JSON when the payload is
    // not null; a bare name such as "menu:stop" therefore means a null payload.
    heard.events.push_back(std::string(event) + (payload.is_null() ? "" : " " + payload.dump()));
  });
  // Only events listened for here reach the page; an event left out of this list would never show
  // up in HeardEvents.
  for (std::string_view event : {events::kMenuNewRecording, events::kMenuStop, events::kMenuToggleSidebar,
                                 events::kMenuOpenTranscript, events::kNoteCaptureHotkey}) {
    shell.events.listen("main", std::string(event));
  }
}

TEST(AppMenu, CustomItemsCarryTheirLabelsAcceleratorsAndEvents) {
  std::set<std::string_view> ids;
  for (const auto& item : app_menu::custom_items()) ids.insert(item.id);
  EXPECT_EQ(ids, (std::set<std::string_view>{"open-settings", "new-recording", "stop-recording", "toggle-sidebar",
                                             "open-transcript"}));
  for (const auto& item : app_menu::custom_items()) {
    // The id is streamed into the failure message so a mismatch names the item.
    EXPECT_EQ(item.enabled_at_creation, item.id != "stop-recording") << item.id;
  }
  EXPECT_EQ(app_menu::custom_items()[0].label, "Settings\u2026");
  EXPECT_EQ(app_menu::event_for("new-recording"), "menu:new-recording");
  EXPECT_EQ(app_menu::event_for("stop-recording"), "menu:stop");
  EXPECT_EQ(app_menu::event_for("toggle-sidebar"), "menu:toggle-sidebar");
  EXPECT_EQ(app_menu::event_for("open-transcript"), "menu:open-transcript");
  // open-settings emits no event; choosing it opens the settings window instead, as the next test
  // checks.
  EXPECT_EQ(app_menu::event_for("open-settings"), std::nullopt);
}

TEST(AppMenu, QuitCarriesCtrlQAndNoCustomItemTakesIt) {
  ASSERT_EQ(app_menu::predefined_accelerators().size(), 1U);
  EXPECT_EQ(app_menu::predefined_accelerators()[0].action, "quit");
  EXPECT_EQ(app_menu::predefined_accelerators()[0].accelerator, "<Primary>q");
  // Ctrl+Q belongs only to the predefined quit action, so no custom item may claim the same
  // accelerator.
  for (const auto& item : app_menu::custom_items()) EXPECT_NE(item.accelerator, "<Primary>q") << item.id;
}

TEST(AppMenu, ChoicesEmitTheirEventsAndSettingsOpensTheWindow) {
  testing::ShellHarness shell;
  HeardEvents heard;
  listen_all(shell, heard);
  for (const auto& item : app_menu::custom_items()) app_menu::on_app_menu_event(shell.app, item.id);
  // An unknown id emits nothing, so five custom items plus one unknown id yield four events:
  // open-settings shows a window instead.
  app_menu::on_app_menu_event(shell.app, "unknown-item");
  EXPECT_EQ(heard.take(), (std::vector<std::string>{"menu:new-recording", "menu:stop", "menu:toggle-sidebar",
                                                    "menu:open-transcript"}));
  EXPECT_EQ(shell.windows.settings_shown, 1);
}

TEST(StatusMenu, OpenWindowShowsMainAndStopRunsTheStopCommandOffTheMainThread) {
  CommandHandlers handlers = wired_handlers();
  std::promise<std::thread::id> stopped_on;
  // The stub records which thread ran the stop command, so the test can show that the status menu
  // did not run it on the calling thread.
  handlers.stop_meeting = [&](const Injected& in, const NoArgs&) -> HandlerResult {
    EXPECT_NE(in.app, nullptr);
    stopped_on.set_value(std::this_thread::get_id());
    return Json(nullptr);
  };
  testing::ShellHarness shell(handlers);
  app_menu::on_status_menu_event(shell.app, shell.shell.handlers(), "open-window");
  EXPECT_EQ(shell.windows.main_shown, 1);
  app_menu::on_status_menu_event(shell.app, shell.shell.handlers(), "stop-recording");
  auto future = stopped_on.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The test thread plays the main thread here; the stop must have run on a different one.
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(Windows, OnlyMainIsHiddenInsteadOfClosed) {
  EXPECT_TRUE(app_menu::close_hides("main"));
  EXPECT_FALSE(app_menu::close_hides("settings"));
  // Any window other than main is closed rather than hidden.
  EXPECT_FALSE(app_menu::close_hides("scratch"));
}

TEST(Windows, OpenSettingsWindowResolvesNullOrRejectsWithTheShellsText) {
  testing::ShellHarness shell;
  const auto answer = shell.invoke("open_settings_window");
  EXPECT_EQ(answer.text, "null");
  EXPECT_EQ(shell.windows.settings_shown, 1);
  // The same command sent from the settings window is refused by the shell's access list, and the
  // caller gets the shell's message unchanged.
  EXPECT_EQ(shell.invoke("open_settings_window", Json::object(), "settings").error_text(),
            "Command open_settings_window not allowed by ACL");
}

// Registration state is a single flag; is_registered answers from it, so activate and deactivate
// can be seen to skip work when it already matches.
class FakeShortcuts final : public capture_shortcut::GlobalShortcut {
 public:
  bool is_registered(const capture_shortcut::Shortcut&) override { return registered; }
  std::expected<void, std::string> register_shortcut(const capture_shortcut::Shortcut& s) override {
    ++register_calls;
    // Every registration these tests make must be for Ctrl+Alt+Y.
    EXPECT_EQ(s.accelerator(), "<Ctrl><Alt>Y");
    // A refusal leaves registered false, so the next activate asks again and is refused again.
    if (refuse) return std::unexpected(std::string("the key combination is taken"));
    registered = true;
    return {};
  }
  std::expected<void, std::string> unregister(const capture_shortcut::Shortcut&) override {
    ++unregister_calls;
    registered = false;
    return {};
  }
  bool registered = false;
  bool refuse = false;
  int register_calls = 0;
  int unregister_calls = 0;
};

TEST(NoteShortcut, ActivateAndDeactivateAskTheFacilityFirst) {
  testing::ShellHarness shell;
  FakeShortcuts shortcuts;
  shell.app.set_global_shortcut(&shortcuts);
  capture_shortcut::activate(shell.app);
  // The second activate finds the shortcut registered and does not register again; the second
  // deactivate likewise finds it gone.
  capture_shortcut::activate(shell.app);
  EXPECT_EQ(shortcuts.register_calls, 1);
  EXPECT_TRUE(shortcuts.registered);
  capture_shortcut::deactivate(shell.app);
  capture_shortcut::deactivate(shell.app);
  EXPECT_EQ(shortcuts.unregister_calls, 1);
}

TEST(NoteShortcut, PressOfTheShortcutSummonsMainAndTellsThePagesOnce) {
  testing::ShellHarness shell;
  HeardEvents heard;
  listen_all(shell, heard);
  capture_shortcut::handle(shell.app, capture_shortcut::kNoteShortcut, /*pressed=*/false);
  // A release of the note shortcut and a press of a different shortcut must both be ignored: no
  // event and no window shown.
  capture_shortcut::handle(shell.app, capture_shortcut::Shortcut{true, false, false, 'Y'}, true);
  EXPECT_TRUE(heard.take().empty());
  EXPECT_EQ(shell.windows.main_shown, 0);
  // Only a press of the note shortcut shows main and emits note-capture-hotkey, with a null
  // payload.
  capture_shortcut::handle(shell.app, capture_shortcut::kNoteShortcut, true);
  EXPECT_EQ(heard.take(), std::vector<std::string>{"note-capture-hotkey"});
  EXPECT_EQ(shell.windows.main_shown, 1);
}

TEST(NoteShortcut, RegistrationFailureIsWrittenAsItsDiagnosticEachTime) {
  // The process id keeps parallel runs apart; removing first drops anything an earlier run left.
  const fs::path root = fs::temp_directory_path() / ("desktop-shortcut-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::vector<std::string> written;
  CommandHandlers handlers = wired_handlers();
  testing::ShellHarness shell(handlers);
  // A state whose writer records what it is asked to write.
  ApplicationState state([&](const fs::path& dir, std::string_view code, std::string_view detail) {
    written.push_back(dir.filename().string() + " " + std::string(code) + ": " + std::string(detail));
  });
  **state.storage_context->lock() = StorageContext::from(root, "/opt/res");
  AppHandle app(&state, &shell.facade, shell.main, shell.tasks, shell.events, shell.windows);
  FakeShortcuts shortcuts;
  shortcuts.refuse = true;
  app.set_global_shortcut(&shortcuts);
  capture_shortcut::activate(app);
  // The refused shortcut stays unregistered, so this second activate tries again and writes a
  // second, identical diagnostic.
  capture_shortcut::activate(app);
  EXPECT_EQ(written, std::vector<std::string>(2, "diagnostics note_capture_hotkey_registration_failed: the key "
                                                 "combination is taken"));
  capture_shortcut::deactivate(app);  // stopping a recording whose shortcut failed does not fail
  // is_registered still answers false, so deactivate never calls unregister.
  EXPECT_EQ(shortcuts.unregister_calls, 0);
}

}  // namespace
}  // namespace desktop
