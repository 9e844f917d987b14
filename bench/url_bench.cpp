// Parsing every input of WPT's urltestdata.json (with its base), reported as
// time per URL; plus origin-pattern matching of a page address.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/unit/url_json.hpp"
#include "kelto/url/pattern.hpp"
#include "kelto/url/url.hpp"

namespace {

struct input {
  std::string text;
  std::optional<kelto::url::url> base;
};

const std::vector<input>& inputs() {
  static const std::vector<input> all = [] {
    std::vector<input> out;
    auto data = kelto_test::read_json_file(KELTO_WPT_URL_DIR "/urltestdata.json");
    if (!data) return out;
    for (const auto& c : data->items) {
      if (!c.is_object()) continue;
      input in{c["input"].str, std::nullopt};
      if (c["base"].is_string()) {
        auto b = kelto::url::parse_url(c["base"].str);
        if (!b) continue;
        in.base = std::move(*b);
      }
      out.push_back(std::move(in));
    }
    return out;
  }();
  return all;
}

void parse_urltestdata(benchmark::State& state) {
  const auto& all = inputs();
  if (all.empty()) {
    state.SkipWithError("urltestdata.json not found");
    return;
  }
  std::size_t ok = 0;
  for (auto _ : state) {
    for (const auto& in : all) {
      auto u = kelto::url::parse_url(in.text, in.base ? &*in.base : nullptr);
      ok += u.has_value();
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * all.size()));
  // Time per URL: an inverted rate is seconds per item, printed in ns.
  state.counters["per_url"] = benchmark::Counter(static_cast<double>(state.iterations() * all.size()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(ok);
}
BENCHMARK(parse_urltestdata)->Unit(benchmark::kMicrosecond);

void origin_pattern_test(benchmark::State& state) {
  auto init = kelto::url::parse_constructor_string("https://build.kelto.ai/*");
  init->search = "*";
  init->hash = "*";
  auto pattern = kelto::url::url_pattern::create(*init);
  auto page = kelto::url::parse_url("https://build.kelto.ai/projects/42/edit?tab=files#L10");
  for (auto _ : state) benchmark::DoNotOptimize(pattern->test(*page));
}
BENCHMARK(origin_pattern_test);

}  // namespace

BENCHMARK_MAIN();
