// Page command arguments and the event commands' bookkeeping.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "events.hpp"
#include "invocation.hpp"

namespace fw {
namespace {

using nlohmann::json;

// Tests how page commands read their arguments and how the event registry handles the event
// commands pages send. invocation wraps a fresh impl holding a command name and JSON args, which
// command_arg reads by key; each failure gives one exact text, a fixed prefix followed by the
// reason. The event tests drive one event_registry through run, passing the command, the calling
// window's label, JSON args and optionally a document: pages listen first, then emit, and the
// deliveries are compared as ordered (window, handler) pairs. Another test reads the process
// memory map to check that the GTK and WebKitGTK libraries are not loaded.
command_invocation invocation(std::string name, json args) {
  auto impl = std::make_shared<command_invocation::impl>();
  impl->name = std::move(name);
  impl->args = std::move(args);
  return command_invocation(impl);
}

// One table row. The naming lambda turns name into the test name, so names must stay unique and be
// made only of letters, digits and underscores, as gtest requires.
struct arg_case {
  const char* name;
  json args;
  std::string expected;  // the value, or the error text when `ok` is false
  // Tells the test whether to compare expected with the value or with the error's message.
  bool ok;
};

class command_arg_test : public ::testing::TestWithParam<arg_case> {};

TEST_P(command_arg_test, GivesTheTextOrTheArgumentErrorText) {
  const auto& c = GetParam();
  // The command is fixed as open_external and the key as url, so every expected error text names
  // those two.
  auto r = command_arg(invocation("open_external", c.args), "url");
  // ASSERT stops the case when the outcome differs from ok, before the next line reads either the
  // value or the error.
  ASSERT_EQ(r.has_value(), c.ok);
  EXPECT_EQ(c.ok ? *r : r.error().message, c.expected);
}

// The shared head of every error text, naming the key and then the command; each row appends only
// the reason.
const std::string prefix = "invalid args `url` for command `open_external`: ";

// Key lookup is case sensitive, so URL counts as missing. Args that are an array or null are also
// reported as a missing key. Numbers print the way they were read: the largest u64 prints
// unsigned, a whole float keeps ".0", and 1e21 prints in full digits.
INSTANTIATE_TEST_SUITE_P(
    cases, command_arg_test,
    ::testing::Values(
        arg_case{"text", json{{"url", "https://a.test/"}}, "https://a.test/", true},
        arg_case{"empty_text", json{{"url", ""}}, "", true},
        arg_case{"missing", json::object(), prefix + "command open_external missing required key url", false},
        arg_case{"other_case_key", json{{"URL", "x"}}, prefix + "command open_external missing required key url", false},
        arg_case{"args_not_an_object", json::array({"x"}), prefix + "command open_external missing required key url", false},
        arg_case{"args_null", json(), prefix + "command open_external missing required key url", false},
        arg_case{"integer", json{{"url", 5}}, prefix + "invalid type: integer `5`, expected a string", false},
        arg_case{"negative", json{{"url", -7}}, prefix + "invalid type: integer `-7`, expected a string", false},
        arg_case{"large", json::parse(R"({"url": 18446744073709551615})"),
                 prefix + "invalid type: integer `18446744073709551615`, expected a string", false},
        arg_case{"float", json{{"url", 1.5}}, prefix + "invalid type: floating point `1.5`, expected a string", false},
        arg_case{"whole_float", json::parse(R"({"url": 2.0})"),
                 prefix + "invalid type: floating point `2.0`, expected a string", false},
        arg_case{"huge_float", json::parse(R"({"url": 1e21})"),
                 prefix + "invalid type: floating point `1000000000000000000000.0`, expected a string", false},
        arg_case{"small_float", json::parse(R"({"url": 0.1})"),
                 prefix + "invalid type: floating point `0.1`, expected a string", false},
        arg_case{"null", json{{"url", nullptr}}, prefix + "invalid type: null, expected a string", false},
        arg_case{"boolean", json{{"url", false}}, prefix + "invalid type: boolean `false`, expected a string", false},
        arg_case{"array", json{{"url", json::array()}}, prefix + "invalid type: sequence, expected a string", false},
        arg_case{"object", json{{"url", json::object()}}, prefix + "invalid type: map, expected a string", false}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- event commands -------------------------------------------------------------------

json run_ok(event_registry& r, std::string_view command, std::string_view label, const json& args,
            std::string_view document = {}) {
  // When the command is unhandled or not ok, this fails the test without stopping it and prints
  // the returned value. It then returns null, so the caller can go on.
  auto out = r.run(command, label, args, document);
  EXPECT_TRUE(out.has_value());
  EXPECT_TRUE(out && out->ok) << (out ? out->value.dump() : "");
  return out ? out->value : json();
}

// Keeps the deliveries' order, so comparing the result checks both who received the event and in
// what order.
std::vector<std::pair<std::string, std::uint64_t>> targets(const std::vector<event_delivery>& d) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& x : d) out.emplace_back(x.window_label, x.handler);
  return out;
}

TEST(event_registry, EmitReachesEveryListenerAndEmitToOnlyTheTarget) {
  event_registry r;
  // listen returns the new listener's id. Deliveries carry that id back to the listener.
  const json main_id = run_ok(r, "plugin:event|listen", "main", {{"event", "ping"}, {"handler", 11}});
  run_ok(r, "plugin:event|listen", "pop1", {{"event", "ping"}, {"handler", 21}});
  run_ok(r, "plugin:event|listen", "pop1", {{"event", "other"}, {"handler", 22}});

  // emit reaches listeners of the named event in every window, the emitter's own window included,
  // in the order they listened. Handler 22 listens for other, so it gets nothing.
  auto all = r.run("plugin:event|emit", "pop1", {{"event", "ping"}, {"payload", {{"n", 1}}}});
  ASSERT_TRUE(all && all->ok);
  EXPECT_EQ(targets(all->deliveries), (std::vector<std::pair<std::string, std::uint64_t>>{{"main", 11}, {"pop1", 21}}));
  // A delivered event is an object holding the event name, the id that listen returned to that
  // listener, and the emitted payload.
  EXPECT_EQ(all->deliveries[0].event, (json{{"event", "ping"}, {"id", main_id}, {"payload", {{"n", 1}}}}));

  // The target is accepted in three forms: a plain label string, an object with kind WebviewWindow
  // and a label, or kind Any, which matches every window. An unknown label yields no deliveries,
  // but the result is still ok.
  const struct {
    json target;
    std::vector<std::pair<std::string, std::uint64_t>> expected;
  } cases[] = {
      {"main", {{"main", 11}}},
      {{{"kind", "WebviewWindow"}, {"label", "pop1"}}, {{"pop1", 21}}},
      {{{"kind", "Any"}}, {{"main", 11}, {"pop1", 21}}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.dump());
    auto out = r.run("plugin:event|emit_to", "main", {{"event", "ping"}, {"target", c.target}});
    ASSERT_TRUE(out && out->ok);
    EXPECT_EQ(targets(out->deliveries), c.expected);
    // With no payload argument, the delivered payload is null. When there are no deliveries the
    // left side also falls back to null, so the nobody row passes.
    EXPECT_EQ(out->deliveries.empty() ? json() : out->deliveries[0].event["payload"], json());
  }
}

// Regression: the core linked the backend back, so every test of pure core
// logic loaded the toolkit and the web engine at start.
TEST(framework_core, LoadsNeitherTheToolkitNorTheWebEngine) {
  // /proc/self/maps lists every file mapped into this process, shared libraries included. A
  // library's name appearing on any line therefore means that library was loaded.
  std::ifstream maps("/proc/self/maps");
  ASSERT_TRUE(maps.is_open());
  std::string line;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("libwebkit2gtk"), std::string::npos) << line;
    EXPECT_EQ(line.find("libgtk-3"), std::string::npos) << line;
  }
}

TEST(event_registry, UnlistenAndForgetWindowStopDeliveries) {
  event_registry r;
  const json a = run_ok(r, "plugin:event|listen", "main", {{"event", "e"}, {"handler", 1}});
  run_ok(r, "plugin:event|listen", "main", {{"event", "e"}, {"handler", 2}});
  run_ok(r, "plugin:event|listen", "pop1", {{"event", "e"}, {"handler", 3}});
  // Another window cannot remove main's listener.
  run_ok(r, "plugin:event|unlisten", "pop1", {{"event", "e"}, {"eventId", a}});
  // pop1's unlisten matched nothing, yet it still reports ok, and all three listeners stay.
  EXPECT_EQ(r.listeners().size(), 3u);
  run_ok(r, "plugin:event|unlisten", "main", {{"event", "e"}, {"eventId", a}});
  // forget_window is called directly rather than through a command. It removes pop1's listener, so
  // only handler 2 remains for the emit.
  r.forget_window("pop1");
  auto out = r.run("plugin:event|emit", "main", {{"event", "e"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(targets(out->deliveries), (std::vector<std::pair<std::string, std::uint64_t>>{{"main", 2}}));
}

// A delivery names the document that listened, not only its window: the
// window may hold another document by the time the delivery runs.
TEST(event_registry, DeliveriesNameTheDocumentThatListened) {
  event_registry r;
  run_ok(r, "plugin:event|listen", "main", {{"event", "e"}, {"handler", 1}}, "first");
  // This listen uses the same window and handler as the one above but a different document. The
  // registry keeps both as separate listeners.
  run_ok(r, "plugin:event|listen", "main", {{"event", "e"}, {"handler", 1}}, "second");
  run_ok(r, "plugin:event|listen", "pop1", {{"event", "e"}, {"handler", 1}}, "third");
  // Both commands are given the same Any target. Each must reach all three listeners in listen
  // order and name the document that registered each one.
  for (const char* command : {"plugin:event|emit", "plugin:event|emit_to"}) {
    SCOPED_TRACE(command);
    auto out = r.run(command, "pop1", {{"event", "e"}, {"target", {{"kind", "Any"}}}}, "third");
    ASSERT_TRUE(out && out->ok);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& d : out->deliveries) got.emplace_back(d.window_label, d.document);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"main", "first"}, {"main", "second"}, {"pop1", "third"}}));
  }
}

TEST(event_registry, BadArgumentsAndOtherCommands) {
  event_registry r;
  const struct {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"plugin:event|listen", {{"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key event"},
      {"plugin:event|listen", {{"event", "e"}, {"handler", "1"}},
       "invalid args `handler` for command `plugin:event|listen`: invalid type: string \"1\", expected u64"},
      {"plugin:event|emit", {{"event", 3}},
       "invalid args `event` for command `plugin:event|emit`: invalid type: integer `3`, expected a string"},
      {"plugin:event|emit_to", {{"event", "e"}},
       "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto out = r.run(c.command, "main", c.args);
    // Unlike an unknown command, a bad argument still returns a result: ok is false and value
    // holds the error text as a JSON string.
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->value, c.error);
  }
  // A listen that failed on its arguments registers nothing.
  EXPECT_TRUE(r.listeners().empty());
  // An unhandled command returns no value, whether or not its name starts with the plugin:event
  // prefix.
  EXPECT_FALSE(r.run("plugin:event|frobnicate", "main", json::object()).has_value());
  EXPECT_FALSE(r.run("notify", "main", json::object()).has_value());
}

}  // namespace
}  // namespace fw
