// The application's life: posted work in call order, off-thread window
// operations, and the end of a run (exit event, releases, exit statuses).

#include <regex>
#include <thread>

#include "child_process.hpp"
#include "framework_test_app.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;

// Four workers post 250 closures each to the event loop; `ran` and `off_main` are written only
// inside those closures, so they need no lock as long as every closure runs on the main thread,
// which is what `off_main` checks.
TEST_F(framework_test, PostedWorkRunsOnTheMainThreadInCallOrderPerThread) {
  auto& t = test_app();
  constexpr int threads = 4, per_thread = 250;
  std::vector<std::pair<int, int>> ran;  // main thread only
  bool off_main = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      for (int n = 0; n < per_thread; ++n) {
        fw::post_to_event_loop(t.app, [&, i, n] {
          if (!fw::on_main_thread()) off_main = true;
          ran.emplace_back(i, n);
        });
      }
    });
  }
  // Joining first means every worker's closure is already queued before the main thread posts its
  // own, so the (-1, 0) entry must come last.
  for (auto& w : workers) w.join();
  // Posted from the main thread: queued behind the rest, never run inline.
  bool inline_run = true;
  fw::post_to_event_loop(t.app, [&] { ran.emplace_back(-1, 0); });
  // Nothing has drained the loop yet, so `ran` can hold an entry here only if the closure ran
  // inside the post call.
  inline_run = !ran.empty();
  // That is 4 * 250 + 1 = 1001 entries: each worker's, plus the main thread's one.
  ASSERT_TRUE(run_until([&] { return ran.size() == threads * per_thread + 1; }));
  EXPECT_FALSE(inline_run);
  EXPECT_FALSE(off_main);
  EXPECT_EQ(ran.back(), std::make_pair(-1, 0));
  std::vector<int> next(threads, 0);
  // Threads may interleave freely; only each thread's own n must count up 0, 1, 2, … without a
  // gap.
  for (auto [i, n] : ran) {
    if (i < 0) continue;
    EXPECT_EQ(n, next[i]) << "thread " << i;
    next[i] = n + 1;
  }
}

TEST_F(framework_test, WindowOperationsFromAnotherThreadRunInCallOrder) {
  auto& t = test_app();
  t.permitted.add("/ops.html", "<!doctype html><script>window.seq = [];</script>");
  auto w = open_window("main", t.permitted.url("/ops.html"));
  ASSERT_TRUE(wait_loaded(w, t.permitted.url("/ops.html")));
  std::thread worker([&] {
    auto found = fw::find_window(t.app, "main");
    ASSERT_TRUE(found.has_value());
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(fw::run_page_script(*found, "window.seq.push(" + std::to_string(i) + ");"));
    // A query from another thread waits for the main thread's answer.
    auto visible = fw::is_visible(*found);
    ASSERT_TRUE(visible);
    EXPECT_TRUE(*visible);
  });
  // The main thread has to keep running the loop before it joins, because the worker's
  // `is_visible` waits for the main thread to answer; joining first would leave that query
  // unanswered.
  ASSERT_TRUE(run_until([&] { return call_page(w, "return window.seq.length;").value_or(0) == 50; }));
  worker.join();
  auto seq = call_page(w, "return window.seq.every((v, i) => v === i);");
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, true);
  // Only one window was opened, so the list's first entry is that window.
  EXPECT_EQ(fw::list_app_windows(t.app).front().label(), "main");
  EXPECT_FALSE(fw::find_window(t.app, "nope").has_value());
}

// ---- the end of a run (each in a process of its own) ------------------------------------

// A private home for the helper, without the accessibility bus it would start.
struct helper_env {
  private_dirs dirs;
  // Set with overwrite in the constructor, so each helper started afterwards inherits it.
  helper_env() { ::setenv("NO_AT_BRIDGE", "1", 1); }
};

// "\nthread 'main' (<tid>) panicked at <file>:<line>:<col>:\n<message>\n<hint>\n"
void expect_fatal_report(const child_result& r, const std::string& thread, const std::string& message) {
  EXPECT_EQ(r.exit_status, 101) << r.err;
  // The thread name and message go into the pattern unescaped, so a caller may pass regex syntax,
  // as the duplicate-state case does with '[^']+' for the type name.
  const std::regex report("\nthread '" + thread + "' \\([0-9]+\\) panicked at [^\n]+:[0-9]+:[0-9]+:\n" + message +
                          "\nnote: [^\n]*backtrace[^\n]*\n");
  EXPECT_TRUE(std::regex_search(r.err, report)) << r.err;
}

TEST(framework_exit, SetupHookErrorEndsTheProcessWithTheFatalReport) {
  helper_env env;
  // "first" was registered again last, so setups run second, third, first; no exit lines follow
  // because the fatal report ends the process.
  auto r = run_child({KELTO_EXIT_HELPER, "setup-error"});
  expect_fatal_report(r, "main", "Failed to setup app: error encountered during setup hook: the hook failed");
  EXPECT_EQ(r.out, "setup:second\nsetup:third\nsetup:first\nsetup hook 1 main=1\n");
}

TEST(framework_exit, FatalReportsNameTheThreadAndEndWithStatus101) {
  helper_env env;
  expect_fatal_report(run_child({KELTO_EXIT_HELPER, "fatal"}), "main", "something went wrong");
  // The report names the thread by the name given to `run_on_context_thread_erased` in the helper,
  // not "main".
  auto context = run_child({KELTO_EXIT_HELPER, "context-fatal"});
  expect_fatal_report(context, "context-maker", "the context broke");
  EXPECT_NE(context.err.find("the generated context panicked during creation"), std::string::npos) << context.err;
  expect_fatal_report(run_child({KELTO_EXIT_HELPER, "duplicate-state"}), "main",
                      "state for type '[^']+' is already being managed");
}

TEST(framework_exit, QuitAndClosingTheLastWindowEndWithExitEventsThenReleases) {
  helper_env env;
  // "quit" asks to exit from the setup hook, while "last-window" closes its only window through
  // posted work; both must run the plugins' exit hooks in setup order, then the release once, and
  // end with status 0.
  for (const char* mode : {"quit", "last-window"}) {
    SCOPED_TRACE(mode);
    auto r = run_child({KELTO_EXIT_HELPER, mode});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out,
              "setup:second\nsetup:third\nsetup:first\nsetup hook 1 main=1\n"
              "exit:second\nexit:third\nexit:first\nrelease\n");
  }
}

}  // namespace
}  // namespace kelto::test
