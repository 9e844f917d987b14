// The window-geometry file (written form, read rules, atomic save) and the
// rules that restore, follow and refresh an entry, against a scripted window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "window_state_file.hpp"
#include "window_state_rules.hpp"

namespace {

namespace ws = fw::window_state;
using fw::monitor;
using fw::position;
using fw::size;
using namespace std::string_literals;

// Builds a geometry in the field order of the written form: width, height, x, y, prev_x, prev_y,
// then the maximized, visible, decorated and fullscreen flags. The defaults give a visible,
// decorated, normal window with prev at 0, 0.
ws::window_geometry geometry(std::uint32_t w, std::uint32_t h, std::int32_t x, std::int32_t y, std::int32_t px = 0,
                             std::int32_t py = 0, bool maximized = false, bool visible = true, bool decorated = true,
                             bool fullscreen = false) {
  return {w, h, x, y, px, py, maximized, visible, decorated, fullscreen};
}

// ---- written form ------------------------------------------------------------------

TEST(WindowStateFile, WritesTheExactPrettyForm) {
  // An empty table is written on one line, with no newline inside the braces.
  EXPECT_EQ(ws::encode_table({}), "{}");
  // pop1 holds the ends of each range: the largest u32 width, a zero height, and the smallest and
  // largest i32 positions.
  const ws::geometry_table table = {
      {"main", geometry(1280, 800, -5, 30, 10, 20, true, true, false, false)},
      {"pop1", geometry(4294967295u, 0, -2147483647 - 1, 2147483647, 0, 0, false, false, true, true)},
  };
  // Each entry is indented by two spaces and its members by four, always in the same member order.
  // There is no newline after the closing brace.
  EXPECT_EQ(ws::encode_table(table),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1280,\n"
            "    \"height\": 800,\n"
            "    \"x\": -5,\n"
            "    \"y\": 30,\n"
            "    \"prev_x\": 10,\n"
            "    \"prev_y\": 20,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": false,\n"
            "    \"fullscreen\": false\n"
            "  },\n"
            "  \"pop1\": {\n"
            "    \"width\": 4294967295,\n"
            "    \"height\": 0,\n"
            "    \"x\": -2147483648,\n"
            "    \"y\": 2147483647,\n"
            "    \"prev_x\": 0,\n"
            "    \"prev_y\": 0,\n"
            "    \"maximized\": false,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": true\n"
            "  }\n"
            "}");
}

TEST(WindowStateFile, QuotesLabelsAndReadsBackWhatItWrites) {
  // The label holds a quote, a backslash, a newline and non-ASCII bytes; the second entry is a
  // default-built geometry.
  const ws::geometry_table table = {{"a\"b\\c\n\xE2\x97\x8F", geometry(1, 2, 3, 4, 5, 6, true, false, false, true)},
                                    {"main", {}}};
  const auto text = ws::encode_table(table);
  // Quote, backslash and newline are escaped, while the non-ASCII bytes appear unescaped.
  EXPECT_NE(text.find("\"a\\\"b\\\\c\\n\xE2\x97\x8F\": {"), std::string::npos);
  // Decoding the written text gives back the same table, escapes and default geometry included.
  EXPECT_EQ(ws::decode_table(text), table);
}

// ---- read rules ---------------------------------------------------------------------

const std::string main_object =
    R"({"main": {"width": 800, "height": 600, "x": 10, "y": 20, "prev_x": 1, "prev_y": 2,)"
    R"( "maximized": false, "visible": true, "decorated": true, "fullscreen": false}})";
// The geometry that main_object describes, used as the expected value wherever that text is read.
const ws::window_geometry main_geometry = geometry(800, 600, 10, 20, 1, 2);

// One parsing case; expected is nullopt when the whole text must be rejected.
struct read_case {
  const char* name;
  std::string text;
  std::optional<ws::geometry_table> expected;
};

class ReadRules : public testing::TestWithParam<read_case> {};

// decode_table gives either the whole table or nothing; no case expects a partial table.
TEST_P(ReadRules, ReadsTheTableOrDiscardsItWhole) { EXPECT_EQ(ws::decode_table(GetParam().text), GetParam().expected); }

// Wraps member text into a table holding only "main".
std::string with_main(std::string members) { return R"({"main": {)" + members + "}}"; }
// All ten members but fullscreen, so appending one fullscreen member completes the entry.
const std::string all_but_fullscreen =
    R"("width": 800, "height": 600, "x": 10, "y": 20, "prev_x": 1, "prev_y": 2, "maximized": false,)"
    R"( "visible": true, "decorated": true)";

// Accepted forms are an object with its members in any order and spacing, or an array of exactly
// ten values in member order. Members with other names are skipped whatever their value, even when
// repeated, and a label given twice keeps its last entry.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ReadRules,
    testing::Values(
        read_case{"object", main_object, ws::geometry_table{{"main", main_geometry}}},
        read_case{"empty_table", " {\n} ", ws::geometry_table{}},
        read_case{"any_order_and_spacing",
                  R"({"main":{"fullscreen":false,"decorated":true,"visible":true,"maximized":false,)"
                  R"("prev_y":2,"prev_x":1,"y":20,"x":10,"height":600,"width":800}})",
                  ws::geometry_table{{"main", main_geometry}}},
        read_case{"array_of_ten", R"({"pop2": [800, 600, 10, 20, 1, 2, false, true, true, false]})",
                  ws::geometry_table{{"pop2", main_geometry}}},
        read_case{"other_members_skipped", with_main(all_but_fullscreen + R"(, "fullscreen": false, "zoom": 1.5,)"
                                                                          R"( "extra": {"width": "x", "n": [1, {"a": null}]},)"
                                                                          R"( "zoom": [true])"),
                  ws::geometry_table{{"main", main_geometry}}},
        read_case{"range_ends",
                  R"({"w": [4294967295, 0, -2147483648, 2147483647, -2147483648, 2147483647, true, false, false, true]})",
                  ws::geometry_table{{"w", geometry(4294967295u, 0, -2147483647 - 1, 2147483647, -2147483647 - 1,
                                                    2147483647, true, false, false, true)}}},
        read_case{"repeated_label_last_wins",
                  R"({"main": [1, 1, 1, 1, 1, 1, true, true, true, true], "main": [800, 600, 10, 20, 1, 2, false, true, true, false]})",
                  ws::geometry_table{{"main", main_geometry}}}),
    [](const auto& row) { return std::string(row.param.name); });

// Each damaged case rejects the whole text: a missing, repeated or ill-typed member, sizes outside
// u32 or positions outside i32, arrays not of ten, a top level that is not one object, and text
// cut short or followed by more. A member repeated with the same value is still refused, unlike a
// repeated label.
INSTANTIATE_TEST_SUITE_P(
    Damaged, ReadRules,
    testing::Values(
        read_case{"missing_member", with_main(all_but_fullscreen), std::nullopt},
        read_case{"repeated_member", with_main(all_but_fullscreen + R"(, "fullscreen": false, "width": 800)"),
                  std::nullopt},
        read_case{"repeated_member_same_value", with_main(all_but_fullscreen + R"(, "fullscreen": false, "fullscreen": false)"),
                  std::nullopt},
        read_case{"float_size", with_main(R"("width": 800.0, )" + all_but_fullscreen.substr(14) + R"(, "fullscreen": false)"),
                  std::nullopt},
        read_case{"negative_width", R"({"m": [-1, 600, 10, 20, 1, 2, false, true, true, false]})", std::nullopt},
        read_case{"width_over_u32", R"({"m": [4294967296, 600, 10, 20, 1, 2, false, true, true, false]})", std::nullopt},
        read_case{"x_over_i32", R"({"m": [1, 1, 2147483648, 20, 1, 2, false, true, true, false]})", std::nullopt},
        read_case{"x_under_i32", R"({"m": [1, 1, -2147483649, 20, 1, 2, false, true, true, false]})", std::nullopt},
        read_case{"huge_integer", R"({"m": [1, 1, 99999999999999999999999, 20, 1, 2, false, true, true, false]})",
                  std::nullopt},
        read_case{"number_as_flag", R"({"m": [1, 1, 1, 1, 1, 2, 0, true, true, false]})", std::nullopt},
        read_case{"string_as_number", R"({"m": ["1", 1, 1, 1, 1, 2, false, true, true, false]})", std::nullopt},
        read_case{"null_member", R"({"m": [1, 1, 1, 1, 1, 2, false, null, true, false]})", std::nullopt},
        read_case{"nested_value", R"({"m": [1, 1, 1, 1, 1, 2, false, [true], true, false]})", std::nullopt},
        read_case{"array_of_nine", R"({"m": [1, 1, 1, 1, 1, 2, false, true, true]})", std::nullopt},
        read_case{"array_of_eleven", R"({"m": [1, 1, 1, 1, 1, 2, false, true, true, false, false]})", std::nullopt},
        read_case{"label_value_null", R"({"main": null})", std::nullopt},
        read_case{"one_bad_entry_empties_all",
                  R"({"main": [800, 600, 10, 20, 1, 2, false, true, true, false], "pop1": [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]})",
                  std::nullopt},
        read_case{"top_level_array", "[]", std::nullopt},
        read_case{"top_level_null", "null", std::nullopt},
        read_case{"empty_text", "", std::nullopt},
        read_case{"cut_short", main_object.substr(0, main_object.size() - 3), std::nullopt},
        read_case{"trailing_text", main_object + " x", std::nullopt},
        read_case{"two_values", main_object + " {}", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- load and save --------------------------------------------------------------------

class WindowStateDisk : public testing::Test {
 protected:
  // mkdtemp gives each test its own new folder under /tmp, and TearDown removes it with everything
  // written there.
  void SetUp() override {
    char tmpl[] = "/tmp/kelto_ws_unit_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // Reads a whole file as bytes, with no newline conversion.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Lists a folder's entries by file name in directory order; callers comparing more than one name
  // sort the list first.
  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }

  std::string root;
};

TEST_F(WindowStateDisk, SaveCreatesTheFolderAndReplacesTheFileWhole) {
  // dir does not exist yet, so save_table has to create the missing folders.
  const std::string dir = root + "/config/ai.kelto.test";
  const ws::geometry_table first = {{"main", main_geometry}};
  ASSERT_TRUE(ws::save_table(dir, ".window-state.json", first));
  EXPECT_EQ(slurp(dir + "/.window-state.json"), ws::encode_table(first));

  // umask is set and put straight back only to read the current mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/.window-state.json").c_str(), &st), 0);
  // The file gets 0666 and the folder 0777, both less the umask; with a mask of 022 these are 0644
  // and 0755.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);

  const ws::geometry_table second = {{"pop1", geometry(1, 2, 3, 4)}};
  // The second save replaces the first table whole: only pop1 is left and main is gone.
  ASSERT_TRUE(ws::save_table(dir, ".window-state.json", second));
  EXPECT_EQ(ws::load_table(dir + "/.window-state.json"), second);
  EXPECT_EQ(names(dir), std::vector<std::string>{".window-state.json"}) << "no temporary file left behind";
}

TEST_F(WindowStateDisk, AFailedSaveLeavesTheOldFile) {
  const std::string dir = root + "/cfg";
  const ws::geometry_table old = {{"main", main_geometry}};
  ASSERT_TRUE(ws::save_table(dir, ".window-state.json", old));
  // The file name taken by a folder that is not empty: the final rename
  // cannot succeed.
  ASSERT_EQ(::mkdir((dir + "/blocked").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/blocked/x").c_str(), 0755), 0);
  // The save aims at the name "blocked", so the rename would have to replace the non-empty folder
  // and fails.
  EXPECT_FALSE(ws::save_table(dir, "blocked", {}));
  EXPECT_EQ(ws::load_table(dir + "/.window-state.json"), old);

  // A config folder that is a file cannot be made.
  { std::ofstream(root + "/plain") << "x"; }
  EXPECT_FALSE(ws::save_table(root + "/plain/sub", ".window-state.json", old));
  // Neither failed save left a temporary file in dir; only the first save's file and the blocking
  // folder remain.
  std::vector<std::string> left = names(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".window-state.json", "blocked"}));
}

TEST_F(WindowStateDisk, LoadGivesAnEmptyTableForMissingOrDamagedFiles) {
  // A missing file and a file holding an incomplete entry both give an empty table rather than an
  // error.
  EXPECT_TRUE(ws::load_table(root + "/missing.json").empty());
  { std::ofstream(root + "/bad.json") << with_main(all_but_fullscreen); }
  EXPECT_TRUE(ws::load_table(root + "/bad.json").empty());
  { std::ofstream(root + "/good.json") << main_object; }
  EXPECT_EQ(ws::load_table(root + "/good.json"), (ws::geometry_table{{"main", main_geometry}}));
}

TEST_F(WindowStateDisk, AFileLargerThanTheLimitCountsAsDamaged) {
  // Padding after the object is allowed; only the length decides.
  const auto padded = [&](std::size_t length) {
    std::string text = main_object;
    // Pads main_object with spaces up to length bytes, so the two calls differ only in file size.
    text.resize(length, ' ');
    std::ofstream(root + "/padded.json", std::ios::binary) << text;
    return ws::load_table(root + "/padded.json");
  };
  // A file of exactly largest_file_bytes is read, and one byte more empties the whole table.
  EXPECT_EQ(padded(ws::largest_file_bytes), (ws::geometry_table{{"main", main_geometry}}));
  EXPECT_TRUE(padded(ws::largest_file_bytes + 1).empty());

  // Not a regular file: nothing is read, and nothing waits for a writer.
  ASSERT_EQ(::mkfifo((root + "/fifo.json").c_str(), 0600), 0);
  EXPECT_TRUE(ws::load_table(root + "/fifo.json").empty());
}

// ---- keeping the written file within the read limit ------------------------------------

ws::geometry_table labelled(const std::vector<std::string>& labels) {
  ws::geometry_table t;
  for (const auto& l : labels) t[l] = geometry(800, 600, 10, 20);
  return t;
}

struct limit_case {
  const char* name;
  std::vector<std::string> labels;
  std::vector<std::string> kept;  // with the limit just at their written size
};

class WindowStateFileLimit : public testing::TestWithParam<limit_case> {};

TEST_P(WindowStateFileLimit, LeavesOutTheLeastWantedEntriesFirstAndNeverMain) {
  const auto table = labelled(GetParam().labels);
  const auto kept = labelled(GetParam().kept);
  // The limit is the exact written size of the expected kept set, so that set must fit and nothing
  // beyond it may.
  const std::size_t fits = ws::encode_table(kept).size();
  EXPECT_EQ(ws::within_file_limit(table, fits), kept);
  // One byte less: one more entry goes, but never main (also when main alone
  // is over the limit).
  const auto fewer = ws::within_file_limit(table, fits - 1);
  // Only when something besides main is kept must one byte less drop exactly one more entry;
  // otherwise nothing more may go.
  if (kept.size() > kept.count("main")) {
    EXPECT_EQ(fewer.size(), kept.size() - 1);
  }
  EXPECT_EQ(fewer.count("main"), table.count("main"));
}

// The cases fix the order of leaving out. Labels other than main that are not "pop" plus a number
// without a leading zero go first, such as settings, pop, pop0, pop01 and pop1x. Pop-ups then go
// from the highest number down, numbers being compared by value even beyond 64 bits, so
// pop100000000000000000000000 goes before pop99999999999999999999999.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowStateFileLimit,
    testing::Values(
        limit_case{"fits_whole", {"main", "pop1", "pop2"}, {"main", "pop1", "pop2"}},
        limit_case{"highest_pop_up_first", {"main", "pop1", "pop2", "pop3"}, {"main", "pop1", "pop2"}},
        limit_case{"by_number_not_by_name", {"main", "pop9", "pop10", "pop11"}, {"main", "pop9"}},
        limit_case{"long_numbers", {"main", "pop2", "pop99999999999999999999999", "pop100000000000000000000000"},
                   {"main", "pop2", "pop99999999999999999999999"}},
        limit_case{"other_labels_before_pop_ups", {"main", "pop1", "pop2", "settings", "pop", "pop0", "pop01", "pop1x"},
                   {"main", "pop1", "pop2"}},
        limit_case{"main_stays_alone", {"main", "pop1", "zzz"}, {"main"}},
        limit_case{"no_main", {"pop1", "pop2"}, {"pop1"}},
        limit_case{"nothing_left", {"pop1"}, {}}),
    [](const auto& row) { return std::string(row.param.name); });

// A table of `main` and pop-ups pop1, pop2, ... whose written form takes
// exactly `target` bytes: the widths and heights of the first pop-ups get
// more digits to take up what whole entries leave over.
ws::geometry_table table_of_bytes(std::size_t target) {
  // Bytes one entry adds inside the braces: its encoding alone, less the four bytes of the braces
  // and their newlines.
  const auto entry_bytes = [](const std::string& label, const ws::window_geometry& g) {
    return ws::encode_table({{label, g}}).size() - 4;  // less "{\n" and "\n}"
  };
  ws::geometry_table t{{"main", geometry(1440, 900, 10, 10)}};
  // Running written size, starting from the four brace bytes plus main's entry.
  std::size_t total = 4 + entry_bytes("main", t["main"]);
  for (int n = 1;; ++n) {
    const std::string label = "pop" + std::to_string(n);
    // Every further entry also costs two bytes for the comma and newline before it.
    const std::size_t more = 2 + entry_bytes(label, geometry(1, 1, 0, 0));
    if (total + more > target) break;
    t[label] = geometry(1, 1, 0, 0);
    total += more;
  }
  // left is now fewer bytes than one more pop-up entry would take.
  std::size_t left = target - total;
  // Each multiplication by 10 adds one digit, so one byte, and a value stops at 1000000000, so
  // each pop-up absorbs up to 18 bytes. Example: left = 5 makes pop1's width 100000 and leaves its
  // height at 1.
  for (int n = 1; left > 0; ++n) {
    auto& g = t.at("pop" + std::to_string(n));
    for (std::uint32_t* v : {&g.width, &g.height}) {
      while (left > 0 && *v < 1000000000u) {
        *v *= 10;
        --left;
      }
    }
  }
  return t;
}

TEST_F(WindowStateDisk, AWrittenFileIsAlwaysOneThatIsReadBack) {
  const std::string dir = root + "/cfg";
  const std::string file = dir + "/.window-state.json";

  const auto at_limit = table_of_bytes(ws::largest_file_bytes);
  // Checks the helper hit the limit exactly before the save is tested.
  ASSERT_EQ(ws::encode_table(at_limit).size(), ws::largest_file_bytes);
  ASSERT_TRUE(ws::save_table(dir, ".window-state.json", at_limit));
  EXPECT_EQ(std::filesystem::file_size(file), ws::largest_file_bytes);
  EXPECT_EQ(ws::load_table(file), at_limit) << "a table that fits is written whole";

  // Regression: the table only grows, and a file one byte over the limit was
  // read back as damaged, `main` included.
  const auto over = table_of_bytes(ws::largest_file_bytes + 1);
  ASSERT_EQ(ws::encode_table(over).size(), ws::largest_file_bytes + 1);
  // main plus pop1 to popN gives N + 1 entries, so highest is popN.
  const std::string highest = "pop" + std::to_string(over.size() - 1);
  // pop999 being present shows the table holds at least 999 pop-ups.
  ASSERT_TRUE(over.count(highest) && over.count("pop999"));
  ASSERT_TRUE(ws::save_table(dir, ".window-state.json", over));
  // save_table shrinks an oversized table to fit rather than failing.
  EXPECT_LE(std::filesystem::file_size(file), ws::largest_file_bytes);
  auto expected = over;
  expected.erase(highest);
  EXPECT_EQ(ws::load_table(file), expected) << "only the highest pop-up is left out";
}

// ---- monitor-corner rule -----------------------------------------------------------------

const std::vector<monitor> two_monitors = {
    {{0, 0}, {1920, 1080}, 1.0},
    {{1920, -200}, {2560, 1440}, 2.0},
};

// A saved geometry, the monitors, and the expected frame position or nullopt.
struct corner_case {
  const char* name;
  ws::window_geometry saved;
  std::vector<monitor> monitors;
  std::optional<position> expected;
};

class MonitorCorner : public testing::TestWithParam<corner_case> {};

// Only corners count. Past the i32 range, x = 2147483647 plus width 4294967295 gives no corner on
// a monitor. A window from -2147483648 spanning 4294967295 covers both monitors, yet its corners
// lie outside them, so it also gets nullopt.
TEST_P(MonitorCorner, PlacesTheFrameOnlyWhenACornerIsOnAMonitor) {
  EXPECT_EQ(ws::restored_position(GetParam().saved, GetParam().monitors), GetParam().expected);
}

// Corners sit at x or x + width and y or y + height. A monitor holds its left and top edges but
// not its right and bottom ones. Example: in only_top_right_on_first, x = -799 with width 800 puts
// the right corners at x = 1, and y = 480 with height 600 puts the bottom at 1080, just below the
// first monitor, so only (1, 480) is on one. A maximized entry is tested at x, y but placed at
// prev, so far_off gets nullopt.
INSTANTIATE_TEST_SUITE_P(
    Table, MonitorCorner,
    testing::Values(
        corner_case{"inside_first", geometry(800, 600, 100, 50, 7, 8), two_monitors, position{100, 50}},
        corner_case{"maximized_goes_to_previous", geometry(800, 600, 0, 0, 300, 200, true), two_monitors,
                    position{300, 200}},
        corner_case{"only_bottom_right_on_second", geometry(800, 600, 1200, -700), two_monitors, position{1200, -700}},
        corner_case{"only_top_right_on_first", geometry(800, 600, -799, 1079 - 600 + 1), two_monitors,
                    position{-799, 480}},
        corner_case{"second_monitor_above_origin", geometry(100, 100, 4000, -190), two_monitors, position{4000, -190}},
        corner_case{"right_edge_is_outside", geometry(100, 100, 4480, 0), two_monitors, std::nullopt},
        corner_case{"touching_left_edge_from_outside", geometry(100, 100, -100, 0), two_monitors, position{-100, 0}},
        corner_case{"below_all", geometry(800, 600, 100, 1080), two_monitors, std::nullopt},
        corner_case{"far_off", geometry(800, 600, -5000, -5000, 10, 10, true), two_monitors, std::nullopt},
        corner_case{"no_monitors", geometry(800, 600, 0, 0), {}, std::nullopt},
        corner_case{"monitor_left_of_primary", geometry(640, 480, -1000, 100), {{{-1280, 0}, {1280, 1024}, 1.0}},
                    position{-1000, 100}},
        corner_case{"no_overflow_at_range_end", geometry(4294967295u, 4294967295u, 2147483647, 2147483647),
                    two_monitors, std::nullopt},
        corner_case{"spanning_everything", geometry(4294967295u, 4294967295u, -2147483647 - 1, -2147483647 - 1),
                    two_monitors, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- fitting a saved size to the monitors ------------------------------------------------

// A landscape monitor with a panel, a portrait one, and a large one that
// reports no work area.
const std::vector<monitor> three_monitors = {
    {{0, 0}, {1920, 1080}, 1.0, {1920, 1040}},
    {{1920, 0}, {1080, 1920}, 1.0, {1080, 1920}},
    {{3000, 0}, {2560, 1440}, 1.0, {}},
};

// A saved size, the monitors, and the size fitted_size must give.
struct fit_case {
  const char* name;
  size saved;
  std::vector<monitor> monitors;
  size expected;
};

class FittedSize : public testing::TestWithParam<fit_case> {};

// A size that fits the work area of any monitor, or its full area where none is reported, is kept.
// Otherwise each dimension is cut to that of the largest monitor.
TEST_P(FittedSize, KeepsWhatFitsSomeMonitorAndCutsTheRestToTheLargest) {
  EXPECT_EQ(ws::fitted_size(GetParam().saved, GetParam().monitors), GetParam().expected);
}

// Usable areas here are 1920 x 1040, 1080 x 1920 and 2560 x 1440. 1200 x 2000 is too wide for the
// portrait 1080 and too tall for the others, so it becomes 1200 x 1440. With no monitors the size
// is kept as saved.
INSTANTIATE_TEST_SUITE_P(
    Table, FittedSize,
    testing::Values(
        fit_case{"fits_the_first", {1440, 900}, three_monitors, {1440, 900}},
        fit_case{"exactly_a_work_area", {1920, 1040}, three_monitors, {1920, 1040}},
        fit_case{"fits_only_the_portrait_monitor", {1000, 1800}, three_monitors, {1000, 1800}},
        fit_case{"fits_only_the_monitor_without_a_work_area", {2500, 1400}, three_monitors, {2500, 1400}},
        fit_case{"too_wide_everywhere", {3000, 500}, three_monitors, {2560, 500}},
        fit_case{"too_tall_for_the_largest_and_too_wide_for_the_tallest", {1200, 2000}, three_monitors, {1200, 1440}},
        fit_case{"far_too_large", {70000, 70000}, three_monitors, {2560, 1440}},
        fit_case{"range_end", {4294967295u, 2147483647u}, three_monitors, {2560, 1440}},
        fit_case{"the_panel_takes_its_room", {1920, 1080}, {three_monitors[0]}, {1920, 1040}},
        fit_case{"no_monitors_known", {70000, 70000}, {}, {70000, 70000}}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- rules against a scripted window ---------------------------------------------------------

struct scripted_window final : ws::window_probe {
  // What the window reports.
  size inner{1000, 700};
  position outer{40, 60};
  bool maximized = false, minimized = false, fullscreen = false, decorated = true, resizable = true, visible = true;
  std::vector<monitor> screens = two_monitors;
  // Names of operations that fail.
  std::set<std::string> failing;
  // Operations performed, in order.
  std::vector<std::string> log;

  // Returns v unless op is listed in failing, in which case it returns an error instead.
  template <class T>
  fw::result<T> answer(const char* op, T v) {
    if (failing.count(op)) return kelto::unexpected("window", op);
    return v;
  }
  // The entry is logged before failing is checked, so a failing operation still appears in the log
  // as its last entry.
  fw::result<void> act(std::string entry, const char* op) {
    log.push_back(std::move(entry));
    if (failing.count(op)) return kelto::unexpected("window", op);
    return {};
  }

  fw::result<size> inner_size() override { return answer("inner_size", inner); }
  fw::result<position> outer_position() override { return answer("outer_position", outer); }
  fw::result<bool> is_maximized() override { return answer("is_maximized", maximized); }
  fw::result<bool> is_minimized() override { return answer("is_minimized", minimized); }
  fw::result<bool> is_fullscreen() override { return answer("is_fullscreen", fullscreen); }
  fw::result<bool> is_decorated() override { return answer("is_decorated", decorated); }
  fw::result<bool> is_resizable() override { return answer("is_resizable", resizable); }
  fw::result<bool> is_visible() override { return answer("is_visible", visible); }
  // Cannot fail; the tests change screens to set what the window reports.
  std::vector<monitor> monitors() override { return screens; }
  fw::result<void> set_decorated(bool on) override {
    return act(on ? "decorate" : "undecorate", "set_decorated");
  }
  fw::result<void> set_outer_position(position p) override {
    return act("move " + std::to_string(p.x) + "," + std::to_string(p.y), "set_outer_position");
  }
  fw::result<void> set_inner_size(size s) override {
    return act("size " + std::to_string(s.width) + "x" + std::to_string(s.height), "set_inner_size");
  }
  fw::result<void> maximize() override { return act("maximize", "maximize"); }
  fw::result<void> set_fullscreen(bool on) override {
    return act(on ? "fullscreen" : "windowed", "set_fullscreen");
  }
  fw::result<void> show() override { return act("show", "show"); }
  fw::result<void> focus() override { return act("focus", "focus"); }
};

using log_t = std::vector<std::string>;

// Restores a copy of `saved`; hands back the entry as the restore left it.
ws::window_geometry restore(scripted_window& w, ws::window_geometry saved, const ws::tracked_state& what = {}) {
  ws::restore(w, saved, what);
  return saved;
}

// Order: decorations, move, size, maximize if set, fullscreen or windowed, then show and focus
// only when visible. Here decorated false gives undecorate and fullscreen true gives fullscreen.
TEST(WindowStateRestore, AppliesDecorationsPositionSizeStateThenShowsAndFocuses) {
  scripted_window w;
  restore(w, geometry(800, 600, 100, 50, 7, 8, false, true, false, true), {});
  EXPECT_EQ(w.log, (log_t{"undecorate", "move 100,50", "size 800x600", "fullscreen", "show", "focus"}));

  scripted_window maximized;
  restore(maximized, geometry(800, 600, 0, 0, 300, 200, true), {});
  // The move goes to prev 300, 200, not to x, y, and maximize comes before windowed.
  EXPECT_EQ(maximized.log, (log_t{"decorate", "move 300,200", "size 800x600", "maximize", "windowed", "show", "focus"}));

  // Off every monitor: keeps the built position, takes the saved size.
  scripted_window off;
  // At -9000 no corner is on a monitor, so there is no move; visible false leaves out show and
  // focus.
  restore(off, geometry(800, 600, -9000, -9000, 0, 0, false, false), {});
  EXPECT_EQ(off.log, (log_t{"decorate", "size 800x600", "windowed"}));
}

TEST(WindowStateRestore, ASizeTooLargeForTheDisplayIsFittedBeforeItIsPlaced) {
  // The largest monitor of two_monitors is 2560 x 1440.
  scripted_window w;
  // The size step uses the fitted size, while the move still goes to prev 300, 200.
  restore(w, geometry(70000, 2147483647u, 100, 50, 300, 200, true));
  EXPECT_EQ(w.log, (log_t{"decorate", "move 300,200", "size 2560x1440", "maximize", "windowed", "show", "focus"}));

  // Only the saved size's far corner reached a monitor; at the fitted size
  // none does, so the window is not moved out of reach.
  scripted_window far;
  // At 70000 wide the right corners sit at x = 1000, on the first monitor; at 2560 wide they sit
  // at -66440, on none.
  restore(far, geometry(70000, 70000, -69000, 0));
  EXPECT_EQ(far.log, (log_t{"decorate", "size 2560x1440", "windowed", "show", "focus"}));
}

// Saved on a large display, started on a small one: only the window is
// fitted. Regression: the entry took the fitted size, so a window that stayed
// maximized wrote the small display's size over the one the user had saved.
TEST(WindowStateRestore, FittingLeavesTheEntryToTheWindowsOwnEvents) {
  const auto saved_maximized = geometry(3000, 2000, 100, 50, 300, 200, true);
  scripted_window maximized;
  auto entry = restore(maximized, saved_maximized);
  // Restore leaves the entry at the saved 3000 x 2000, not at the fitted size.
  EXPECT_EQ(entry, saved_maximized);
  // Never un-maximized until the end of the run: the normal size is still
  // the saved one.
  maximized.maximized = true;
  maximized.inner = {2560, 1440};
  // A maximized window's size is not taken, so the saved size survives.
  ASSERT_TRUE(ws::refresh(maximized, entry, {}));
  EXPECT_EQ(entry, saved_maximized);

  // A window shown at the fitted size records the size it got.
  const auto saved_normal = geometry(3000, 2000, 100, 50);
  scripted_window normal;
  entry = restore(normal, saved_normal);
  EXPECT_EQ(entry, saved_normal);
  // A resize event on a normal window records the fitted size it was shown at.
  ws::follow_resize(normal, entry, {2560, 1440}, {});
  normal.inner = {2560, 1440};
  normal.outer = {100, 50};
  ASSERT_TRUE(ws::refresh(normal, entry, {}));
  EXPECT_EQ(entry, geometry(2560, 1440, 100, 50));
}

TEST(WindowStateRestore, TheFirstFailingStepEndsIt) {
  // Each row makes one operation fail. The log ends with that operation and nothing after it runs.
  for (const auto& [failing, expected] : std::vector<std::pair<std::string, log_t>>{
           {"set_decorated", {"decorate"}},
           {"set_outer_position", {"decorate", "move 100,50"}},
           {"set_inner_size", {"decorate", "move 100,50", "size 800x600"}},
           {"maximize", {"decorate", "move 3,4", "size 800x600", "maximize"}},
           {"show", {"decorate", "move 3,4", "size 800x600", "maximize", "windowed", "show"}},
       }) {
    SCOPED_TRACE(failing);
    scripted_window w;
    w.failing = {failing};
    // Maximized is set only for rows that must reach the maximize step, which then moves the
    // window to prev 3, 4.
    restore(w, geometry(800, 600, 100, 50, 3, 4, failing == "maximize" || failing == "show"), {});
    EXPECT_EQ(w.log, expected);
  }
}

TEST(WindowStateRestore, SwitchedOffPartsAreLeftAlone) {
  scripted_window w;
  ws::tracked_state only_size;
  // Only the first flag is on, and the log shows only the size step.
  only_size = {true, false, false, false, false, false};
  restore(w, geometry(800, 600, 100, 50, 0, 0, true, true, false, true), only_size);
  EXPECT_EQ(w.log, (log_t{"size 800x600"}));
}

TEST(WindowStateCapture, ReadsTheWholeGeometryOrNothing) {
  scripted_window w;
  w.maximized = true;
  w.decorated = false;
  // capture takes the window's size, position and flags and sets prev to 0, 0.
  EXPECT_EQ(ws::capture(w), geometry(1000, 700, 40, 60, 0, 0, true, true, false, false));
  w.failing = {"is_fullscreen"};
  // One failing query gives nullopt, not a partly filled geometry.
  EXPECT_EQ(ws::capture(w), std::nullopt);
}

TEST(WindowStateRefresh, KeepsTheNormalGeometryOfMaximizedAndMinimisedWindows) {
  const auto saved = geometry(800, 600, 100, 50, 7, 8);
  {
    scripted_window w;
    auto g = saved;
    // A normal window gives its size and position.
    EXPECT_TRUE(ws::refresh(w, g, {}));
    EXPECT_EQ(g, geometry(1000, 700, 40, 60, 7, 8)) << "prev_x/prev_y are not changed";
  }
  {
    scripted_window w;
    w.maximized = true;
    w.fullscreen = true;
    w.visible = false;
    auto g = saved;
    EXPECT_TRUE(ws::refresh(w, g, {}));
    // Size and position are kept, while the maximized, visible, decorated and fullscreen flags
    // follow the window.
    EXPECT_EQ(g, geometry(800, 600, 100, 50, 7, 8, true, false, true, true));
  }
  {
    scripted_window w;
    w.minimized = true;
    auto g = saved;
    EXPECT_TRUE(ws::refresh(w, g, {}));
    // A minimized window changes nothing, its flags included.
    EXPECT_EQ(g, saved);
  }
  {
    scripted_window w;
    w.inner = {0, 700};
    auto g = saved;
    // A zero width leaves the size as it was, while the position is still recorded.
    EXPECT_TRUE(ws::refresh(w, g, {}));
    EXPECT_EQ(g, geometry(800, 600, 40, 60, 7, 8)) << "a zero size is not recorded";
  }
}

TEST(WindowStateRefresh, AFailedQueryStopsThereAndReportsIt) {
  scripted_window w;
  w.fullscreen = true;
  w.decorated = false;
  w.failing = {"is_visible"};
  auto g = geometry(800, 600, 100, 50);
  // Queries before the failing one keep their effect, so decorated and fullscreen are updated.
  // Visible, the size and the position are not, and refresh reports false.
  EXPECT_FALSE(ws::refresh(w, g, {}));
  EXPECT_EQ(g, geometry(800, 600, 100, 50, 0, 0, false, true, false, true));

  w.failing = {"is_minimized"};
  g = geometry(800, 600, 100, 50);
  EXPECT_FALSE(ws::refresh(w, g, {}));
  // A failing is_minimized query leaves the whole entry unchanged.
  EXPECT_EQ(g, geometry(800, 600, 100, 50));
}

TEST(WindowStateFollow, MovesRecordThePreviousPositionUnlessMinimised) {
  scripted_window w;
  // Whether the window was in its normal state at the last move; follow_move updates it.
  bool normal = true;
  auto g = geometry(800, 600, 100, 50, 1, 2);
  // An ordinary move: x, y take the new place and prev takes the old one.
  ws::follow_move(w, g, {300, 400}, {}, normal);
  EXPECT_EQ(g, geometry(800, 600, 300, 400, 100, 50));

  w.minimized = true;
  // A move while minimized is ignored.
  ws::follow_move(w, g, {-32000, -32000}, {}, normal);
  EXPECT_EQ(g, geometry(800, 600, 300, 400, 100, 50));

  // Not knowing counts as not minimised.
  w.failing = {"is_minimized"};
  ws::follow_move(w, g, {5, 6}, {}, normal);
  EXPECT_EQ(g, geometry(800, 600, 5, 6, 300, 400));

  // The window manager confirming the place the entry already has is no
  // move: prev keeps where a maximized window returns to.
  ws::follow_move(w, g, {5, 6}, {}, normal);
  EXPECT_EQ(g, geometry(800, 600, 5, 6, 300, 400));
}

TEST(WindowStateFollow, AMaximizedWindowKeepsThePlaceItHadBeforeMaximizing) {
  scripted_window w;
  bool normal = true;
  auto g = geometry(800, 600, 150, 100, 7, 8);
  // Maximizing: the frame loses its border, then goes to the corner.
  w.maximized = true;
  // The first move while maximized stores the place before maximizing, 150, 100, in prev and
  // clears normal; the next move changes only x, y.
  ws::follow_move(w, g, {149, 99}, {}, normal);
  ws::follow_move(w, g, {0, 0}, {}, normal);
  EXPECT_EQ(g, geometry(800, 600, 0, 0, 150, 100));
  EXPECT_FALSE(normal);

  // Back to normal: ordinary moves again.
  w.maximized = false;
  // No longer maximized, the move is an ordinary one: prev takes 0, 0, the place it came from, and
  // normal is set again.
  ws::follow_move(w, g, {150, 100}, {}, normal);
  EXPECT_EQ(g, geometry(800, 600, 150, 100, 0, 0));
  EXPECT_TRUE(normal);

  // Restored maximized from the file: its moves never reach prev.
  auto restored = geometry(800, 600, 0, 0, 150, 100, true);
  // normal starts false for a window restored maximized, so prev keeps 150, 100 from the file.
  bool restored_normal = false;
  w.maximized = true;
  ws::follow_move(w, restored, {-1, -1}, {}, restored_normal);
  ws::follow_move(w, restored, {0, 0}, {}, restored_normal);
  EXPECT_EQ(restored, geometry(800, 600, 0, 0, 150, 100, true));
}

TEST(WindowStateFollow, ResizesAreKeptUnlessMaximizedOrMinimised) {
  // Each row gives the window's state, its failing queries, and whether the 1024 x 768 resize is
  // recorded.
  struct row {
    const char* name;
    bool maximized, decorated, resizable, minimized;
    std::set<std::string> failing;
    bool recorded;
  };
  // A resize is left out only when the window is known to be maximized, decorated and resizable,
  // or known to be minimized. Any unknown answer counts as no.
  for (const auto& r : std::vector<row>{
           {"normal", false, true, true, false, {}, true},
           {"maximized", true, true, true, false, {}, false},
           {"zoomed_but_undecorated", true, false, true, false, {}, true},
           {"zoomed_but_fixed_size", true, true, false, false, {}, true},
           {"zoomed_but_unknown_resizable", true, true, true, false, {"is_resizable"}, true},
           {"minimised", false, true, true, true, {}, false},
           {"unknown_minimised", false, true, true, true, {"is_minimized"}, true},
       }) {
    SCOPED_TRACE(r.name);
    scripted_window w;
    w.maximized = r.maximized;
    w.decorated = r.decorated;
    w.resizable = r.resizable;
    w.minimized = r.minimized;
    w.failing = r.failing;
    auto g = geometry(800, 600, 1, 2);
    ws::follow_resize(w, g, {1024, 768}, {});
    EXPECT_EQ(g, r.recorded ? geometry(1024, 768, 1, 2) : geometry(800, 600, 1, 2));
  }
}

}  // namespace
