// Start-up and memory of bin/kelto against bench/bare_webview (a bare GTK 3 +
// WebKitGTK 4.1 window) showing the same builder-like page from loopback.
//
// Start-up: from just before exec to the moment the page's load event has
// reported to the fixture server (the page posts to /loaded from its load
// handler), so nothing in the app is changed to measure it. Memory: the
// summed resident memory (RSS; PSS beside it) of the program's process tree
// (UI, web and network processes) a settling time after that report.
//
// The app finds its builder origin compiled in, so this program must be
// built with KELTO_URL=http://127.0.0.1:<port>; `make bench` does that in
// build-bench and runs it in a private network namespace, where the port is
// always free. Each round starts each program once, in alternating order,
// with a fresh HOME; the table shows every round and the medians.
//
//   startup_bench [--rounds N] [--settle-ms M]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelto/build_settings.hpp"
#include "support/builder_page.hpp"
#include "files.hpp"
#include "fixture_server.hpp"
#include "instance_socket.hpp"
#include "support/processes.hpp"
#include "support/stats.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelto::bench;
using kelto::test::fixture_server;

namespace {

constexpr double startup_target = 1.10;
constexpr double memory_target = 1.10;
constexpr auto load_limit = 60s;

struct sample {
  double startup_ms = 0;
  double rss_mib = 0, pss_mib = 0;
  double ui_mib = 0, web_mib = 0, network_mib = 0, other_mib = 0;  // RSS by process kind
  double processes = 0;
};

struct program {
  std::string name;
  std::vector<std::string> argv;
};

std::optional<std::uint16_t> port_of_builder_origin() {
  const std::string_view origin = kelto::settings::builder_origin;
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!origin.starts_with(prefix)) return std::nullopt;
  const int port = std::atoi(std::string(origin.substr(prefix.size())).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<sample> run_once(const program& p, fixture_server& site, std::chrono::milliseconds settle) {
  kelto::test::private_dirs home(kelto::test::private_dirs::scope::for_children);
  const std::string log = home.root() + "/output.log";
  site.clear_reports();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = launch(p.argv, home, log);
  if (pid < 0) return std::nullopt;

  std::optional<sample> out;
  kelto::test::report r;
  bool loaded = false;
  const auto deadline = start + load_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (site.wait_report(r, 100ms)) {
      loaded = true;
      break;
    }
    if (has_ended(pid)) break;
  }
  if (loaded) {
    sample s;
    s.startup_ms = std::chrono::duration<double, std::milli>(r.at - start).count();
    std::this_thread::sleep_for(settle);
    for (const auto& m : process_tree_memory(pid)) {
      const double rss = static_cast<double>(m.rss_kib) / 1024.0;
      s.rss_mib += rss;
      s.pss_mib += static_cast<double>(m.pss_kib) / 1024.0;
      ++s.processes;
      if (m.pid == pid) s.ui_mib += rss;
      else if (m.name.starts_with("WebKitWebProces")) s.web_mib += rss;
      else if (m.name.starts_with("WebKitNetworkPr")) s.network_mib += rss;
      else s.other_mib += rss;
    }
    out = s;
  }
  stop_and_reap(pid);
  if (!out) {
    std::fprintf(stderr, "%s: no load report within %lld s; its output:\n%s\n", p.name.c_str(),
                 static_cast<long long>(load_limit.count()), kelto::test::read_file(log).c_str());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int settle_ms = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--settle-ms" && i + 1 < argc) settle_ms = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: startup_bench [--rounds N] [--settle-ms M]\n");
      return 2;
    }
  }
  const auto port = port_of_builder_origin();
  if (!port) {
    std::fprintf(stderr,
                 "startup_bench: this build's builder origin is %.*s; build the benchmarks with "
                 "KELTO_URL=http://127.0.0.1:<port> (make bench does)\n",
                 static_cast<int>(kelto::settings::builder_origin.size()), kelto::settings::builder_origin.data());
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench: no DISPLAY; run it through scripts/run-bench\n");
    return 2;
  }
  become_subreaper();

  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  std::optional<fixture_server> site;
  try {
    site.emplace(*port, kelto::test::serving::concurrent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_bench: %s (make bench runs it in a network namespace of its own)\n", e.what());
    return 2;
  }
  site->add("/", "text/html; charset=utf-8", std::string(builder_html));
  site->add("/assets/app.css", "text/css", std::string(builder_css));
  site->add("/assets/app.js", "text/javascript", std::string(builder_js));
  site->add_report("/loaded");
  const std::string page = site->origin() + "/";

  const program kelto{"kelto", {(bin / "kelto").string()}};
  const program bare{"bare", {(bin / "bare_webview").string(), page}};

  std::printf("start-up and memory: bin/kelto vs bare_webview, page %s, %d rounds (+1 warm-up), settle %d ms\n",
              page.c_str(), rounds, settle_ms);
  std::fflush(stdout);
  // Warm-up: the first start of each reads its libraries from disk.
  for (const auto* p : {&kelto, &bare}) {
    if (!run_once(*p, *site, std::chrono::milliseconds(settle_ms))) return 1;
  }

  std::vector<sample> k, b;
  for (int i = 0; i < rounds; ++i) {
    const bool kelto_first = i % 2 == 0;
    for (int j = 0; j < 2; ++j) {
      const bool is_kelto = (j == 0) == kelto_first;
      auto s = run_once(is_kelto ? kelto : bare, *site, std::chrono::milliseconds(settle_ms));
      if (!s) return 1;
      (is_kelto ? k : b).push_back(*s);
    }
  }

  // The app leaves its single-instance socket behind when it is stopped by a
  // signal; the next start clears it, and so does this.
  ::unlink(kelto::test::instance_socket_path(std::string(kelto::settings::app_id)).c_str());

  const auto col = [](const std::vector<sample>& v, double sample::*field) {
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.*field);
    return out;
  };

  std::printf("\nstart-up: exec -> builder page load reported (ms)\n");
  table t({"round", "kelto", "bare", "ratio"});
  for (int i = 0; i < rounds; ++i) {
    t.row({std::to_string(i + 1), fixed(k[i].startup_ms), fixed(b[i].startup_ms),
           fixed(k[i].startup_ms / b[i].startup_ms, 3)});
  }
  const double k_start = median(col(k, &sample::startup_ms)), b_start = median(col(b, &sample::startup_ms));
  t.row({"median", fixed(k_start), fixed(b_start), fixed(k_start / b_start, 3)});
  t.print();

  std::printf("\nmemory: summed RSS of the process tree after load (MiB; PSS in brackets)\n");
  table m({"round", "kelto", "bare", "ratio", "kelto PSS", "bare PSS"});
  for (int i = 0; i < rounds; ++i) {
    m.row({std::to_string(i + 1), fixed(k[i].rss_mib), fixed(b[i].rss_mib), fixed(k[i].rss_mib / b[i].rss_mib, 3),
           "(" + fixed(k[i].pss_mib) + ")", "(" + fixed(b[i].pss_mib) + ")"});
  }
  const double k_rss = median(col(k, &sample::rss_mib)), b_rss = median(col(b, &sample::rss_mib));
  const double k_pss = median(col(k, &sample::pss_mib)), b_pss = median(col(b, &sample::pss_mib));
  m.row({"median", fixed(k_rss), fixed(b_rss), fixed(k_rss / b_rss, 3), "(" + fixed(k_pss) + ")",
         "(" + fixed(b_pss) + ")"});
  m.print();

  std::printf("\nmemory by process (median RSS, MiB)\n");
  table by({"process", "kelto", "bare"});
  by.row({"UI", fixed(median(col(k, &sample::ui_mib))), fixed(median(col(b, &sample::ui_mib)))});
  by.row({"web", fixed(median(col(k, &sample::web_mib))), fixed(median(col(b, &sample::web_mib)))});
  by.row({"network", fixed(median(col(k, &sample::network_mib))), fixed(median(col(b, &sample::network_mib)))});
  by.row({"other", fixed(median(col(k, &sample::other_mib))), fixed(median(col(b, &sample::other_mib)))});
  by.row({"processes", fixed(median(col(k, &sample::processes)), 0), fixed(median(col(b, &sample::processes)), 0)});
  by.print();

  std::printf("\n");
  print_ratio("start-up ratio kelto/bare (medians)", k_start, b_start, startup_target);
  print_ratio("memory ratio kelto/bare (median RSS)", k_rss, b_rss, memory_target);
  std::printf("memory ratio kelto/bare (median PSS, for reference): %.3f\n", k_pss / b_pss);
  return 0;
}
