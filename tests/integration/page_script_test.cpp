// The page script in real application windows: links, new windows, the
// Google button, the e-mail sign-in request and KeltoDesktop, observed from
// outside the page (what the default application was handed, which commands
// the app received, which windows exist, what the fixture server was sent).

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "kelto/build_settings.hpp"
#include "kelto/page_script.hpp"
#include "page_script_harness.hpp"

namespace kelto::test {
namespace {

using json = nlohmann::json;
using strings = std::vector<std::string>;

// Other-origin address that the fixture's links hand out; the later tests expect it as the
// open_external url and as a launch.
const std::string outside_page = "https://outside.invalid/page";

// Built from the fixture site's origin, so its port differs between runs; google_entry and the
// e-mail tests derive their expectations from it instead of writing it out.
std::string callback_address() { return ps_app().site.origin() + "/cb?st=AbCdEfGhIjKlMnOpQrStUv12"; }

// What encodeURIComponent gives.
std::string encode_component(const std::string& text) {
  // Characters kept as they are besides letters and digits; any other byte becomes %XX.
  static const std::string keep = "-_.!~*'()";
  std::string out;
  // Iterating as unsigned char keeps bytes at or above 0x80 non-negative for std::isalnum and the
  // shifts below.
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      // Worked example: ':' is 0x3A, so c >> 4 is 3 and c & 15 is 10, giving "%3A"; '/' gives
      // "%2F" and '?' gives "%3F".
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string google_entry() {
  return std::string(kelto::settings::product_site) + "/go/google?next=" + encode_component(callback_address());
}

// ---- installation and KeltoDesktop ------------------------------------------

TEST_F(page_script_test, installs_once_per_page_and_tells_the_page_it_runs_in_the_app) {
  // No callback address here: installation does not depend on it.
  auto w = open_main(ps_app().site.url("/"));
  // Keeps the first KeltoDesktop and window.open so the second run below can be compared by
  // identity. The keys check also fixes their order.
  EXPECT_EQ(page(w, R"JS(
    window.firstDesktop = KeltoDesktop;
    window.firstOpen = window.open;
    return { keys: Object.keys(KeltoDesktop), app: KeltoDesktop.app,
             platform: KeltoDesktop.platform === navigator.platform,
             notify: typeof KeltoDesktop.notify, openOutside: typeof KeltoDesktop.openOutside,
             guard: window.__keltoDesktop };)JS"),
            json({{"keys", {"app", "platform", "notify", "openOutside"}},
                  {"app", true},
                  {"platform", true},
                  {"notify", "function"},
                  {"openOutside", "function"},
                  {"guard", true}}));

  // The same text run a second time in the same page installs nothing more.
  page(w, std::string(kelto::PAGE_SCRIPT));
  // Identity, not equality: a second install would have built new objects and replaced window.open
  // again.
  EXPECT_EQ(page(w, "return { desktop: KeltoDesktop === firstDesktop, open: window.open === firstOpen };"),
            json({{"desktop", true}, {"open", true}}));
  // One pair of click listeners: one click, one hand-over.
  page(w, "clickOn(document.getElementById('otherLink'));");
  // A doubled listener pair would hand the same address over twice, so the list must hold it
  // exactly once.
  EXPECT_EQ(urls_of(commands_before_marker(w)), strings{outside_page});
}

// Each call must settle to null, and missing or falsy texts must be replaced.
TEST_F(page_script_test, notify_fills_in_missing_texts_and_never_rejects) {
  struct row {
    const char* call;
    const char* title;
    const char* body;
  };
  // Empty, null, 0 and false titles all become "Kelto", with an empty body. Other values are
  // turned into text, e.g. 42 becomes "42" and the object's toString gives its body.
  const row rows[] = {
      {"KeltoDesktop.notify()", "Kelto", ""},
      {"KeltoDesktop.notify('', null)", "Kelto", ""},
      {"KeltoDesktop.notify(0, false)", "Kelto", ""},
      {"KeltoDesktop.notify('Site published', 'kelto.site is live')", "Site published", "kelto.site is live"},
      {"KeltoDesktop.notify(42, { toString() { return 'from an object'; } })", "42", "from an object"},
  };
  // The settled value is mapped so that null and undefined come back as distinct strings that the
  // check can tell apart.
  const std::string settle = R"JS(
    const r = await (CALL);
    return r === null ? 'null' : r === undefined ? 'undefined' : r;)JS";
  auto w = open_main(ps_app().site.url("/"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.call);
    std::string body = settle;
    // Swaps the four-character CALL placeholder for the row's call.
    body.replace(body.find("CALL"), 4, r.call);
    EXPECT_EQ(page(w, body), "null");
    // Since the previous marker, exactly one command may have arrived for this call.
    const auto got = commands_before_marker(w);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "notify");
    EXPECT_EQ(got[0].title, r.title);
    EXPECT_EQ(got[0].body, r.body);
  }

  // A title that cannot become text: no command, a fulfilled promise.
  EXPECT_EQ(page(w, R"JS(
    const r = await KeltoDesktop.notify({ toString() { throw new Error('no text'); } });
    return r === undefined ? 'undefined' : r;)JS"),
            "undefined");
  // The throwing toString ends the call before any command is sent, yet the promise still
  // fulfills.
  EXPECT_TRUE(commands_before_marker(w).empty());

  // A page that the permission table refuses sees a fulfilled promise too.
  reset_app();
  // The foreign origin is also given as the builder origin for the window's new-window rule.
  auto refused = open_main(ps_app().foreign.url("/"), "", ps_app().foreign.origin());
  EXPECT_EQ(page(refused, R"JS(
    const r = await KeltoDesktop.notify('t', 'b');
    return r === undefined ? 'undefined' : r;)JS"),
            "undefined");
  // Reads the recorded list directly. The refused origin's commands, a marker included, never
  // arrive, so commands_before_marker would wait for nothing.
  EXPECT_TRUE(ps_app().commands.empty());
}

// ---- links ------------------------------------------------------------------

TEST_F(page_script_test, link_clicks_send_other_origins_mail_and_phone_to_the_browser) {
  // handed_out lists the open_external urls that one row's script must cause, in order.
  struct row {
    const char* name;
    const char* script;
    strings handed_out;
  };
  // Modifier keys and target _blank still hand the link out. A javascript: link is left to the
  // engine, and a click that is already cancelled, or that is not from the main button, hands
  // nothing out.
  const std::vector<row> rows = {
      {"other origin, click on a child of the link", "clickOn(document.getElementById('otherInner'));", {outside_page}},
      {"other origin with Ctrl", "clickOn(document.getElementById('otherLink'), { ctrlKey: true });", {outside_page}},
      {"other origin with Command", "clickOn(document.getElementById('otherLink'), { metaKey: true });", {outside_page}},
      {"other origin with Shift and Alt",
       "clickOn(document.getElementById('otherLink'), { shiftKey: true, altKey: true });",
       {outside_page}},
      {"other origin, target _blank", "clickOn(document.getElementById('otherBlank'));",
       {"https://outside.invalid/blank"}},
      {"mailto:", "clickOn(document.getElementById('mailLink'));", {"mailto:someone@outside.invalid"}},
      {"TEL: in upper case", "clickOn(document.getElementById('telLink'));", {"tel:+15550100"}},
      {"javascript: is the engine's", "clickOn(document.getElementById('jsLink'));", {}},
      {"already cancelled by an earlier capture listener on the window", R"JS(
          const cancel = (e) => e.preventDefault();
          window.addEventListener('click', cancel, true);
          clickOn(document.getElementById('otherLink'));
          window.removeEventListener('click', cancel, true);)JS",
       {}},
      {"not the main button", R"JS(
          // Cancelled after the page script has looked, so the engine stays put.
          window.addEventListener('click', (e) => e.preventDefault(), { once: true });
          clickOn(document.getElementById('otherLink'), { button: 2 });)JS",
       {}},
  };
  // One window serves every row; each row's commands are separated by the marker that
  // commands_before_marker sends.
  auto w = open_main(ps_app().site.url("/"));
  // Collects every expected launch in row order so that one wait at the end covers all rows.
  strings expected_launches;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    page(w, r.script);
    EXPECT_EQ(urls_of(commands_before_marker(w)), r.handed_out);
    expected_launches.insert(expected_launches.end(), r.handed_out.begin(), r.handed_out.end());
  }
  // Even the other-origin _blank link opened no window.
  EXPECT_EQ(window_labels(), strings{"main"});
  // Only the javascript: link reached the page's own listener; the handed-out clicks did not.
  EXPECT_EQ(page(w, "return seen;"), json({"js-link"}));
  // The markers also reach the default application, so a launch is allowed if it is either an
  // expected address or a marker address.
  EXPECT_TRUE(wait_launched(expected_launches));
  for (const auto& a : launched()) {
    EXPECT_TRUE(a.starts_with("https://outside.invalid/marker-") ||
                std::find(expected_launches.begin(), expected_launches.end(), a) != expected_launches.end())
        << "unexpected launch " << a;
  }

  // A same-origin link without a target navigates the window itself.
  page(w, "clickOn(document.getElementById('sameLink'));");
  // The same-origin link is not intercepted: the main window itself loads /second.
  EXPECT_TRUE(wait_page(w, ps_app().site.url("/second")));
  EXPECT_EQ(window_labels(), strings{"main"});
  // That navigation handed nothing to the outside rule.
  EXPECT_TRUE(commands_before_marker(w).empty());
}

// ---- window.open ---------------------------------------------------------------

TEST_F(page_script_test, window_open_never_returns_null_for_addresses_that_leave_the_app) {
  // Every call must return an open about:blank window object with this window as opener, even for
  // blank, unresolvable or ftp addresses. Only mailto:, tel: and web addresses of another origin
  // are handed out.
  struct row {
    const char* open;
    strings handed_out;
  };
  // The upper-case row expects the scheme and host lower-cased in the hand-over.
  const std::vector<row> rows = {
      {"window.open()", {}},
      {"window.open('')", {}},
      {"window.open(null, 'n')", {}},
      {"window.open('about:blank', 'n', 'width=300,height=200')", {}},
      {"window.open('http://[::1')", {}},
      {"window.open('ftp://outside.invalid/file')", {}},
      {"window.open('mailto:someone@outside.invalid')", {"mailto:someone@outside.invalid"}},
      {"window.open('tel:+15550100', '_blank')", {"tel:+15550100"}},
      {"window.open('https://outside.invalid/opened', 'x', 'width=500,height=400')", {"https://outside.invalid/opened"}},
      {"window.open('HTTPS://Outside.Invalid/upper')", {"https://outside.invalid/upper"}},
  };
  auto w = open_main(ps_app().site.url("/"));
  strings expected_launches;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.open);
    // The row's expression is spliced in as text; the object returned is then probed through its
    // location, closed, opener and document.
    EXPECT_EQ(page(w, std::string("const v = ") + r.open + R"JS(;
      return v === null ? null : {
        href: v.location.href, text: String(v.location), closed: v.closed,
        opener: v.opener === window, write: typeof v.document.write };)JS"),
              json({{"href", "about:blank"},
                    {"text", "about:blank"},
                    {"closed", false},
                    {"opener", true},
                    {"write", "function"}}));
    // Only this row's hand-overs arrived since the previous marker.
    EXPECT_EQ(urls_of(commands_before_marker(w)), r.handed_out);
    expected_launches.insert(expected_launches.end(), r.handed_out.begin(), r.handed_out.end());
  }
  // The builder's own buttons that call window.open.
  page(w, "clickOn(document.getElementById('openOther')); clickOn(document.getElementById('openMail'));");
  // The two clicks hand out their addresses in the order they were clicked.
  const strings from_buttons{"https://outside.invalid/opened", "mailto:someone@outside.invalid"};
  EXPECT_EQ(urls_of(commands_before_marker(w)), from_buttons);
  expected_launches.insert(expected_launches.end(), from_buttons.begin(), from_buttons.end());

  // No row, and neither button, created a window.
  EXPECT_EQ(window_labels(), strings{"main"});
  EXPECT_TRUE(wait_launched(expected_launches));
}

// A same-origin address opens a real app window, labelled pop1 as the first pop-up.
TEST_F(page_script_test, same_origin_window_open_becomes_an_app_popup) {
  auto& t = ps_app();
  auto w = open_main(t.site.url("/"));
  EXPECT_EQ(page(w, R"JS(
    window.pop = window.open('/popup?from=open', 'named', 'width=420,height=310');
    return pop !== null && pop.closed === false;)JS"),
            true);
  ASSERT_TRUE(wait_window("pop1"));
  // The window is known to exist once wait_window has returned true.
  auto pop = *fw::find_window(t.app, "pop1");
  ASSERT_TRUE(wait_page(pop, t.site.url("/popup?from=open")));
  // The name argument and the opener carry over to the pop-up's page.
  EXPECT_EQ(page(pop, "return { name: window.name, opener: !!window.opener };"),
            json({{"name", "named"}, {"opener", true}}));
  // The width and height features become the inner size; value_or turns a missing size into a
  // failed comparison rather than a crash.
  EXPECT_EQ(fw::inner_size(pop).value_or(fw::size{}), (fw::size{420, 310}));

  // The builder's button that opens a same-origin window.
  page(w, "clickOn(document.getElementById('openSame'));");
  // A second pop-up takes the next label, pop2.
  ASSERT_TRUE(wait_window("pop2"));
  EXPECT_TRUE(wait_page(*fw::find_window(t.app, "pop2"), t.site.url("/popup?from=button")));
  // Same-origin opens go through no open_external.
  EXPECT_TRUE(commands_before_marker(w).empty());
}

// window.open with an empty address returns an object at once; a real window appears only when one
// of these four ways of setting its location is used.
TEST_F(page_script_test, deferred_window_opens_when_it_gets_an_address) {
  auto& t = ps_app();
  struct row {
    const char* setter;
    const char* query;
  };
  const row rows[] = {
      {"d.location.href = '/popup?set=href'", "set=href"},
      {"d.location = '/popup?set=location'", "set=location"},
      {"d.location.assign('/popup?set=assign')", "set=assign"},
      {"d.location.replace('/popup?set=replace')", "set=replace"},
  };
  auto w = open_main(t.site.url("/"));
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.setter);
    // The window count is snapshotted per row, since each row adds one window.
    const auto before = window_labels();
    // Each its own name: a second window of the same name would be reused.
    const std::string name = "later" + std::to_string(++n);
    // The name travels as an argument rather than being spliced into the script text.
    page(w, "window.d = window.open('', args.name, 'width=400,height=300');", {{"name", name}});
    EXPECT_EQ(window_labels(), before) << "a blank window.open opens nothing yet";
    page(w, std::string(r.setter) + ";");
    // Labels are in creation order, so the new window is the last label.
    ASSERT_TRUE(run_until([&] { return window_labels().size() == before.size() + 1; }, patience));
    auto pop = *fw::find_window(t.app, window_labels().back());
    ASSERT_TRUE(wait_page(pop, t.site.url(std::string("/popup?") + r.query)));
    EXPECT_EQ(page(pop, "return window.name;"), name);
    EXPECT_EQ(fw::inner_size(pop).value_or(fw::size{}), (fw::size{400, 300}));
    // The object in the opener keeps reporting about:blank and stays open after its real window
    // loaded.
    EXPECT_EQ(page(w, "return { href: d.location.href, closed: d.closed };"),
              json({{"href", "about:blank"}, {"closed", false}}));
  }

  // Another origin given later goes to the browser; the stand-in stays open.
  const auto before = window_labels();
  // A blank window sent to another origin hands the address out and opens no window. The
  // unresolvable address does nothing, the other calls do not throw, and close leaves closed
  // false.
  EXPECT_EQ(page(w, R"JS(
    const d = window.open();
    d.location.assign('https://outside.invalid/later');
    d.location.href = 'http://[::1';  // does not resolve: nothing
    d.focus(); d.blur(); d.postMessage('x', '*'); d.close();
    return d.closed;)JS"),
            false);
  // Only the assign() address was handed out.
  EXPECT_EQ(urls_of(commands_before_marker(w)), strings{"https://outside.invalid/later"});
  EXPECT_EQ(window_labels(), before);
  EXPECT_TRUE(wait_launched({"https://outside.invalid/later"}));
}

// After a deferred window has loaded, calls on the object held by the opener are forwarded to the
// real window.
TEST_F(page_script_test, deferred_window_hands_focus_and_close_to_its_real_window) {
  auto& t = ps_app();
  auto w = open_main(t.site.url("/"));
  const auto before = window_labels();
  page(w, "window.d = window.open('', 'forwarded'); d.location.href = '/popup?set=forward';");
  ASSERT_TRUE(run_until([&] { return window_labels().size() == before.size() + 1; }, patience));
  // The last label is the one just created.
  auto pop = *fw::find_window(t.app, window_labels().back());
  ASSERT_TRUE(wait_page(pop, t.site.url("/popup?set=forward")));

  // The real window's page replaces its own focus and close with recorders:
  // the calls made on the stand-in arrive there, in order.
  page(pop, R"JS(
    window.calls = [];
    window.focus = () => calls.push('focus');
    window.close = () => calls.push('close');)JS");
  // close must not end the forwarding: the focus after it must still arrive, giving three calls in
  // order.
  page(w, "d.focus(); d.close(); d.focus();");
  EXPECT_EQ(page(pop, "return calls;"), json::array({"focus", "close", "focus"}));
}

// A pop-up itself may not open further app windows, but it keeps handing out other origins.
TEST_F(page_script_test, popup_windows_open_no_further_windows) {
  auto& t = ps_app();
  auto w = open_main(t.site.url("/"));
  // The fixture's same-origin _blank link opens pop1 from the main window.
  page(w, "clickOn(document.getElementById('sameBlank'));");
  ASSERT_TRUE(wait_window("pop1"));
  auto pop = *fw::find_window(t.app, "pop1");
  ASSERT_TRUE(wait_page(pop, t.site.url("/popup?from=link")));

  // In a pop-up the same link and a same-origin window.open open nothing.
  page(pop, "clickOn(document.getElementById('sameBlank'));");
  // Unlike in the main window, a same-origin window.open in a pop-up returns null.
  EXPECT_EQ(page(pop, "return window.open('/popup?again');"), nullptr);
  EXPECT_TRUE(commands_before_marker(pop).empty());
  // The click and the open above added no window.
  EXPECT_EQ(window_labels(), (strings{"main", "pop1"}));

  // Other origins still go to the browser, from the pop-up's own page.
  page(pop, "clickOn(document.getElementById('otherLink'));");
  const auto got = commands_before_marker(pop);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url, outside_page);
  // The command carries the pop-up's label, not the main window's.
  EXPECT_EQ(got[0].window_label, "pop1");
  EXPECT_TRUE(wait_launched({outside_page}));

  // A same-origin link without a target navigates the pop-up itself.
  page(pop, "clickOn(document.getElementById('sameLink'));");
  // Navigation inside the pop-up stays in the pop-up.
  EXPECT_TRUE(wait_page(pop, t.site.url("/second")));
  EXPECT_EQ(window_labels(), (strings{"main", "pop1"}));
}

TEST_F(page_script_test, refused_open_external_falls_back_to_the_engines_new_window) {
  // A page whose origin has no grant: the app refuses open_external, the
  // script asks the engine for a new window, and the main window's
  // new-window rule sends the address to the browser after all.
  auto& t = ps_app();
  // The foreign origin is given as the builder origin, as in the refused notify case.
  auto w = open_main(t.foreign.url("/"), "", t.foreign.origin());
  page(w, "clickOn(document.getElementById('otherLink'));");
  page(w, "window.open('mailto:someone@outside.invalid');");
  // Both addresses reach the default application through the new-window rule instead of
  // open_external.
  EXPECT_TRUE(wait_launched({outside_page, "mailto:someone@outside.invalid"}));
  // Refused commands are never recorded.
  EXPECT_TRUE(t.commands.empty());
  // The engine's new-window request opened no app window.
  EXPECT_EQ(window_labels(), strings{"main"});
}

// ---- the Google button ---------------------------------------------------------

TEST_F(page_script_test, google_click_with_callback_address_opens_the_product_sites_entry_in_the_browser) {
  auto w = open_main(ps_app().site.url("/"), callback_address());
  // The start script passes the callback address to the page as window.__KELTO_CB.
  ASSERT_EQ(page(w, "return window.__KELTO_CB;"), callback_address());

  // A click on the button's inner span counts as a click on the button.
  page(w, "clickOn(document.querySelector('#signGoogle span'));");
  // The entry must match exactly, with the callback address encoded as next.
  EXPECT_EQ(urls_of(commands_before_marker(w)), strings{google_entry()});
  EXPECT_TRUE(wait_launched({google_entry()}));

  const auto state = page(w, "return googleState();");
  EXPECT_EQ(state["label"], "Continue in your browser\u2026");
  // The original label is kept in a data attribute so it can be restored later.
  EXPECT_EQ(state["dataLabel"], "Sign in with Google");
  EXPECT_EQ(state["notes"], 1);
  EXPECT_EQ(state["noteAfterButton"], true);
  EXPECT_EQ(state["noteText"],
            "Finish signing in with Google in your browser. This window signs you in by itself. "
            "Didn't open? Click the button again.");
  // One style element in the head and one note placed after the button. The style text's
  // kelto-gwait rule is what hides #connectWait.
  EXPECT_EQ(state["styles"], 1);
  EXPECT_EQ(state["styleInHead"], true);
  EXPECT_EQ(state["styleText"],
            "html.kelto-gwait #connectWait{display:none!important}"
            "#keltoGNote{margin:10px 0 0;text-align:center;font-size:13.5px;opacity:.65}");
  // With a callback address the connection-code wait is not hidden: gwait stays off.
  EXPECT_EQ(state["gwait"], false);
  EXPECT_EQ(state["waitHidden"], false);
  // Neither the page's own listener nor the connection-code button saw it.
  EXPECT_EQ(page(w, "return seen;"), json::array());

  // No Google mark is pending with a callback address.
  page(w, "KeltoDesktop.openOutside('https://outside.invalid/device?code=1');");
  EXPECT_EQ(urls_of(commands_before_marker(w)), strings{"https://outside.invalid/device?code=1"});
}

// Without a callback address the click sends the user through the connection code instead: it
// clicks the connect button, or hands out its approval link.
TEST_F(page_script_test, google_click_without_callback_address_falls_back_to_the_connection_code) {
  struct row {
    const char* name;
    const char* prepare;
    strings handed_out;
    json seen;
  };
  // seen records whether the page's connect button received the click; the link row hands out the
  // link's own address with the mark added.
  const std::vector<row> rows = {
      {"connect button enabled: it is clicked", "", {"https://outside.invalid/device?code=BUTTON&via=google"},
       json({"connect-clicked"})},
      {"connect button disabled, approval link known: the link goes out",
       "document.getElementById('btnConnect').disabled = true;",
       {"https://outside.invalid/device?code=LINK&via=google"},
       json::array()},
      {"connect button disabled, link without address: nothing opens",
       "document.getElementById('btnConnect').disabled = true;"
       "document.getElementById('connectLink').removeAttribute('href');",
       {},
       json::array()},
      {"no connect button: nothing opens", "document.getElementById('btnConnect').remove();", {}, json::array()},
  };
  auto w = open_main(ps_app().site.url("/"));
  // An empty string, not a missing value, marks the lack of a callback address.
  ASSERT_EQ(page(w, "return window.__KELTO_CB;"), "");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh page per row, so no earlier note, mark or timer carries over.
    reload_page(w);
    // The row's preparation runs in the same script, immediately before the click.
    page(w, std::string(r.prepare) + "clickOn(document.getElementById('signGoogle'));");
    EXPECT_EQ(urls_of(commands_before_marker(w)), r.handed_out);
    const auto state = page(w, "return googleState();");
    // In each row the wait for the connection code is hidden, even when nothing opened.
    EXPECT_EQ(state["gwait"], true);
    EXPECT_EQ(state["waitHidden"], true);
    EXPECT_EQ(state["label"], "Continue in your browser\u2026");
    EXPECT_EQ(state["notes"], 1);
    EXPECT_EQ(page(w, "return seen;"), r.seen);
    // With an empty list this wait has nothing to wait for.
    EXPECT_TRUE(wait_launched(r.handed_out));
  }
  // The mark waits for the first "/device?" address when nothing used it.
  page(w, "KeltoDesktop.openOutside('https://outside.invalid/device?late=1');");
  // The last row left the mark unused, so the next /device? address gets &via=google appended.
  EXPECT_EQ(urls_of(commands_before_marker(w)), strings{"https://outside.invalid/device?late=1&via=google"});
}

// The mark goes on only the first address containing "/device?", and only while less than 60000 ms
// have passed on the page's test clock.
TEST_F(page_script_test, via_google_mark_goes_on_the_first_device_address_within_60_seconds) {
  struct row {
    const char* name;
    long long after_ms;
    strings addresses;
    strings handed_out;
  };
  // 59999 ms still marks and 60000 does not. /devices? and /device/x do not match, while
  // /a/device?n=2 does, so the mark waits past addresses that do not match.
  const std::vector<row> rows = {
      {"at once, only the first",
       0,
       {"https://outside.invalid/device?n=1", "https://outside.invalid/device?n=2"},
       {"https://outside.invalid/device?n=1&via=google", "https://outside.invalid/device?n=2"}},
      {"one millisecond before the limit",
       59999,
       {"https://outside.invalid/device?n=1"},
       {"https://outside.invalid/device?n=1&via=google"}},
      {"at 60 seconds none", 60000, {"https://outside.invalid/device?n=1"}, {"https://outside.invalid/device?n=1"}},
      {"other addresses leave the mark for the device page",
       1000,
       {"https://outside.invalid/devices?n=1", "https://outside.invalid/device/x", "https://outside.invalid/a/device?n=2"},
       {"https://outside.invalid/devices?n=1", "https://outside.invalid/device/x",
        "https://outside.invalid/a/device?n=2&via=google"}},
  };
  auto w = open_main(ps_app().site.url("/"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh page per row resets both the mark and the test clock's timers.
    reload_page(w);
    // The connect button is removed so that the click sets a mark without using it; then the clock
    // moves and the row's addresses go out.
    page(w, R"JS(
      document.getElementById('btnConnect').remove();
      clickOn(document.getElementById('signGoogle'));
      testClock.advance(args.after);
      for (const a of args.addresses) KeltoDesktop.openOutside(a);)JS",
         {{"after", r.after_ms}, {"addresses", r.addresses}});
    EXPECT_EQ(urls_of(commands_before_marker(w)), r.handed_out);
  }
}

// The label's five minutes run from the last click. With clicks at 0 and 4 minutes, the label
// returns at 9 minutes, not at 5.
TEST_F(page_script_test, two_google_clicks_leave_one_note_and_the_label_returns_five_minutes_after_the_last) {
  auto w = open_main(ps_app().site.url("/"));
  page(w, R"JS(
    document.getElementById('btnConnect').remove();
    clickOn(document.getElementById('signGoogle'));
    testClock.advance(4 * 60 * 1000);
    clickOn(document.querySelector('#signGoogle b'));)JS");
  // The second click, on the button's b child, added no second note or style, and kept the
  // original data label.
  auto state = page(w, "return googleState();");
  EXPECT_EQ(state["label"], "Continue in your browser\u2026");
  EXPECT_EQ(state["dataLabel"], "Sign in with Google");
  EXPECT_EQ(state["notes"], 1);
  EXPECT_EQ(state["styles"], 1);
  // The second click replaced the restore timer rather than adding one.
  EXPECT_EQ(state["pendingTimers"], 1);

  // Five minutes after the first click, but not after the second.
  state = page(w, "testClock.advance(4 * 60 * 1000); return googleState();");
  EXPECT_EQ(state["label"], "Continue in your browser\u2026");
  EXPECT_EQ(state["gwait"], true);

  // At 8:59.999 it still waits.
  state = page(w, "testClock.advance(60 * 1000 - 1); return googleState();");
  EXPECT_EQ(state["label"], "Continue in your browser\u2026");

  // At exactly 9:00 everything is undone: label, data label, note, gwait class, hidden wait and
  // timer.
  state = page(w, "testClock.advance(1); return googleState();");
  EXPECT_EQ(state["label"], "Sign in with Google");
  EXPECT_EQ(state["dataLabel"], nullptr);
  EXPECT_EQ(state["notes"], 0);
  EXPECT_EQ(state["gwait"], false);
  EXPECT_EQ(state["waitHidden"], false);
  EXPECT_EQ(state["pendingTimers"], 0);

  // The next click starts over.
  state = page(w, "clickOn(document.getElementById('signGoogle')); return googleState();");
  EXPECT_EQ(state["label"], "Continue in your browser\u2026");
  EXPECT_EQ(state["dataLabel"], "Sign in with Google");
  EXPECT_EQ(state["notes"], 1);
  EXPECT_EQ(state["styles"], 1);
}

// ---- the e-mail sign-in request ---------------------------------------------------

struct email_row {
  // Shown in the failure trace.
  const char* name;
  // A fetch expression whose promise is awaited in the page.
  const char* call;  // may use `opts`
  // The exact body text the fixture server must record for this call.
  const char* sent;  // the body the fixture server must receive
};

// Sends each row's request from the page and compares what the server got.
void check_email_requests(const fw::window& w, const std::vector<email_row>& rows) {
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string call = r.call;
    // The options are serialized before and after the call. A change shows the body was rewritten
    // in the page's own object instead of in a copy.
    EXPECT_EQ(page(w, R"JS(
      const opts = { method: 'POST', headers: { 'Content-Type': 'application/json' },
                     body: JSON.stringify({ email: 'a@outside.invalid', next: '/old' }) };
      const before = JSON.stringify(opts);
      await )JS" + call + R"JS(;
      return JSON.stringify(opts) === before;)JS"),
              true)
        << "the page's own options object changed";
    // The last request the server received is this row's, since each row awaits its fetch.
    const auto got = ps_app().site.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, "POST");
    EXPECT_EQ(got.back().body, r.sent);
  }
}

TEST_F(page_script_test, email_sign_in_request_gains_the_callback_address) {
  const std::string cb = callback_address();
  // The JSON body with next replaced by the callback address; the other fields and their order
  // stay.
  const std::string with_next = R"({"email":"a@outside.invalid","next":")" + cb + R"("})";
  // The body exactly as the page built it.
  const std::string as_sent = R"({"email":"a@outside.invalid","next":"/old"})";
  // Only a POST to exactly /api/auth/email, given as a relative address, an absolute address or a
  // URL object, gains the callback address. Other paths, a query, non-object bodies and a Request
  // object are sent unchanged. The c_str pointers stay valid because the strings outlive the rows.
  const std::vector<email_row> rows = {
      {"relative address", "fetch('/api/auth/email', opts)", with_next.c_str()},
      {"absolute address", "fetch(location.origin + '/api/auth/email', opts)", with_next.c_str()},
      {"URL object", "fetch(new URL('/api/auth/email', location.href), opts)", with_next.c_str()},
      {"another path", "fetch('/api/auth/email/resend', opts)", as_sent.c_str()},
      {"with a query", "fetch('/api/auth/email?x=1', opts)", as_sent.c_str()},
      {"body not JSON", "fetch('/api/auth/email', Object.assign({}, opts, { body: 'email=a' }))", "email=a"},
      {"body a JSON array", "fetch('/api/auth/email', Object.assign({}, opts, { body: '[1,2]' }))", "[1,2]"},
      {"a Request object", "fetch(new Request('/api/auth/email', opts))", as_sent.c_str()},
  };
  // Both the window and the expected bodies use the same callback address.
  auto w = open_main(ps_app().site.url("/"), cb);
  check_email_requests(w, rows);
}

TEST_F(page_script_test, email_sign_in_request_is_the_pages_own_without_a_callback_address) {
  auto w = open_main(ps_app().site.url("/"));
  // Without a callback address, fetch is still the engine's native function, not a wrapped one.
  EXPECT_EQ(page(w, "return Function.prototype.toString.call(window.fetch).includes('[native code]');"), true);
  check_email_requests(w, {{"relative address", "fetch('/api/auth/email', opts)",
                            R"({"email":"a@outside.invalid","next":"/old"})"}});
}


// ---- the page's content and scripts against the page commands ----------------

// Regression: a builder page holding an element named after a member of the
// document (the builder renders its users' own content) made every page
// command hang while the command still ran: named elements shadow the
// document's members in every script world, and the bridge called them.
// Neither may the page's own replacements of the globals the bridge uses stop
// the page commands.
TEST_F(page_script_test, page_commands_settle_whatever_the_page_holds_or_replaces) {
  auto& t = ps_app();
  // A copy of the builder page with named elements placed first in the body.
  std::string shadowing = builder_page();
  // Adding 6 moves past the six characters of "<body>".
  shadowing.insert(shadowing.find("<body>") + 6,
                   R"(<img name="dispatchEvent"><form name="addEventListener"></form><img name="createEvent">)"
                   R"(<form name="removeEventListener"></form><img name="defaultView">)");
  // Served at its own path so the other tests keep the plain page.
  t.site.add("/shadowing", shadowing);
  // Each row also replaces globals that the page commands might use, before invoking them.
  const struct {
    const char* name;
    const char* replace;  // run in the page before the commands
  } rows[] = {
      {"named elements only", ""},
      {"JSON", "JSON.stringify = JSON.parse = () => { throw new Error('replaced'); };"},
      {"EventTarget methods", R"JS(
         for (const m of ['dispatchEvent', 'addEventListener', 'removeEventListener'])
           EventTarget.prototype[m] = () => { throw new Error('replaced'); };)JS"},
      {"CustomEvent", R"JS(
         Object.defineProperty(CustomEvent.prototype, 'detail', { get() { throw new Error('replaced'); } });
         Object.defineProperty(MouseEvent.prototype, 'relatedTarget', { get() { throw new Error('replaced'); } });
         window.CustomEvent = window.MouseEvent = function () { throw new Error('replaced'); };)JS"},
      {"Map and the Function methods", R"JS(
         for (const m of ['get', 'set', 'delete']) Map.prototype[m] = () => { throw new Error('replaced'); };
         for (const m of ['call', 'apply', 'bind']) Function.prototype[m] = () => { throw new Error('replaced'); };)JS"},
      {"getters on Object.prototype", R"JS(
         for (const k of ['detail', 'bubbles', 'cancelable', 'composed', '0', '1', '2'])
           Object.defineProperty(Object.prototype, k, { get() { throw new Error('replaced'); }, configurable: true });)JS"},
  };
  auto w = open_main(t.site.url("/shadowing"));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh page per row undoes the previous row's replacements.
    reload_page(w);
    // Cleared so that this row's commands start at index 0.
    t.commands.clear();
    // The named elements really do shadow these document members: typeof gives "object".
    EXPECT_EQ(page(w, "return [typeof document.dispatchEvent, typeof document.addEventListener, "
                      "typeof document.createEvent];"),
              json({"object", "object", "object"}));
    // The row's index makes each address distinct, so each row's wait_launched looks for its own
    // launch.
    const std::string address = "https://outside.invalid/shadowing?" + std::to_string(&r - rows);
    // Calls the command bridge directly. Notify and an allowed open_external must resolve to null,
    // and an ftp address must reject with "not allowed" rather than hang.
    EXPECT_EQ(page(w, std::string(r.replace) + R"JS(
      const invoke = window.__KELTO_INVOKE__;
      const settled = (p) => p.then((v) => ['resolved', v], (e) => ['rejected', String(e)]);
      return [await settled(invoke('notify', { title: 'shadowed', body: 'page' })),
              await settled(invoke('open_external', { url: args.url })),
              await settled(invoke('open_external', { url: 'ftp://outside.invalid/' }))];)JS",
                   {{"url", address}}),
              json::parse(R"([["resolved", null], ["resolved", null], ["rejected", "not allowed"]])"));
    EXPECT_TRUE(wait_launched({address}));
    // Even the refused ftp command reached the app's handler, as the third record.
    ASSERT_EQ(t.commands.size(), 3u);
    EXPECT_EQ(t.commands[0].name, "notify");
    EXPECT_EQ(t.commands[0].title, "shadowed");
  }
}

}  // namespace
}  // namespace kelto::test
