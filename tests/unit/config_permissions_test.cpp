// The permission authority of the built application context: the fourteen
// manifests, the resolved grant table and the framework's check run on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "context_data.hpp"
#include "framework/context.hpp"
#include "kelto/app_context.hpp"
#include "kelto/build_settings.hpp"
#include "kelto/url/url.hpp"

namespace {

// Builds the application context once from the embedded assets and keeps it in a function-local
// static, so every test reads the same tables and the build runs on first use. The returned
// reference points into that static and stays valid until the program ends.
const fw::RuntimeAuthority& authority() {
  static const fw::AppContext built = kelto::config::build_app_context(kelto::config::embedded_assets());
  return built.authority;
}

// Uses at(), so a key that is not in the table throws std::out_of_range instead of quietly
// yielding an empty manifest, and the test that asked for it fails.
const fw::PermissionManifest& manifest(const std::string& key) { return authority().manifests.at(key); }

// Copies the keys in the container's own iteration order, so comparing the result with a literal
// list checks the order as well as the membership.
std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Takes the command by value and turns every underscore into a dash, giving the form used inside
// permission identifiers: "open_external" becomes "open-external".
std::string dashed(std::string command) {
  for (char& c : command)
    if (c == '_') c = '-';
  return command;
}

// Position of a permission in the manifest's stored order.
std::ptrdiff_t stored_index(const fw::PermissionManifest& m, const std::string& identifier) {
  auto it = m.permissions.find(identifier);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. A
  // missing identifier yields end(), its distance is the table size, and the caller's adjacency
  // check then fails as well.
  EXPECT_NE(it, m.permissions.end()) << identifier;
  return std::distance(m.permissions.begin(), it);
}

// The page-side name of command `command` of manifest `key`.
std::string full_command(const std::string& key, const std::string& command) {
  // The app's own manifest exposes its commands bare. Every other key gets the "plugin:" prefix
  // and a bar, with a leading "core:" dropped (five characters, matched only at position 0):
  // "core:event" and "emit" give "plugin:event|emit", "opener" and "open_url" give
  // "plugin:opener|open_url".
  if (key == "__app-acl__") return command;
  const std::string plugin = key.rfind("core:", 0) == 0 ? key.substr(5) : key;
  return "plugin:" + plugin + "|" + command;
}

// Both grant patterns take the host from the build settings, so these tests follow whatever host
// the build is configured with. The builder page adds a path, a query and a fragment, so the
// checks further down also show that those parts do not affect origin matching.
const std::string builder_pattern = "https://" + std::string(kelto::settings::builder_host) + "/*";
const std::string staging_pattern = "https://" + std::string(kelto::settings::staging_host) + "/*";
const std::string builder_page = "https://" + std::string(kelto::settings::builder_host) + "/app/site?x=1#top";
const std::string staging_page = "https://" + std::string(kelto::settings::staging_host) + "/";

// ---- ManifestTable ----------------------------------------------------------

TEST(ManifestTable, HoldsFourteenManifestsInByteOrderOfTheirKeys) {
  // Byte order puts "__app-acl__" first, since '_' sorts below lowercase letters. A key sorts
  // before any longer key that begins with it, so "core" comes before "core:app".
  EXPECT_EQ(keys_of(authority().manifests),
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                      "notification", "opener", "window-state"}));
}

// Unlike the plugin manifests, the app manifest has no default set. It has allow and deny
// permissions for its two commands only, and none of them carries a scope.
TEST(ManifestTable, AppManifestHoldsTheTwoPageCommandsAndNoSet) {
  const auto& m = manifest("__app-acl__");
  EXPECT_FALSE(m.default_set);
  EXPECT_TRUE(m.permission_sets.empty());
  ASSERT_EQ(keys_of(m.permissions),
            (std::vector<std::string>{"allow-notify", "allow-open-external", "deny-notify", "deny-open-external"}));
  EXPECT_EQ(m.permissions.at("allow-notify").allowed_commands, std::vector<std::string>{"notify"});
  EXPECT_TRUE(m.permissions.at("allow-notify").denied_commands.empty());
  EXPECT_EQ(m.permissions.at("allow-open-external").allowed_commands, std::vector<std::string>{"open_external"});
  EXPECT_EQ(m.permissions.at("deny-open-external").denied_commands, std::vector<std::string>{"open_external"});
  EXPECT_TRUE(m.permissions.at("deny-open-external").allowed_commands.empty());
  for (const auto& [id, p] : m.permissions) {
    EXPECT_FALSE(p.scope_allow) << id;
    EXPECT_FALSE(p.scope_deny) << id;
  }
}

// One expected row per plugin manifest. commands counts the allow permissions that name a command,
// and permissions is the whole table size, normally twice commands. The opener's row is 3 and 7
// because of its extra scope-only permission.
struct manifest_case {
  const char* key;
  std::size_t commands;
  std::size_t permissions;
  std::vector<std::string> default_set;  // in the set's own order
  // The commands whose allow permission is in no set, in stored order.
  std::vector<std::string> outside_default_set = {};
};

// Declared in the same unnamed namespace as manifest_case, so argument-dependent lookup lets gtest
// find it and print only the key when a parameterised test fails.
void PrintTo(const manifest_case& c, std::ostream* os) { *os << c.key; }

class ManifestContents : public testing::TestWithParam<manifest_case> {};

// Every command X gives exactly "allow-X" (allowing X) and "deny-X" (denying
// X), dashes for underscores; the allow run and the deny run name the same
// commands in the same byte order.
TEST_P(ManifestContents, FollowsTheNamingRuleWithTheListedCounts) {
  // Walks the permissions in stored order and collects the commands of the allow run and of the
  // deny run separately, so that their order can be compared at the end.
  const manifest_case& c = GetParam();
  const auto& m = manifest(c.key);
  EXPECT_EQ(m.permissions.size(), c.permissions);
  EXPECT_TRUE(m.permission_sets.empty());

  std::vector<std::string> allow_run, deny_run;
  for (const auto& [id, p] : m.permissions) {
    SCOPED_TRACE(id);
    EXPECT_EQ(id, p.identifier);
    // This permission names no command, so the one-command checks below would fail on it. It is
    // covered by OpenerCarriesTheDefaultUrlScopes instead.
    if (id == "allow-default-urls") continue;  // the opener's scope-only permission
    EXPECT_FALSE(p.scope_allow);
    EXPECT_FALSE(p.scope_deny);
    if (id.rfind("allow-", 0) == 0) {
      ASSERT_EQ(p.allowed_commands.size(), 1u);
      EXPECT_TRUE(p.denied_commands.empty());
      EXPECT_EQ(id, "allow-" + dashed(p.allowed_commands[0]));
      // The deny run must still be empty whenever an allow permission appears, which holds in byte
      // order because "allow-" sorts before "deny-".
      EXPECT_TRUE(deny_run.empty()) << "every allow- permission comes before every deny- permission";
      allow_run.push_back(p.allowed_commands[0]);
    } else {
      // Any identifier without the allow prefix must carry the deny prefix. The ASSERT ends the
      // test before the command vectors are read.
      ASSERT_EQ(id.rfind("deny-", 0), 0u);
      ASSERT_EQ(p.denied_commands.size(), 1u);
      EXPECT_TRUE(p.allowed_commands.empty());
      EXPECT_EQ(id, "deny-" + dashed(p.denied_commands[0]));
      deny_run.push_back(p.denied_commands[0]);
    }
  }
  EXPECT_EQ(allow_run.size(), c.commands);
  // Equal runs mean every allowed command also has a deny permission, in the same relative order.
  // The sort check is on the command names, with their underscores, not on the identifiers.
  EXPECT_EQ(allow_run, deny_run);
  EXPECT_TRUE(std::is_sorted(allow_run.begin(), allow_run.end()));
}

TEST_P(ManifestContents, DefaultSetKeepsItsOwnOrderAndHoldsOnlyAllowPermissions) {
  const manifest_case& c = GetParam();
  const auto& m = manifest(c.key);
  ASSERT_TRUE(m.default_set);
  EXPECT_EQ(m.default_set->identifier, "default");
  EXPECT_EQ(m.default_set->description, "");
  EXPECT_EQ(m.default_set->permissions, c.default_set);
  for (const std::string& member : m.default_set->permissions) {
    SCOPED_TRACE(member);
    // The "core" manifest has no permissions of its own. Its default set instead lists the default
    // sets of the other core manifests.
    if (std::string(c.key) == "core") {
      // core names the default sets of other manifests, never a permission.
      ASSERT_GT(member.size(), 8u);
      ASSERT_EQ(member.substr(member.size() - 8), ":default");
      const std::string key = member.substr(0, member.size() - 8);
      ASSERT_TRUE(authority().manifests.count(key));
      EXPECT_TRUE(manifest(key).default_set);
    } else {
      // In every other manifest, each default-set member must be an allow permission stored in
      // that same manifest.
      EXPECT_EQ(member.rfind("allow-", 0), 0u);
      EXPECT_TRUE(m.permissions.count(member));
    }
  }
}

// With the default set these are the manifest's whole command list: a
// misspelt command outside the set keeps the naming rule, the order and the
// counts, and only its exact name shows it.
TEST_P(ManifestContents, CommandsOutsideTheDefaultSetAreExactlyTheListedOnes) {
  // Collects, in stored order, the command of every allow permission that is missing from the
  // default set. For the opener this gives {"open_path"}, because "allow-open-path" is not in its
  // set.
  const manifest_case& c = GetParam();
  const auto& m = manifest(c.key);
  ASSERT_TRUE(m.default_set);
  const auto& members = m.default_set->permissions;
  std::vector<std::string> outside;
  for (const auto& [id, p] : m.permissions) {
    // Skips deny permissions and the opener's scope-only permission, which has no allowed command.
    if (id.rfind("allow-", 0) != 0 || p.allowed_commands.size() != 1) continue;
    if (std::find(members.begin(), members.end(), id) == members.end()) outside.push_back(p.allowed_commands[0]);
  }
  EXPECT_EQ(outside, c.outside_default_set);
}

// For core:app, the 8 default-set members plus the 8 listed outside make its 16 commands and 32
// permissions. For core:window it is 28 plus 51, making 79 commands. Rows with no outside list
// keep its empty default.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestContents,
    testing::Values(
        manifest_case{"core",
                      0,
                      0,
                      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                       "core:tray:default"}},
        manifest_case{"core:app",
                      16,
                      32,
                      {"allow-version", "allow-name", "allow-fw-version", "allow-identifier", "allow-bundle-type",
                       "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"},
                      {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
                       "remove_data_store", "set_app_theme", "set_dock_visibility"}},
        manifest_case{"core:event", 4, 8, {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        manifest_case{"core:image",
                      5,
                      10,
                      {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        manifest_case{"core:menu",
                      22,
                      44,
                      {"allow-new",
                       "allow-append",
                       "allow-prepend",
                       "allow-insert",
                       "allow-remove",
                       "allow-remove-at",
                       "allow-items",
                       "allow-get",
                       "allow-popup",
                       "allow-create-default",
                       "allow-set-as-app-menu",
                       "allow-set-as-window-menu",
                       "allow-text",
                       "allow-set-text",
                       "allow-is-enabled",
                       "allow-set-enabled",
                       "allow-set-accelerator",
                       "allow-set-as-windows-menu-for-nsapp",
                       "allow-set-as-help-menu-for-nsapp",
                       "allow-is-checked",
                       "allow-set-checked",
                       "allow-set-icon"}},
        manifest_case{"core:path",
                      8,
                      16,
                      {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
                       "allow-extname", "allow-basename", "allow-is-absolute"}},
        manifest_case{"core:resources", 1, 2, {"allow-close"}},
        manifest_case{"core:tray",
                      12,
                      24,
                      {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
                       "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
                       "allow-set-icon-as-template", "allow-set-icon-with-as-template",
                       "allow-set-show-menu-on-left-click"}},
        manifest_case{"core:webview",
                      18,
                      36,
                      {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                       "allow-internal-toggle-devtools"},
                      {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
                       "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                       "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                       "webview_hide", "webview_show"}},
        manifest_case{"core:window",
                      79,
                      158,
                      {"allow-get-all-windows",     "allow-scale-factor",
                       "allow-inner-position",      "allow-outer-position",
                       "allow-inner-size",          "allow-outer-size",
                       "allow-is-fullscreen",       "allow-is-minimized",
                       "allow-is-maximized",        "allow-is-focused",
                       "allow-is-decorated",        "allow-is-resizable",
                       "allow-is-maximizable",      "allow-is-minimizable",
                       "allow-is-closable",         "allow-is-visible",
                       "allow-is-enabled",          "allow-title",
                       "allow-current-monitor",     "allow-primary-monitor",
                       "allow-monitor-from-point",  "allow-available-monitors",
                       "allow-cursor-position",     "allow-theme",
                       "allow-is-always-on-top",    "allow-activity-name",
                       "allow-scene-identifier",    "allow-internal-toggle-maximize"},
                      {"center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
                       "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
                       "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
                       "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
                       "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
                       "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
                       "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
                       "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
                       "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
                       "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}},
        manifest_case{"notification",
                      17,
                      34,
                      {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
                       "allow-register-action-types", "allow-register-listener", "allow-remove-listener",
                       "allow-cancel", "allow-get-pending", "allow-remove-active", "allow-get-active",
                       "allow-check-permissions", "allow-show", "allow-batch", "allow-list-channels",
                       "allow-delete-channel", "allow-create-channel", "allow-permission-state"}},
        manifest_case{
            "opener", 3, 7, {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}, {"open_path"}},
        manifest_case{"window-state",
                      3,
                      6,
                      {"allow-filename", "allow-restore-state", "allow-save-window-state"}}),
    [](const auto& row) {
      // gtest test names may hold only letters, digits and underscores, so ':' and '-' become '_':
      // "core:app" gives "core_app" and "window-state" gives "window_state".
      std::string name = row.param.key;
      for (char& c : name)
        if (c == ':' || c == '-') c = '_';
      return name;
    });

// 0 + 32 + 8 + 10 + 44 + 16 + 2 + 24 = 136 across core and its app, event, image, menu, path,
// resources and tray manifests. The webview and window manifests are left out of this sum.
TEST(ManifestTable, CoreManifestsHold136PermissionsAndCoreItselfNone) {
  EXPECT_TRUE(manifest("core").permissions.empty());
  EXPECT_FALSE(manifest("core").permissions.count("allow-listen"));
  std::size_t total = 0;
  for (const char* key :
       {"core", "core:app", "core:event", "core:image", "core:menu", "core:path", "core:resources", "core:tray"})
    total += manifest(key).permissions.size();
  EXPECT_EQ(total, 136u);
}

// The same outside-the-set finding as the parameterised test, but for core:app it lists the allow
// identifiers themselves rather than their commands.
TEST(ManifestTable, EightAppPermissionsBelongToNoSet) {
  const auto& m = manifest("core:app");
  std::vector<std::string> outside;
  for (const auto& [id, p] : m.permissions) {
    const auto& members = m.default_set->permissions;
    if (id.rfind("allow-", 0) == 0 && std::find(members.begin(), members.end(), id) == members.end())
      outside.push_back(id);
  }
  EXPECT_EQ(outside, (std::vector<std::string>{"allow-app-hide", "allow-app-show", "allow-default-window-icon",
                                                "allow-exit", "allow-fetch-data-store-identifiers",
                                                "allow-remove-data-store", "allow-set-app-theme",
                                                "allow-set-dock-visibility"}));
}

// An identifier sorts before every longer one that begins with it, and a
// dash before any letter.
TEST(ManifestTable, StoredOrderEdgeCases) {
  // Each row names two identifiers that must sit next to each other in a manifest's stored order,
  // the second right after the first.
  struct pair {
    const char* key;
    const char* before;
    const char* after;
  };
  // "allow-remove" sorts before "allow-remove-at" because it is a prefix of it. "window-menu"
  // sorts before "windows-menu" because '-' sorts below 's'. "allow-unminimize" is the last allow
  // entry and "deny-activity-name" the first deny entry of core:window.
  for (const pair& p : {
           pair{"core:menu", "allow-remove", "allow-remove-at"},
           pair{"core:menu", "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"},
           pair{"core:menu", "deny-remove", "deny-remove-at"},
           pair{"core:webview", "allow-create-webview", "allow-create-webview-window"},
           pair{"core:window", "allow-set-focus", "allow-set-focusable"},
           pair{"core:window", "allow-set-fullscreen", "allow-set-fullscreen-on-monitor"},
           pair{"core:window", "allow-set-size", "allow-set-size-constraints"},
           pair{"core:window", "allow-set-title", "allow-set-title-bar-style"},
           pair{"core:window", "allow-unminimize", "deny-activity-name"},
           pair{"core:app", "allow-fetch-data-store-identifiers", "allow-fw-version"},
           pair{"core:app", "allow-fw-version", "allow-identifier"},
       }) {
    SCOPED_TRACE(std::string(p.key) + ": " + p.before + " < " + p.after);
    // Requiring an index exactly one higher shows both the order and that no other identifier
    // falls between the two.
    EXPECT_EQ(stored_index(manifest(p.key), p.after), stored_index(manifest(p.key), p.before) + 1);
  }
  const auto& window = manifest("core:window");
  // The first and last entries fix both ends of the stored order for the two largest command
  // lists.
  EXPECT_EQ(window.permissions.begin()->first, "allow-activity-name");
  EXPECT_EQ(window.permissions.rbegin()->first, "deny-unminimize");
  const auto& webview = manifest("core:webview");
  EXPECT_EQ(webview.permissions.begin()->first, "allow-clear-all-browsing-data");
  EXPECT_EQ(webview.permissions.rbegin()->first, "deny-webview-size");
}

TEST(ManifestTable, OpenerCarriesTheDefaultUrlScopes) {
  const auto& opener = manifest("opener");
  EXPECT_EQ(keys_of(opener.permissions),
            (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                      "allow-reveal-item-in-dir", "deny-open-path", "deny-open-url",
                                      "deny-reveal-item-in-dir"}));
  // The scope-only permission allows and denies no command. Its only content is four allow scopes,
  // each a JSON object holding one url glob, and they must appear in the listed order.
  const auto& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allowed_commands.empty());
  EXPECT_TRUE(urls.denied_commands.empty());
  EXPECT_FALSE(urls.scope_deny);
  ASSERT_TRUE(urls.scope_allow);
  EXPECT_EQ(*urls.scope_allow,
            (std::vector<nlohmann::json>{nlohmann::json::object({{"url", "mailto:*"}}),
                                         nlohmann::json::object({{"url", "tel:*"}}),
                                         nlohmann::json::object({{"url", "http://*"}}),
                                         nlohmann::json::object({{"url", "https://*"}})}));
}

// ---- CommandGrantTable ------------------------------------------------------

TEST(CommandGrantTable, SixCommandsEachWithTheThreeGrants) {
  // The grant table is keyed by the page-side command name: the app's two commands bare and the
  // event commands with their "plugin:event|" prefix.
  const auto& allowed = authority().allowed;
  ASSERT_EQ(keys_of(allowed), (std::vector<std::string>{"notify", "open_external", "plugin:event|emit",
                                                         "plugin:event|emit_to", "plugin:event|listen",
                                                         "plugin:event|unlisten"}));
  EXPECT_EQ(builder_pattern.size(), 8 + kelto::settings::builder_host.size() + 2);
  for (const auto& [command, grants] : allowed) {
    SCOPED_TRACE(command);
    ASSERT_EQ(grants.size(), 3u);
    // The grants come in a fixed order: the app's local pages first, then the builder origin, then
    // the staging origin.
    EXPECT_TRUE(std::holds_alternative<fw::local_context>(grants[0].context));
    ASSERT_TRUE(std::holds_alternative<fw::remote_context>(grants[1].context));
    EXPECT_EQ(std::get<fw::remote_context>(grants[1].context).source, builder_pattern);
    ASSERT_TRUE(std::holds_alternative<fw::remote_context>(grants[2].context));
    EXPECT_EQ(std::get<fw::remote_context>(grants[2].context).source, staging_pattern);
    for (const fw::CommandGrant& grant : grants) {
      // Each grant covers the window labels "main" and the glob "pop*", and names no webview and
      // no scope.
      ASSERT_EQ(grant.windows.size(), 2u);
      EXPECT_EQ(grant.windows[0].source, "main");
      EXPECT_EQ(grant.windows[1].source, "pop*");
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope_id);
    }
  }
}

// Nothing is denied and no scopes are resolved, so the six grants above are the only thing the
// check can allow.
TEST(CommandGrantTable, RestOfTheAuthorityIsEmptyAndTheOwnManifestFlagSet) {
  EXPECT_TRUE(authority().denied.empty());
  EXPECT_TRUE(authority().command_scopes.empty());
  EXPECT_TRUE(authority().global_scopes.empty());
  EXPECT_TRUE(authority().has_app_manifest);
}

// ---- the framework's check on the built tables --------------------------------

fw::page_origin local_page() { return fw::page_origin{true, std::nullopt}; }

// A page address that does not parse records a failure and still returns a remote origin, one with
// no URL, so the check continues.
fw::page_origin remote_page(const std::string& address) {
  auto parsed = kelto::url::parse_url(address);
  EXPECT_TRUE(parsed) << address;
  return fw::page_origin{false, parsed ? std::optional<kelto::url::url>(*parsed) : std::nullopt};
}

// Passes the window label for both label arguments of check_command. It returns nullopt when the
// command passes and the refusal message otherwise.
std::optional<std::string> check(const std::string& command, const std::string& window, const fw::page_origin& o) {
  return fw::check_command(authority(), command, window, window, o);
}

// The same six names, in the same order, as the keys of the grant table.
const std::vector<std::string> six_commands = {"notify",
                                               "open_external",
                                               "plugin:event|emit",
                                               "plugin:event|emit_to",
                                               "plugin:event|listen",
                                               "plugin:event|unlisten"};

struct page_case {
  const char* name;
  std::string window;
  std::string address;  // empty: one of the app's own pages
  bool allowed;         // whether the six commands pass
};

void PrintTo(const page_case& c, std::ostream* os) {
  *os << c.name << " (window " << c.window << ", " << (c.address.empty() ? "local page" : c.address) << ")";
}

class PermissionCheck : public testing::TestWithParam<page_case> {};

// Every command must either pass or be refused with exactly the text "Command <name> not allowed
// by ACL".
TEST_P(PermissionCheck, TheSixCommandsPassOnlyForGrantedPages) {
  const page_case& c = GetParam();
  const fw::page_origin origin = c.address.empty() ? local_page() : remote_page(c.address);
  for (const std::string& command : six_commands) {
    SCOPED_TRACE(command);
    if (c.allowed)
      EXPECT_EQ(check(command, c.window, origin), std::nullopt);
    else
      EXPECT_EQ(check(command, c.window, origin), "Command " + command + " not allowed by ACL");
  }
}

const std::string builder_host(kelto::settings::builder_host);
// The builder host without a port, which the build setting may carry.
const std::string builder_hostname = builder_host.substr(0, builder_host.rfind(':'));

// "pop", "pop2" and "popup" all pass because the star in "pop*" also matches nothing. "mainx",
// "Main" and "xpop1" are refused, so labels must match in full and with case. Plain http, another
// port and about:blank are refused even for "main".
INSTANTIATE_TEST_SUITE_P(
    Table, PermissionCheck,
    testing::Values(page_case{"builder_main", "main", builder_page, true},
                    page_case{"builder_pop2", "pop2", builder_page, true},
                    page_case{"builder_pop", "pop", builder_page, true},
                    page_case{"builder_popup", "popup", builder_page, true},
                    page_case{"builder_root", "main", "https://" + builder_host + "/", true},
                    page_case{"staging_main", "main", staging_page, true},
                    page_case{"staging_pop1", "pop1", staging_page, true},
                    page_case{"local_main", "main", "", true},
                    page_case{"local_pop1", "pop1", "", true},
                    page_case{"builder_other_window", "settings", builder_page, false},
                    page_case{"builder_window_mainx", "mainx", builder_page, false},
                    page_case{"builder_window_upper_main", "Main", builder_page, false},
                    page_case{"builder_window_xpop", "xpop1", builder_page, false},
                    page_case{"local_other_window", "other", "", false},
                    page_case{"other_origin", "main", "https://example.com/", false},
                    page_case{"other_origin_pop", "pop1", "https://example.com/app", false},
                    page_case{"builder_over_http", "main", "http://" + builder_host + "/", false},
                    page_case{"builder_other_port", "main", "https://" + builder_hostname + ":1/", false},
                    page_case{"about_blank", "main", "about:blank", false},
                    page_case{"about_blank_pop", "pop1", "about:blank", false}),
    [](const auto& row) { return std::string(row.param.name); });

// The opener's manifest lists open_url, yet no grant names it, so even the builder page is refused
// while notify passes on the same origin.
TEST(PermissionCheck, BuilderPageIsRefusedTheOpenersCommandWithTheAclText) {
  const auto origin = remote_page(builder_page);
  EXPECT_EQ(check("notify", "main", origin), std::nullopt);
  EXPECT_EQ(check("plugin:opener|open_url", "main", origin),
            std::optional<std::string>("Command plugin:opener|open_url not allowed by ACL"));
}

// The manifests are carried as data only: every command they name, apart
// from the six, is refused to the most privileged pages.
TEST(PermissionCheck, EveryOtherManifestCommandIsRefused) {
  const fw::page_origin origins[] = {local_page(), remote_page(builder_page), remote_page(staging_page)};
  std::size_t refused = 0;
  for (const auto& [key, m] : authority().manifests) {
    for (const auto& [id, p] : m.permissions) {
      // Deny permissions name no allowed command, and the scope-only one names none, so each
      // command is visited exactly once.
      for (const std::string& command : p.allowed_commands) {
        const std::string name = full_command(key, command);
        if (std::find(six_commands.begin(), six_commands.end(), name) != six_commands.end()) continue;
        SCOPED_TRACE(name);
        for (const auto& origin : origins) {
          for (const char* window : {"main", "pop1"})
            EXPECT_EQ(check(name, window, origin), "Command " + name + " not allowed by ACL");
        }
        ++refused;
      }
    }
  }
  // Commands per manifest: the app's 2, the 68 across the core manifests counted above, webview's
  // 18, window's 79, notification's 17, and 3 each for the opener and window-state. That makes
  // 190, minus the six granted ones, for 184.
  EXPECT_EQ(refused, 2u + 68u + 18u + 79u + 17u + 3u + 3u - 6u);  // every command but the six
}

// ---- fatal reports for patterns that do not compile ----------------------------

TEST(CompileGrants, AnOriginPatternThatDoesNotCompileIsFatal) {
  // The "threadsafe" style runs the child by re-executing the test binary from the start rather
  // than forking the current process. The build must exit with code 101 and print a message
  // matching the regular expression, in which the parenthesis is escaped.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static constexpr std::string_view windows[] = {"main"};
  // The rows are static constexpr so that the string_view arrays they refer to outlive the call.
  // With a single plain window label, only the malformed origin pattern can cause the fatal
  // report.
  static constexpr kelto::config::data::grant_row grants[] = {{false, "https://build.kelto.ai/(", windows, {}}};
  static constexpr kelto::config::data::command_row rows[] = {{"notify", grants}};
  EXPECT_EXIT(kelto::config::detail::compile_grants(rows), testing::ExitedWithCode(101),
              "origin pattern \"https://build.kelto.ai/\\(\" does not compile");
}

TEST(CompileGrants, AWindowPatternThatDoesNotCompileIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The second window label is empty, and the expected report quotes that label pattern as the one
  // that does not compile.
  static constexpr std::string_view windows[] = {"main", ""};
  static constexpr kelto::config::data::grant_row grants[] = {{true, "", windows, {}}};
  static constexpr kelto::config::data::command_row rows[] = {{"notify", grants}};
  EXPECT_EXIT(kelto::config::detail::compile_grants(rows), testing::ExitedWithCode(101),
              "label pattern \"\" does not compile");
}

}  // namespace
