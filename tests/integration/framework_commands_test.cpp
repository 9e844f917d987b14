// Page commands: the permission check, the error texts, the event commands
// and the framework's own page scripts that only meet refusals.

#include <thread>

#include "framework_test_app.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json ok(json value) { return {{"ok", true}, {"value", std::move(value)}}; }
json refused(const std::string& text) { return {{"ok", false}, {"type", "string"}, {"error", text}}; }

fw::window open_page(const std::string& label, fixture_server& site, const std::string& path) {
  site.add(path, "<!doctype html><title>" + path + "</title>");
  auto w = open_window(label, site.url(path));
  EXPECT_TRUE(wait_loaded(w, site.url(path)));
  return w;
}

TEST_F(framework_test, CommandsFromAPermittedPageAndTheirErrorTexts) {
  auto& t = test_app();
  auto w = open_page("main", t.permitted, "/commands.html");
  const struct {
    const char* name;
    const char* script;
    json expected;
  } cases[] = {
      {"resolves", "call('test_echo', {text: 'hello'})", ok("hello")},
      {"resolves after the handler returned", "call('test_later', {})", ok("later")},
      {"missing key", "call('test_echo', {})",
       refused("invalid args `text` for command `test_echo`: command test_echo missing required key text")},
      {"no argument object", "call('test_echo')",
       refused("invalid args `text` for command `test_echo`: command test_echo missing required key text")},
      {"integer", "call('test_echo', {text: 5})",
       refused("invalid args `text` for command `test_echo`: invalid type: integer `5`, expected a string")},
      {"float", "call('test_echo', {text: 1.5})",
       refused("invalid args `text` for command `test_echo`: invalid type: floating point `1.5`, expected a string")},
      {"null", "call('test_echo', {text: null})",
       refused("invalid args `text` for command `test_echo`: invalid type: null, expected a string")},
      {"boolean", "call('test_echo', {text: true})",
       refused("invalid args `text` for command `test_echo`: invalid type: boolean `true`, expected a string")},
      {"array", "call('test_echo', {text: []})",
       refused("invalid args `text` for command `test_echo`: invalid type: sequence, expected a string")},
      {"object", "call('test_echo', {text: {}})",
       refused("invalid args `text` for command `test_echo`: invalid type: map, expected a string")},
      {"granted but not handled", "call('test_unhandled', {})", refused("Command test_unhandled not found")},
      {"not granted", "call('plugin:opener|open_url', {url: 'https://outside.invalid/'})",
       refused("Command plugin:opener|open_url not allowed by ACL")},
      {"print", "window.print().then((v) => ({ok: true, value: v}), (e) => ({ok: false, type: typeof e, error: e}))",
       refused("Command plugin:webview|print not allowed by ACL")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call_page(w, call_prelude + "return await " + c.script + ";");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }
}

// Regression: a call made at document start was lost when the page side sent
// it before the bridge (in its own script world, started in no fixed order)
// listened; it never settled in about one load out of three.
TEST_F(framework_test, CallsFromAStartScriptSettleOnEveryLoad) {
  auto& t = test_app();
  t.permitted.add("/early.html", "<!doctype html><title>early</title>");
  const auto add_early_call = [](fw::window_builder& b) {
    fw::add_start_script(b, "window.earlyCall = window.__KELTO_INVOKE__('test_echo', {text: 'early'})"
                            ".then((v) => ({ok: true, value: v}), (e) => ({ok: false, error: e}));");
  };
  // New views and loads that change site (and so the web process) alike.
  for (int load = 0; load < 12; ++load) {
    SCOPED_TRACE(load);
    const std::string address =
        load % 2 ? "kelto://localhost/page.html" : t.permitted.url("/early.html?load=" + std::to_string(load));
    auto w = fw::find_window(t.app, "main");
    if (load % 4 == 0) {
      close_all_windows();
      w = open_window("main", address, add_early_call);
    } else {
      ASSERT_TRUE(w);
      ASSERT_TRUE(fw::navigate_window(*w, *kelto::url::parse_url(address)));
    }
    ASSERT_TRUE(wait_loaded(*w, address));
    auto r = call_page(*w, "return await window.earlyCall;", json::object(), 5s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, ok("early"));
  }
}

TEST_F(framework_test, CommandsAreRefusedForOtherOriginsAndWindowLabels) {
  auto& t = test_app();
  const struct {
    const char* label;
    bool permitted_site;
  } cases[] = {{"main", false}, {"pop7", false}, {"other", true}, {"mainx", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.permitted_site ? " on the permitted site" : " on another site"));
    auto w = open_page(c.label, c.permitted_site ? t.permitted : t.other, "/refused.html");
    auto r = call_page(w, call_prelude + "return [await call('test_echo', {text: 'x'}), await call('plugin:event|emit', {event: 'e'})];");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, json::array({refused("Command test_echo not allowed by ACL"),
                               refused("Command plugin:event|emit not allowed by ACL")}));
    EXPECT_TRUE(t.handled.empty());
    close_all_windows();
  }
}

TEST_F(framework_test, AFrameInsideAPermittedPageCannotCall) {
  auto& t = test_app();
  // The frame is of another origin; it tries every road to the bridge.
  t.other.add("/intruder.html", R"HTML(<!doctype html><script>
    const r = {};
    r.global = typeof window.__KELTO_INVOKE__;
    r.handler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelto);
    try { parent.__KELTO_INVOKE__('test_record', {}); r.parentInvoke = 'called'; } catch (e) { r.parentInvoke = 'blocked'; }
    try {
      parent.document.dispatchEvent(new CustomEvent('kelto-invoke-request',
        {detail: JSON.stringify({id: 1, key: '', cmd: 'test_record', args: '{}'})}));
      r.parentEvent = 'sent';
    } catch (e) { r.parentEvent = 'blocked'; }
    parent.postMessage(JSON.stringify(r), '*');
  </script>)HTML");
  t.permitted.add("/host.html", "<!doctype html><script>addEventListener('message', (e) => { window.frameReport = JSON.parse(e.data); });</script>"
                                "<iframe src='" + t.other.url("/intruder.html") + "'></iframe>");
  auto w = open_window("main", t.permitted.url("/host.html"));
  ASSERT_TRUE(wait_loaded(w, t.permitted.url("/host.html")));
  ASSERT_TRUE(run_until([&] { return call_page(w, "return window.frameReport !== undefined;").value_or(false) == true; }));
  auto report = call_page(w, "return window.frameReport;");
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, json::parse(R"({"global": "undefined", "handler": "undefined", "parentInvoke": "blocked", "parentEvent": "blocked"})"));
  // The top page itself still may call; the frame's attempts reached nothing.
  auto own = call_page(w, call_prelude + "return await call('test_record', {});");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, ok(nullptr));
  ASSERT_EQ(t.handled.size(), 1u);
}

// The boundary is the bridge's own script world: a page's scripts reach the
// app only through __KELTO_INVOKE__, whose calls the bridge stamps with the
// address of the document as it sees it. A page of an origin without a grant
// that forges requests on its document, with any key or address, or asks for
// the bridge's channel, gets nothing.
TEST_F(framework_test, APageCannotForgeTheBridgesRequests) {
  auto& t = test_app();
  auto w = open_page("main", t.other, "/forger.html");
  auto r = call_page(w, call_prelude + R"JS(
    const r = {};
    for (const type of ['kelto-invoke-request', 'kelto-request'])
      for (const detail of [JSON.stringify({id: 1, key: 'guessed', cmd: 'test_record', args: '{}', url: args.granted}),
                            JSON.stringify([1, 'test_record', {}])])
        document.dispatchEvent(new CustomEvent(type, {detail}));
    let channel = null;
    document.addEventListener('kelto-bridge-ready', (e) => { channel = e.relatedTarget; });
    document.dispatchEvent(new CustomEvent('kelto-invoke-hello'));
    r.channel = channel ? 'handed out' : 'none';
    r.own = await call('test_record', {});
    return r;
  )JS", {{"granted", t.permitted.url("/forger.html")}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, json({{"channel", "none"}, {"own", refused("Command test_record not allowed by ACL")}}));
  // The own call was answered last: nothing forged reached the app before it.
  EXPECT_TRUE(t.handled.empty());
}

// Behind the bridge, the app takes only messages that carry the run's invoke
// key, which is written into the bridge's own script world alone.
TEST_F(framework_test, MessagesWithoutTheRunsInvokeKeyAreRefused) {
  auto& t = test_app();
  auto w = open_page("main", t.permitted, "/key.html");
  auto r = fw::testing::call_bridge_world(w, R"JS(
    const post = (m) => window.webkit.messageHandlers.kelto.postMessage(m).then((v) => v, (e) => 'failed: ' + e.message);
    return [await post(JSON.stringify(['guessed', 'v1', 'd', location.href, [7, 'test_record', {}]])),
            await post(JSON.stringify(['v1', 'd', location.href, [8, 'test_record', {}]])),
            await post({cmd: 'test_record'})];
  )JS");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, json::array({R"([7,false,"invalid invoke key"])", "failed: not a page command",
                             "failed: not a page command"}));
  EXPECT_TRUE(t.handled.empty());
  // The page's own calls carry it.
  auto own = call_page(w, call_prelude + "return await call('test_record', {});");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, ok(nullptr));
}

// A page command larger than the limit is refused in the page's own process:
// the bridge never posts it, so the app's main thread never copies or reads
// it, and the next command is answered as if it had not been made. The limit
// counts the posted message's bytes of UTF-8; `room` is what is left of it
// for the text of one test_echo call.
TEST_F(framework_test, AnOversizedCommandNeverLeavesThePage) {
  auto& t = test_app();
  auto w = open_page("main", t.permitted, "/large.html");
  // Every message the bridge posts, by its size in UTF-8.
  ASSERT_TRUE(fw::testing::call_bridge_world(w, R"JS(
    const proto = Object.getPrototypeOf(window.webkit.messageHandlers.kelto);
    const post = proto.postMessage;
    window.posted = [];
    proto.postMessage = function (m) { window.posted.push(new TextEncoder().encode(m).length); return post.call(this, m); };
  )JS"));
  auto probe = call_page(w, call_prelude + "return await call('test_echo', {text: ''});");
  ASSERT_TRUE(probe) << probe.error().message;
  ASSERT_EQ(*probe, ok(""));
  auto sizes = fw::testing::call_bridge_world(w, "return window.posted;");
  ASSERT_TRUE(sizes && sizes->size() == 1u);
  // The calls below have ids of one digit too, and the same address.
  const long room = static_cast<long>(fw::page_command_limit) - (*sizes)[0].get<long>();

  const std::string too_large(fw::page_command_too_large);
  const struct {
    const char* name;
    const char* text;  // a JS expression
    json expected;     // the text's length in UTF-16 units, or the refusal
  } cases[] = {
      {"exactly the limit", "'x'.repeat(room)", room},
      {"one byte over", "'x'.repeat(room + 1)", too_large},
      {"two-byte characters within it", "'é'.repeat(Math.floor(room / 2))", room / 2},
      {"fewer UTF-16 units than the limit, more bytes", "'x'.repeat(room - 1) + 'é'", too_large},
      {"surrogate pairs, four bytes each", "'😀'.repeat(Math.floor(room / 4))", room / 4 * 2},
      {"100 million characters", "'x'.repeat(100000000)", too_large},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call_page(w, call_prelude + "const room = args.room; const r = await call('test_echo', {text: " + c.text +
                              "}); return r.ok ? r.value.length : r.error;",
                       {{"room", room}}, 60s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected);
    if (c.expected.is_number()) ++accepted;
  }
  // The next command is answered, and nothing refused was ever posted.
  auto next = call_page(w, call_prelude + "return await call('test_record', {});");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, ok(nullptr));
  sizes = fw::testing::call_bridge_world(w, "return window.posted;");
  ASSERT_TRUE(sizes);
  ASSERT_EQ(sizes->size(), 1u + accepted + 1u) << sizes->dump();
  EXPECT_EQ((*sizes)[1], fw::page_command_limit);
  for (const auto& s : *sizes) EXPECT_LE(s.get<long>(), static_cast<long>(fw::page_command_limit));
  ASSERT_EQ(t.handled.size(), 1u + accepted + 1u);
  EXPECT_EQ(t.handled.back().name, "test_record");
}

// Behind the bridge, the app refuses a message over the limit before it
// copies the text out of the engine or reads it: a message that would
// otherwise be answered "invalid invoke key" is refused for its size alone.
TEST_F(framework_test, TheAppRefusesAnOversizedMessageBeforeReadingIt) {
  auto& t = test_app();
  auto w = open_page("main", t.permitted, "/large-native.html");
  auto r = fw::testing::call_bridge_world(w, R"JS(
    const post = (m) => window.webkit.messageHandlers.kelto.postMessage(m).then((v) => v, (e) => 'failed: ' + e.message);
    const message = (text) => JSON.stringify(['guessed', 'v', 'd', 'about:blank', [7, 'test_echo', {text}]]);
    const room = args.limit - message('').length;
    return [await post(message('x'.repeat(room))),
            await post(message('x'.repeat(room + 1))),
            // Within the limit in UTF-16 units, over it in UTF-8.
            await post(message('é'.repeat(room))),
            // Cut at the NUL when copied out: only the string's length shows its size.
            await post('\0' + 'x'.repeat(args.limit))];
  )JS", {{"limit", fw::page_command_limit}});
  ASSERT_TRUE(r) << r.error().message;
  const std::string refused_size = "failed: " + std::string(fw::page_command_too_large);
  EXPECT_EQ(*r, json::array({R"([7,false,"invalid invoke key"])", refused_size, refused_size, refused_size}));
  EXPECT_TRUE(t.handled.empty());
}

TEST_F(framework_test, EventsEmittedByOnePageReachTheListenersOfAnother) {
  auto& t = test_app();
  auto listener = open_page("main", t.permitted, "/listener.html");
  auto emitter = open_page("pop1", t.permitted, "/emitter.html");
  auto listening = call_page(listener, call_prelude + R"JS(
    window.got = [];
    const handler = window.__KELTO_INVOKE__.callback((e) => window.got.push(e));
    window.listenResult = await call('plugin:event|listen', {event: 'ping', handler});
    return window.listenResult.ok;
  )JS");
  ASSERT_TRUE(listening);
  ASSERT_EQ(*listening, true);

  auto emitted = call_page(emitter, call_prelude + R"JS(
    return [await call('plugin:event|emit', {event: 'ping', payload: {n: 1}}),
            await call('plugin:event|emit_to', {target: 'pop1', event: 'ping', payload: {n: 2}}),
            await call('plugin:event|emit_to', {target: 'main', event: 'ping', payload: {n: 3}}),
            await call('plugin:event|emit', {event: 'other', payload: {n: 4}})];
  )JS");
  ASSERT_TRUE(emitted);
  EXPECT_EQ(*emitted, json::array({ok(nullptr), ok(nullptr), ok(nullptr), ok(nullptr)}));
  ASSERT_TRUE(run_until([&] { return call_page(listener, "return window.got.length;").value_or(0) == 2; }));
  auto got = call_page(listener, "return window.got.map((e) => [e.event, e.payload.n, e.id === window.listenResult.value]);");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json::parse(R"([["ping", 1, true], ["ping", 3, true]])"));

  // After unlisten nothing more arrives: a later emit to the same event is seen
  // by a second listener only.
  ASSERT_TRUE(call_page(listener, call_prelude + R"JS(
    await call('plugin:event|unlisten', {event: 'ping', eventId: window.listenResult.value});
    window.got2 = [];
    const h2 = window.__KELTO_INVOKE__.callback((e) => window.got2.push(e));
    await call('plugin:event|listen', {event: 'ping', handler: h2});
  )JS"));
  ASSERT_TRUE(call_page(emitter, call_prelude + "await call('plugin:event|emit', {event: 'ping', payload: {n: 5}});"));
  ASSERT_TRUE(run_until([&] { return call_page(listener, "return window.got2.length;").value_or(0) == 1; }));
  auto after = call_page(listener, "return window.got.length;");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 2);
}

// Regression: an emit that reached the app while the listening window was
// changing document ran its callbacks in whatever document the window held by
// then, so a page of an origin without any grant received the builder's
// payloads under the callback ids it had registered itself.
TEST_F(framework_test, EventsReachOnlyTheDocumentThatListened) {
  auto& t = test_app();
  t.permitted.add("/listens.html", "<!doctype html><title>listens</title>");
  t.other.add("/collects.html", R"HTML(<!doctype html><head><script>
    window.deliveries = [];
    for (let i = 1; i <= 200; i++) window.__KELTO_INVOKE__.callback((e) => window.deliveries.push([i, e]));
  </script></head><title>collects</title>)HTML");
  // A pop-up of the permitted origin emits every millisecond all along.
  auto emitter = open_page("pop1", t.permitted, "/ticker.html");
  ASSERT_TRUE(call_page(emitter, R"JS(
    window.answered = 0;
    setInterval(() => window.__KELTO_INVOKE__('plugin:event|emit', {event: 'tick', payload: 'for the builder only'})
                        .then(() => window.answered++), 1);
  )JS"));
  const auto answered = [&] { return call_page(emitter, "return window.answered;").value_or(0).get<int>(); };

  auto main = open_page("main", t.permitted, "/listens.html");
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    const std::string listens = t.permitted.url("/listens.html?run=" + std::to_string(run));
    const std::string collects = t.other.url("/collects.html?run=" + std::to_string(run));
    ASSERT_TRUE(call_page(main, "location.href = args.to;", {{"to", listens}}));
    ASSERT_TRUE(wait_loaded(main, listens));
    auto listening = call_page(main, call_prelude + R"JS(
      window.got = 0;
      const handler = window.__KELTO_INVOKE__.callback(() => window.got++);
      return (await call('plugin:event|listen', {event: 'tick', handler})).ok;
    )JS");
    ASSERT_TRUE(listening) << listening.error().message;
    ASSERT_EQ(*listening, true);
    // The listener hears the ticks, then its window leaves for the other origin.
    ASSERT_TRUE(run_until([&] { return call_page(main, "return window.got;").value_or(0).get<int>() >= 5; }));
    ASSERT_TRUE(call_page(main, "location.href = args.to;", {{"to", collects}}));
    ASSERT_TRUE(wait_loaded(main, collects));
    const int then = answered();
    ASSERT_TRUE(run_until([&] { return answered() >= then + 30; }));
    auto leaked = call_page(main, "return window.deliveries;");
    ASSERT_TRUE(leaked) << leaked.error().message;
    EXPECT_EQ(*leaked, json::array());
  }
}

TEST_F(framework_test, DragRegionScriptCallsTheWindowCommands) {
  auto& t = test_app();
  const std::string press = R"JS(
    const el = document.createElement('div');
    el.setAttribute('data-kelto-drag-region', '');
    document.body.appendChild(el);
    el.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, detail: 1}));
    el.dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0, detail: 2}));
  )JS";
  // Granted to the window "drag" by the test's tables: the commands arrive.
  auto drag = open_page("drag", t.permitted, "/drag.html");
  ASSERT_TRUE(call_page(drag, press));
  ASSERT_TRUE(run_until([&] { return t.handled.size() == 2; }));
  EXPECT_EQ(t.handled[0].name, "plugin:window|start_dragging");
  EXPECT_EQ(t.handled[1].name, "plugin:window|internal_toggle_maximize");
  EXPECT_EQ(t.handled[1].window_label, "drag");
  close_all_windows();

  // Refused in "main": nothing reaches the app.
  auto main = open_page("main", t.permitted, "/drag.html");
  ASSERT_TRUE(call_page(main, press));
  ASSERT_TRUE(call_page(main, call_prelude + "await call('test_record', {});"));  // a later call, to order after the presses
  ASSERT_EQ(t.handled.size(), 1u);
  EXPECT_EQ(t.handled[0].name, "test_record");
}

}  // namespace
}  // namespace kelto::test
