// The check of one page command, the page's context, assets and folders.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "framework/context.hpp"
#include "config_dir.hpp"
#include "memory_assets.hpp"
#include "page_origin.hpp"

namespace fw {
namespace {

// Tests check_command against a fixed RuntimeAuthority, along with origin_of_page, resolve_asset
// and config_dir_for. Each grant in authority() pairs a page context with window label patterns
// and view label patterns. The context is either the app's local pages or a compiled origin
// pattern. check_command returns nullopt to allow, or a refusal text naming the command. The other
// tests check which addresses count as local, the fallback order of asset lookup, and which
// environment variables decide the config folder.
std::vector<label_pattern> labels(std::initializer_list<const char*> names) {
  std::vector<label_pattern> out;
  // Each name must be a pattern that compile accepts, because its result is dereferenced directly.
  for (const char* n : names) out.push_back(*label_pattern::compile(n));
  return out;
}

// Builds a grant for pages whose origin matches pattern and whose window label matches windows or
// whose view label matches views.
CommandGrant remote(const char* pattern, std::vector<label_pattern> windows, std::vector<label_pattern> views = {}) {
  auto r = compile_origin_pattern(pattern);
  EXPECT_TRUE(r.has_value()) << pattern;
  return CommandGrant{*r, std::move(windows), std::move(views), std::nullopt};
}

RuntimeAuthority authority() {
  RuntimeAuthority a;
  a.allowed["notify"] = {CommandGrant{local_context{}, labels({"main", "pop*"}), {}, std::nullopt},
                         remote("https://build.example.test/*", labels({"main", "pop*"})),
                         remote("https://staging.example.test", labels({"main", "pop*"}))};
  // This grant has no window patterns, so the view label decides: view1 is allowed even in window
  // main.
  a.allowed["by_view"] = {remote("https://build.example.test/*", {}, labels({"view*"}))};
  a.allowed["denied_remote"] = {CommandGrant{local_context{}, labels({"*"}), {}, std::nullopt},
                                remote("https://build.example.test/*", labels({"*"}))};
  // The denied_context_wins case shows this deny refusing a build.example.test page in window
  // main, even though the deny lists only window other. A local page keeps its allowance.
  a.denied["denied_remote"] = {remote("https://build.example.test/*", labels({"other"}))};
  a.has_app_manifest = true;
  return a;
}

struct check_case {
  const char* name;
  const char* command;
  const char* window;
  const char* view;
  const char* address;  // "local" for the app's own pages
  bool allowed;
};

class check_command_test : public ::testing::TestWithParam<check_case> {};

TEST_P(check_command_test, AllowsOrRefusesWithTheText) {
  const auto& c = GetParam();
  // "local" becomes an origin marked local with no address. Any other text goes through
  // origin_of_page, which can also produce local, as in the local_by_address row.
  const page_origin origin = std::string(c.address) == "local" ? page_origin{true, std::nullopt} : origin_of_page(c.address);
  auto refusal = check_command(authority(), c.command, c.window, c.view, origin);
  if (c.allowed) {
    EXPECT_FALSE(refusal.has_value()) << *refusal;
  } else {
    ASSERT_TRUE(refusal.has_value());
    // Every refusal carries this same text naming the command, including the refusal of an unknown
    // command.
    EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL");
  }
}

// Origins compare scheme, host and port, so http or port 8443 fails against an https pattern;
// path, query and fragment do not matter. about:blank, unparsable text and other hosts of the
// asset scheme are refused. An unknown command is refused even from an allowed origin.
INSTANTIATE_TEST_SUITE_P(
    cases, check_command_test,
    ::testing::Values(
        check_case{"builder_main", "notify", "main", "main", "https://build.example.test/app?x=1#y", true},
        check_case{"builder_pop", "notify", "pop2", "pop2", "https://build.example.test/", true},
        check_case{"builder_pop_bare", "notify", "pop", "pop", "https://build.example.test/", true},
        check_case{"builder_popup", "notify", "popup", "popup", "https://build.example.test/", true},
        check_case{"staging_no_path_pattern", "notify", "main", "main", "https://staging.example.test/deep/path?q", true},
        check_case{"local", "notify", "main", "main", "local", true},
        check_case{"local_by_address", "notify", "main", "main", "kelto://localhost/index.html", true},
        check_case{"other_label", "notify", "mainx", "mainx", "https://build.example.test/", false},
        check_case{"other_origin", "notify", "main", "main", "https://evil.example.test/", false},
        check_case{"http_builder", "notify", "main", "main", "http://build.example.test/", false},
        check_case{"other_port", "notify", "main", "main", "https://build.example.test:8443/", false},
        check_case{"about_blank", "notify", "main", "main", "about:blank", false},
        check_case{"unparsable", "notify", "main", "main", "not a url", false},
        check_case{"other_asset_host", "notify", "main", "main", "kelto://elsewhere/", false},
        check_case{"unknown_command", "plugin:opener|open_url", "main", "main", "https://build.example.test/", false},
        check_case{"view_label_grant", "by_view", "main", "view1", "https://build.example.test/", true},
        check_case{"view_label_grant_other", "by_view", "main", "main", "https://build.example.test/", false},
        check_case{"denied_context_wins", "denied_remote", "main", "main", "https://build.example.test/", false},
        check_case{"denied_other_context", "denied_remote", "main", "main", "local", true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(page_origin, OnlyTheAssetOriginIsLocal) {
  // Only the asset scheme in its "//" form, with host exactly localhost and no port, is local.
  // Path, query and fragment do not change the result.
  EXPECT_TRUE(origin_of_page("kelto://localhost/").local);
  EXPECT_TRUE(origin_of_page("kelto://localhost/a/b?c#d").local);
  EXPECT_FALSE(origin_of_page("kelto://localhost:1/").local);
  EXPECT_FALSE(origin_of_page("kelto://localhostx/").local);
  EXPECT_FALSE(origin_of_page("kelto:localhost/").local);
  EXPECT_FALSE(origin_of_page("http://localhost/").local);
  // A remote page keeps its parsed address. An empty string yields no address at all.
  auto remote = origin_of_page("https://a.test/x");
  ASSERT_TRUE(remote.address.has_value());
  EXPECT_EQ(remote.address->href(), "https://a.test/x");
  EXPECT_FALSE(origin_of_page("").address.has_value());
}

TEST(resolve_asset, TriesThePathThenHtmlThenIndexThenTheRootIndex) {
  const kelto::test::memory_assets assets({{"/index.html", "root"}, {"/a", "a"}, {"/a.html", "a.html"}, {"/b.html", "b.html"},
                           {"/c/index.html", "c index"}});
  // Lookup tries the exact path, then the path plus .html, then path/index.html, then /index.html.
  // A path without a leading slash behaves as if it had one, and an empty path gives the root
  // index.
  const std::pair<const char*, const char*> cases[] = {
      {"/a", "a"}, {"/b", "b.html"}, {"/c", "c index"}, {"/", "root"}, {"", "root"}, {"/missing", "root"}, {"b", "b.html"},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(resolve_asset(assets, path), std::optional<std::string>(body));
  }
  // With no /index.html the last fallback fails too, so the result is nullopt.
  EXPECT_EQ(resolve_asset(kelto::test::memory_assets(std::map<std::string, std::string>{{"/a", "a"}}), "/b"), std::nullopt);
}

TEST(config_dir, XdgConfigHomeThenHomeThenNothing) {
  // The test changes the process environment. Both variables end unset, and only those that were
  // set before are restored.
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied because the pointers returned by getenv may be invalidated by the setenv calls that
  // follow.
  const std::string keep_xdg = old_xdg ? old_xdg : "", keep_home = old_home ? old_home : "";
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  ::setenv("HOME", "/x/home", 1);
  EXPECT_EQ(config_dir_for("ai.kelto.desktop"), std::optional<std::string>("/x/config/ai.kelto.desktop"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is ignored, and the folder falls back to HOME/.config.
  EXPECT_EQ(config_dir_for("ai.kelto.desktop"), std::optional<std::string>("/x/home/.config/ai.kelto.desktop"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set, no folder is returned.
  EXPECT_EQ(config_dir_for("ai.kelto.desktop"), std::nullopt);
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1);
  if (old_home) ::setenv("HOME", keep_home.c_str(), 1);
}

}  // namespace
}  // namespace fw
