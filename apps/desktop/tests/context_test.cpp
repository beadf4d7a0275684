/*
 * Checks the desktop shell's command permission tables against three hand-kept sets of names,
 * along with the capability grants built from them, the call check every window goes through, the
 * content security policy string and the two window descriptions. Each name in commands() falls
 * into exactly one row: reserved names go to no window, settings-only names to the settings
 * window, names in both sets to both windows, and any other name to main alone. The tests also tie
 * the tables to the dispatcher by comparing the granted names with the handlers that
 * CommandHandlers reports.
 */
#include "context.hpp"

#include <gtest/gtest.h>

#include <set>

#include "command_handlers.hpp"
#include "dispatcher.hpp"

namespace desktop::context {
namespace {

// Names listed in the table but granted to no window; its 21 entries must match the none count
// checked below.
const std::set<std::string_view> kReserved = {
    "corpus_embed_pending", "corpus_search", "get_desktop_layout", "set_desktop_layout",
    "library_assign_meeting_folder", "library_create_folder", "library_delete_folder", "library_rename_folder",
    "preview_enrollment_build_profile", "preview_enrollment_operating_points", "preview_enrollment_start_sitting",
    "preview_enrollment_stop_sitting", "preview_enrollment_surface", "preview_library_open_note",
    "preview_library_open_transcript", "preview_library_snapshot", "preview_profile_preserve_legacy",
    "preview_profile_reset", "preview_profile_snapshot", "preview_retention_overview", "refresh_current_transcript"};

// Names granted to the settings window alone; its 7 entries match the settings_only count.
const std::set<std::string_view> kSettingsOnly = {
    "transcript_model_settings", "remove_transcript_model", "nemotron_model_settings", "install_nemotron_model",
    "install_note_model", "note_model_settings", "remove_note_model"};

// Names granted to both windows (7 entries); a name that is in none of the three sets is
// main-only.
const std::set<std::string_view> kBoth = {
    "first_run_permissions", "first_run_request_microphone", "first_run_request_system_audio",
    "get_transcription_engine_settings", "select_transcription_engine", "install_transcript_model",
    "install_voxlet_assets"};

// Each name's expected grant is worked out from the sets, so a name moved to another row fails
// here with its name in the message; the four counts must add up to 82 (7 + 47 + 7 + 21).
TEST(PermissionTables, EveryOneOfTheEightyTwoNamesIsGrantedExactlyAsItsRowSays) {
  ASSERT_EQ(commands().size(), 82u);
  std::set<std::string_view> names;
  int both = 0, main_only = 0, settings_only = 0, none = 0;
  for (const auto& command : commands()) {
    EXPECT_TRUE(names.insert(command.name).second) << "duplicate " << command.name;
    const bool reserved = kReserved.contains(command.name);
    const bool settings_only_row = kSettingsOnly.contains(command.name);
    const bool both_row = kBoth.contains(command.name);
    // Main is the default grant, and a reserved or settings-only name loses it.
    const bool expect_main = !reserved && !settings_only_row;
    const bool expect_settings = both_row || settings_only_row;
    EXPECT_EQ(command.main, expect_main) << command.name;
    EXPECT_EQ(command.settings, expect_settings) << command.name;
    // The call check follows the rows, for embedded pages only.
    EXPECT_EQ(call_allowed(command.name, "main", true), expect_main) << command.name;
    EXPECT_EQ(call_allowed(command.name, "settings", true), expect_settings) << command.name;
    // A call from a page that is not embedded is refused for every name, whatever the window.
    EXPECT_FALSE(call_allowed(command.name, "main", false)) << command.name;
    EXPECT_FALSE(call_allowed(command.name, "settings", false)) << command.name;
    // The window label must match exactly: an unknown label and a label in different case are both
    // refused.
    EXPECT_FALSE(call_allowed(command.name, "other", true)) << command.name;
    EXPECT_FALSE(call_allowed(command.name, "Main", true)) << command.name;
    both += command.main && command.settings;
    main_only += command.main && !command.settings;
    settings_only += !command.main && command.settings;
    none += !command.main && !command.settings;
  }
  EXPECT_EQ(both, 7);
  EXPECT_EQ(main_only, 47);
  EXPECT_EQ(settings_only, 7);
  EXPECT_EQ(none, 21);
  // The command table must also stay sorted by name.
  EXPECT_TRUE(std::is_sorted(commands().begin(), commands().end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
}

// A name counts as granted if main or settings holds it; 61 is 82 minus the 21 reserved names, so
// no reserved name may have a handler.
TEST(PermissionTables, TheGrantedNamesAreExactlyTheHandledCommands) {
  std::set<std::string_view> granted;
  for (const auto& command : commands()) {
    if (command.main || command.settings) granted.insert(command.name);
  }
  std::set<std::string_view> handled;
  for (const auto& info : command_infos(CommandHandlers{})) handled.insert(info.name);
  EXPECT_EQ(granted, handled);
  EXPECT_EQ(handled.size(), 61u);
}

// A permission name is the command name with its underscores turned into hyphens, after allow- or
// deny-; 164 distinct strings for 82 names show that no two names collide.
TEST(PermissionTables, EachCommandHasAnAllowAndADenyPermission) {
  EXPECT_EQ(allow_permission("install_voxlet_assets"), "allow-install-voxlet-assets");
  EXPECT_EQ(deny_permission("analyze_speakers"), "deny-analyze-speakers");
  std::set<std::string> permissions;
  for (const auto& command : commands()) {
    permissions.insert(allow_permission(command.name));
    permissions.insert(deny_permission(command.name));
  }
  EXPECT_EQ(permissions.size(), 164u);
}

// Main holds 54 command grants (47 main-only plus 7 shared) and 3 more for listen, unlisten and
// dragging; settings holds 14 (7 plus 7); 64 matches the 61 granted commands plus those three.
TEST(PermissionTables, CapabilitiesGrantOnlyAllowPermissionsAndMainAloneMayListen) {
  const auto& caps = capabilities();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].identifier, "main-window");
  EXPECT_EQ(caps[0].window, "main");
  EXPECT_EQ(caps[0].permissions.size(), 54u + 3u);
  EXPECT_EQ(caps[1].identifier, "settings-window");
  EXPECT_EQ(caps[1].window, "settings");
  EXPECT_EQ(caps[1].permissions.size(), 14u);
  for (const auto& cap : caps) {
    // rfind at position 0 tests only for a leading deny- prefix.
    for (const auto& permission : cap.permissions) EXPECT_NE(permission.rfind("deny-", 0), 0u) << permission;
  }
  EXPECT_EQ(grant_table_size(), 64u);
  // Listening for events, stopping listening and window dragging are allowed for main alone.
  for (std::string_view op : {kEventListen, kEventUnlisten, kStartDragging}) {
    EXPECT_TRUE(call_allowed(op, "main", true)) << op;
    EXPECT_FALSE(call_allowed(op, "settings", true)) << op;
  }
}

// A name that is not in the table is refused, and so is the empty name; the refusal text repeats
// the command name.
TEST(PermissionTables, UnknownNamesAreRefusedWithTheAclText) {
  EXPECT_FALSE(call_allowed("app_snapshots", "main", true));
  EXPECT_FALSE(call_allowed("", "main", true));
  EXPECT_EQ(not_allowed_text("corpus_search"), "Command corpus_search not allowed by ACL");
}

TEST(ContentSecurityPolicy, HasTheTenDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost; font-src 'self'; object-src 'none'; base-uri 'none'; "
            "frame-ancestors 'none'; form-action 'none'");
  EXPECT_NE(content_security_policy("http://ipc.localhost:4711").find("connect-src ipc: http://ipc.localhost:4711;"),
            std::string::npos);
}

// Main is created at start with its title hidden; settings is created only later.
TEST(Windows, MainAndSettingsHaveTheirSizesAndPages) {
  const auto& main = main_window();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Murlo");
  EXPECT_TRUE(main.title_hidden);
  EXPECT_EQ(main.width, 1080u);
  EXPECT_EQ(main.height, 900u);
  EXPECT_EQ(main.min_width, 900u);
  EXPECT_EQ(main.min_height, 600u);
  EXPECT_TRUE(main.created_at_start);
  const auto& settings = settings_window();
  EXPECT_EQ(settings.label, "settings");
  EXPECT_EQ(settings.page, "settings.html");
  EXPECT_EQ(settings.title, "Murlo Settings");
  EXPECT_EQ(settings.width, 720u);
  EXPECT_EQ(settings.height, 720u);
  EXPECT_EQ(settings.min_width, 560u);
  EXPECT_EQ(settings.min_height, 480u);
  EXPECT_FALSE(settings.created_at_start);
}

}  // namespace
}  // namespace desktop::context
