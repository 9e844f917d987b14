// The Google button clicked with the real pointer (XTEST), as a user would:
// a trusted click reaches the page script's listener, the browser gets the
// product site's Google entry, and the button reads "Continue in your
// browser…". A picture of the window is kept; set KELTO_SCREENSHOT to a file
// name to have it copied there.

#include <unistd.h>

#include <filesystem>
#include <string>

#include "child_process.hpp"
#include "kelto/build_settings.hpp"
#include "page_script_harness.hpp"

namespace kelto::test {
namespace {

using json = nlohmann::json;

bool run_tool(const std::vector<std::string>& argv, std::string* out = nullptr) {
  const auto r = run_child(argv, std::chrono::seconds(20));
  if (out) *out = r.out;
  if (r.exit_status != 0) ADD_FAILURE() << argv[0] << " " << argv[1] << " failed: " << r.err;
  return r.exit_status == 0;
}

// Where the page's own pointer events say the pointer is.
json pointer_in_page(const fw::window& w) {
  return page(w, "return window.lastPointer || null;");
}

using page_script_pointer_test = page_script_test;

TEST_F(page_script_pointer_test, a_real_click_on_the_google_button_relabels_it_and_opens_the_browser) {
  auto& t = ps_app();
  const std::string callback = t.site.origin() + "/cb?st=AbCdEfGhIjKlMnOpQrStUv12";
  auto w = open_main(t.site.url("/"), callback);
  page(w, R"JS(
    window.addEventListener('mousemove', (e) => { window.lastPointer = { x: e.clientX, y: e.clientY }; }, true);
    window.addEventListener('click', (e) => { window.lastClick = { trusted: e.isTrusted, button: e.button }; }, true);)JS");

  std::string ids;
  ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(::getpid()),
                        "--name", "^Kelto$"},
                       &ids));
  const std::string xid = ids.substr(0, ids.find('\n'));
  ASSERT_FALSE(xid.empty());

  // The web view's place inside the window (below any menu bar): move the
  // pointer to a known spot and ask the page where it arrived.
  ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "mousemove", "--sync", "--window", xid, "300", "300"}));
  ASSERT_TRUE(run_until([&] { return !pointer_in_page(w).is_null(); }, patience));
  const auto at = pointer_in_page(w);
  const int dx = 300 - at["x"].get<int>();
  const int dy = 300 - at["y"].get<int>();

  const auto box = page(w, R"JS(
    const r = document.querySelector('#signGoogle span').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };)JS");
  ASSERT_TRUE(run_tool({"/usr/bin/xdotool", "mousemove", "--sync", "--window", xid,
                        std::to_string(box["x"].get<int>() + dx), std::to_string(box["y"].get<int>() + dy), "click",
                        "1"}));

  const std::string entry = std::string(kelto::settings::product_site) + "/go/google?next=" +
                            "http%3A%2F%2F127.0.0.1%3A" + std::to_string(t.site.port()) +
                            "%2Fcb%3Fst%3DAbCdEfGhIjKlMnOpQrStUv12";
  EXPECT_TRUE(wait_launched({entry}));
  EXPECT_EQ(page(w, "return window.lastClick;"), json({{"trusted", true}, {"button", 0}}));
  const auto state = page(w, "return googleState();");
  EXPECT_EQ(state["label"], "Continue in your browser\u2026");
  EXPECT_EQ(state["notes"], 1);
  EXPECT_EQ(page(w, "return seen;"), json::array());

  // Let the new label and note reach the screen before the picture.
  page(w, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  run_pending();
  const std::string picture = t.dirs.root() + "/google-button.png";
  ASSERT_TRUE(run_tool({"/usr/bin/import", "-window", xid, picture}));
  EXPECT_GT(std::filesystem::file_size(picture), 0u);
  if (const char* keep = std::getenv("KELTO_SCREENSHOT"); keep && *keep)
    std::filesystem::copy_file(picture, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace kelto::test
