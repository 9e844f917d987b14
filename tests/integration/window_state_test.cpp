// Window geometry with real windows under a real window manager: a small app
// is run more than once against the same config folder, and the file that
// it leaves is read back.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "window_state_file.hpp"

namespace {

using namespace std::chrono_literals;
namespace ws = fw::window_state;

class WindowState : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelto_ws_it_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    for (const char* d : {"/home", "/config", "/data", "/cache"}) std::filesystem::create_directories(m_root + d);
    identifier = "ai.kelto.ws-test";
    file = m_root + "/config/" + identifier + "/.window-state.json";
    // NO_AT_BRIDGE: the accessibility bus, slow to answer on a busy test
    // machine, has nothing to do with these tests.
    env = {{"NO_AT_BRIDGE", "1"},
           {"HOME", m_root + "/home"},
           {"XDG_CONFIG_HOME", m_root + "/config"},
           {"XDG_DATA_HOME", m_root + "/data"},
           {"XDG_CACHE_HOME", m_root + "/cache"}};
  }
  void TearDown() override { std::filesystem::remove_all(m_root); }

  // One run of the app; hands back its output lines. The run must end by
  // itself with status 0.
  std::vector<std::string> run(std::vector<std::string> steps) {
    std::vector<std::string> argv = {WINDOW_STATE_APP, identifier};
    argv.insert(argv.end(), steps.begin(), steps.end());
    kelto::test::child_process app(argv, env);
    std::vector<std::string> lines;
    while (auto line = app.read_line(60s)) lines.push_back(*line);
    const auto end = app.wait(30s);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 0);
    return lines;
  }

  std::string read_file() const {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_file(const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // The file as the facility left it: readable, and in the exact written form.
  ws::geometry_table saved() const {
    const std::string text = read_file();
    auto table = ws::decode_table(text);
    EXPECT_TRUE(table) << text;
    if (!table) return {};
    EXPECT_EQ(ws::encode_table(*table), text);
    return *table;
  }

  std::string identifier;
  std::string file;
  std::map<std::string, std::string> env;

 private:
  std::string m_root;
};

using lines = std::vector<std::string>;

TEST_F(WindowState, GeometrySurvivesARestart) {
  EXPECT_EQ(run({"move", "200", "150", "size", "700", "500", "quit"}), (lines{"move ok", "size ok"}));
  const auto first = saved();
  ASSERT_EQ(first.count("main"), 1u);
  const auto& g = first.at("main");
  EXPECT_EQ(g.width, 700u);
  EXPECT_EQ(g.height, 500u);
  EXPECT_EQ(g.x, 200);
  EXPECT_EQ(g.y, 150);
  EXPECT_FALSE(g.maximized);
  EXPECT_FALSE(g.fullscreen);
  EXPECT_TRUE(g.visible);
  EXPECT_TRUE(g.decorated);

  EXPECT_EQ(run({"expect-size", "700", "500", "expect-position", "200", "150", "quit"}),
            (lines{"expect-size ok", "expect-position ok"}));
}

TEST_F(WindowState, ClosingTheLastWindowWritesTheFile) {
  EXPECT_EQ(run({"move", "120", "90", "size", "720", "520", "close"}), (lines{"move ok", "size ok"}));
  const auto table = saved();
  ASSERT_EQ(table.count("main"), 1u);
  EXPECT_EQ(table.at("main").width, 720u);
  EXPECT_EQ(table.at("main").height, 520u);
  EXPECT_EQ(table.at("main").x, 120);
}

TEST_F(WindowState, ADamagedFileIsIgnoredAndWrittenAnew) {
  // The entry for `main` lacks `fullscreen`: the whole table is unreadable.
  write_file(R"({"main": {"width": 1000, "height": 900, "x": 10, "y": 10, "prev_x": 0, "prev_y": 0,)"
             R"( "maximized": false, "visible": true, "decorated": true},)"
             R"( "pop1": [300, 200, 5, 5, 0, 0, false, true, true, false]})");
  EXPECT_EQ(run({"expect-size", "640", "480", "quit"}), (lines{"expect-size ok"}));
  const auto table = saved();
  EXPECT_EQ(table.count("pop1"), 0u);
  ASSERT_EQ(table.count("main"), 1u);
  EXPECT_EQ(table.at("main").width, 640u);
}

TEST_F(WindowState, EntriesOfOtherLabelsAreKept) {
  write_file(R"({"pop7": [300, 200, 5, 6, 1, 2, false, true, false, false]})");
  EXPECT_EQ(run({"quit"}), lines{});
  const auto table = saved();
  ASSERT_EQ(table.count("pop7"), 1u);
  EXPECT_EQ(table.at("pop7"), (ws::window_geometry{300, 200, 5, 6, 1, 2, false, true, false, false}));
  EXPECT_EQ(table.count("main"), 1u);
}

TEST_F(WindowState, APositionOffEveryMonitorKeepsTheBuiltPlaceButTakesTheSize) {
  write_file(R"({"main": [660, 460, -5000, -5000, 0, 0, false, true, true, false]})");
  const auto out = run({"expect-size", "660", "460", "print", "quit"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "expect-size ok");
  const auto now = nlohmann::json::parse(out[1]);
  EXPECT_GT(now["position"][0].get<int>(), -660) << out[1];
  EXPECT_GT(now["position"][1].get<int>(), -460) << out[1];
}

// Saved sizes the display cannot show: beyond every monitor, or beyond what
// the toolkit takes at all. The window opens no larger than the screen, and
// its own resizes record the size it got.
TEST_F(WindowState, ASizeTooLargeForTheDisplayIsCutToTheScreenAndNotWrittenBack) {
  for (const char* entry : {"[70000, 70000, 0, 0, 0, 0, false, true, true, false]",
                            "[4294967295, 2147483647, 10, 10, 0, 0, false, true, true, false]"}) {
    SCOPED_TRACE(entry);
    write_file(std::string(R"({"main": )") + entry + "}");
    const auto out = run({"print", "quit"});
    ASSERT_EQ(out.size(), 1u);
    const auto now = nlohmann::json::parse(out[0]);
    const auto screen = now["screen"].get<std::vector<std::uint32_t>>();
    ASSERT_EQ(screen.size(), 2u) << out[0];
    EXPECT_LE(now["size"][0].get<std::uint32_t>(), screen[0]) << out[0];
    EXPECT_LE(now["size"][1].get<std::uint32_t>(), screen[1]) << out[0];

    const auto table = saved();
    ASSERT_EQ(table.count("main"), 1u);
    EXPECT_LE(table.at("main").width, screen[0]);
    EXPECT_LE(table.at("main").height, screen[1]);
    EXPECT_GT(table.at("main").width, 0u);
  }
}

// Saved maximized on a larger display: the window is fitted to this one and
// maximized, and since it is never un-maximized, the size it returns to is
// still the one the user saved. Regression: the fitted size was written back.
TEST_F(WindowState, AMaximizedWindowKeepsASavedSizeLargerThanTheDisplay) {
  for (const ws::window_geometry& entry : {ws::window_geometry{2560, 1440, 0, 0, 30, 20, true, true, true, false},
                                           ws::window_geometry{70000, 70000, 0, 0, 30, 20, true, true, true, false}}) {
    SCOPED_TRACE(entry.width);
    write_file(ws::encode_table({{"main", entry}}));
    const auto out = run({"expect-maximized", "1", "print", "quit"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "expect-maximized ok");
    const auto now = nlohmann::json::parse(out[1]);
    const auto screen = now["screen"].get<std::vector<std::uint32_t>>();
    ASSERT_EQ(screen.size(), 2u) << out[1];
    ASSERT_LT(screen[0], entry.width) << "the saved size must not fit the screen";
    EXPECT_LE(now["size"][0].get<std::uint32_t>(), screen[0]) << out[1];
    EXPECT_LE(now["size"][1].get<std::uint32_t>(), screen[1]) << out[1];

    const auto table = saved();
    ASSERT_EQ(table.count("main"), 1u);
    const auto& kept = table.at("main");
    EXPECT_EQ(kept.width, entry.width);
    EXPECT_EQ(kept.height, entry.height);
    EXPECT_TRUE(kept.maximized);
    // Where it returns to; x, y follow the maximized frame.
    EXPECT_EQ(kept.prev_x, entry.prev_x);
    EXPECT_EQ(kept.prev_y, entry.prev_y);
  }
}

TEST_F(WindowState, MaximizedIsRestoredAndKeepsTheNormalSize) {
  EXPECT_EQ(run({"move", "150", "100", "size", "700", "500", "maximize", "quit"}),
            (lines{"move ok", "size ok", "maximize ok"}));
  auto table = saved();
  ASSERT_EQ(table.count("main"), 1u);
  EXPECT_TRUE(table.at("main").maximized);
  EXPECT_EQ(table.at("main").width, 700u);
  EXPECT_EQ(table.at("main").height, 500u);
  // Where the window goes back to: its place before it was maximized.
  EXPECT_EQ(table.at("main").prev_x, 150);
  EXPECT_EQ(table.at("main").prev_y, 100);

  // Restored maximized, the window's configure events at its built and its
  // maximized size must not replace the normal geometry. It is first shown
  // when its saved state has been applied, so the window manager never
  // places it anywhere else first.
  EXPECT_EQ(run({"expect-hidden-at-creation", "expect-maximized", "1", "quit"}),
            (lines{"expect-hidden-at-creation ok", "expect-maximized ok"}));
  table = saved();
  EXPECT_TRUE(table.at("main").maximized);
  EXPECT_EQ(table.at("main").width, 700u) << "the maximized size is never recorded";
  EXPECT_EQ(table.at("main").height, 500u);
  EXPECT_EQ(table.at("main").prev_x, 150);
  EXPECT_EQ(table.at("main").prev_y, 100);
}

TEST_F(WindowState, FullScreenIsRestored) {
  EXPECT_EQ(run({"fullscreen", "quit"}), (lines{"fullscreen ok"}));
  const auto table = saved();
  ASSERT_EQ(table.count("main"), 1u);
  EXPECT_TRUE(table.at("main").fullscreen);

  EXPECT_EQ(run({"expect-fullscreen", "1", "quit"}), (lines{"expect-fullscreen ok"}));
}

}  // namespace
