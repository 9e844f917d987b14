// Conformance runner for the URL Pattern matcher on WPT's
// urlpatterntestdata.json, following wpt's urlpatterntestharness.js.
//
//   urlpattern_wpt               runs the data shipped in tests/data/wpt/urlpattern
//   urlpattern_wpt FILE…         runs the files named (same format)
//
// Prints each failing case with its pattern and inputs, each skipped case with
// its reason, and ends with "N passed, M failed, K skipped". Exits 1 on any
// failure.

#include <cstdio>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kelto/url/pattern.hpp"
#include "url_json.hpp"

namespace {

using kelto_test::json;
using kelto_test::quote;
namespace url = kelto::url;
using url::url_pattern;

// Counts kept across every file. run_file snapshots them to print per-file numbers, and main
// prints the totals and takes its exit status from failed.
struct tally {
  int passed = 0, failed = 0, skipped = 0;
};
tally g_total;

// A known case to pass over. A case matches only when its whole json::dump() text equals
// case_json, so any change in how a case dumps stops it matching.
struct skip_entry {
  const char* case_json;  // the case, as json::dump() prints it
  const char* reason;
};

// Searched in order by run_case for every case before anything else is checked.
const std::vector<skip_entry> k_skips = {
#include "urlpattern_wpt_skips.inc"
};

// Component names in the order of url_pattern::component. run_case indexes this array and casts
// the same index to that enum, and the names double as the JSON keys of the test data.
const char* const k_components[] = {"protocol", "username", "password", "hostname",
                                    "port",     "pathname", "search",   "hash"};

// Builds a pattern init from a JSON object, copying only members that are strings; a member that
// is missing or not a string stays unset. Anything other than an object gives nullopt.
std::optional<url::url_pattern_init> to_init(const json& o) {
  if (!o.is_object()) return std::nullopt;
  url::url_pattern_init init;
  auto get = [&](const char* key, std::optional<std::string>& out) {
    if (const json* v = o.find(key); v && v->is_string()) out = v->str;
  };
  get("protocol", init.protocol);
  get("username", init.username);
  get("password", init.password);
  get("hostname", init.hostname);
  get("port", init.port);
  get("pathname", init.pathname);
  get("search", init.search);
  get("hash", init.hash);
  get("baseURL", init.base_url);
  return init;
}

// new URLPattern(...args): returns the pattern, or nullopt for a TypeError.
std::optional<url_pattern> construct(const json& args, std::string& why) {
  url::url_pattern_options options;
  std::vector<const json*> a;
  for (const auto& item : args.items) a.push_back(&item);
  // A trailing object holding ignoreCase is peeled off as the options only when more than one
  // argument is given. A lone object, even one holding only ignoreCase, stays the init dictionary.
  // ignore_case is set only by a JSON true.
  if (!a.empty() && a.back()->is_object() && a.back()->has("ignoreCase") && (a.size() > 1 || a[0]->members.size() == 1)) {
    const json& o = *a.back();
    if (a.size() > 1) {
      options.ignore_case = o["ignoreCase"].type == json::boolean && o["ignoreCase"].b;
      a.pop_back();
    }
  }
  // With no arguments the pattern is built from an empty init, so every component takes its
  // default.
  if (a.empty()) {
    auto p = url_pattern::create(url::url_pattern_init{}, options);
    if (!p) why = p.error().message;
    return p ? std::optional<url_pattern>(std::move(*p)) : std::nullopt;
  }
  // A string pattern takes an optional second string as its base URL; a second argument that is
  // not a string is ignored.
  if (a[0]->is_string()) {
    std::optional<std::string_view> base;
    if (a.size() > 1 && a[1]->is_string()) base = a[1]->str;
    auto p = url_pattern::create(a[0]->str, base, options);
    if (!p) why = p.error().message;
    return p ? std::optional<url_pattern>(std::move(*p)) : std::nullopt;
  }
  // An init dictionary followed by a base URL string is refused here, as the constructor's
  // TypeError, before the library is called.
  if (a.size() > 1 && a[1]->is_string()) {
    why = "a base URL given with an init dictionary";
    return std::nullopt;
  }
  auto p = url_pattern::create(*to_init(*a[0]), options);
  if (!p) why = p.error().message;
  return p ? std::optional<url_pattern>(std::move(*p)) : std::nullopt;
}

// pattern.exec(...inputs): nullopt result for no match; `error` for a TypeError.
std::optional<url::url_pattern_result> exec(const url_pattern& p, const json& inputs, bool& error) {
  error = false;
  // With no inputs an empty init is matched, and a failed exec here is reported as no match rather
  // than as an error.
  if (inputs.items.empty()) {
    auto r = p.exec(url::url_pattern_init{});
    return r ? *r : std::nullopt;
  }
  const json& first = inputs.items[0];
  if (first.is_string()) {
    std::optional<std::string_view> base;
    if (inputs.items.size() > 1 && inputs.items[1].is_string()) base = inputs.items[1].str;
    auto r = p.exec(first.str, base);
    if (!r) {
      error = true;
      return std::nullopt;
    }
    return *r;
  }
  // A string base URL is only allowed after a string input; any second input after an init counts
  // as an error.
  if (inputs.items.size() > 1) {  // an init with a base URL string throws
    error = true;
    return std::nullopt;
  }
  auto r = p.exec(*to_init(first));
  if (!r) {
    error = true;
    return std::nullopt;
  }
  return *r;
}

// Expected pattern string for one component, tried in order: an explicit value in expected_obj,
// then "" for names in exactly_empty_components, then the init's own non-empty value, then the
// base URL's value when no earlier component is set, else "*".
std::string expected_pattern_string(const json& c, const char* component) {
  const json& obj = c["expected_obj"];
  if (obj.is_object() && obj[component].is_string()) return obj[component].str;
  for (const auto& x : c["exactly_empty_components"].items)
    if (x.str == component) return "";
  const json& args = c["pattern"];
  const json* first = args.items.empty() ? nullptr : &args.items[0];
  std::optional<url::url> base;
  if (first && first->is_object() && (*first)["baseURL"].is_string()) {
    if (auto b = url::parse_url((*first)["baseURL"].str)) base = *b;
  } else if (args.items.size() > 1 && args.items[1].is_string()) {
    if (auto b = url::parse_url(args.items[1].str)) base = *b;
  }
  // For each component, the components that come before it. If the init sets any of them as a
  // string, the base URL no longer supplies this one. Example: an init with pathname and baseURL
  // gets its hostname from the base, since protocol is unset, but its search is "*", since
  // pathname is set.
  static const std::map<std::string, std::vector<std::string>> earlier = {
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}},
  };
  // An empty string in the init does not count as a value and falls through to the base URL or
  // "*".
  if (first && first->is_object() && (*first)[component].is_string() && !(*first)[component].str.empty())
    return (*first)[component].str;
  bool depends = false;
  if (first && first->is_object())
    for (const auto& e : earlier.at(component)) depends = depends || (*first)[e].is_string();
  // As wpt's harness: username and password never come from the base URL.
  if (base && !depends && std::string_view(component) != "username" && std::string_view(component) != "password") {
    std::string comp = component;
    if (comp == "protocol") return base->scheme;
    if (comp == "username") return base->username;
    if (comp == "password") return base->password;
    if (comp == "hostname") return base->host.value_or("");
    // The port is printed in decimal; a base URL without a port gives "".
    if (comp == "port") return base->port ? std::to_string(*base->port) : "";
    if (comp == "pathname") return base->pathname();
    if (comp == "search") return base->query.value_or("");
    if (comp == "hash") return base->fragment.value_or("");
  }
  return "*";
}

// Formats an optional group value for failure messages: quoted, or undefined when absent.
std::string show(const std::optional<std::string>& v) { return v ? quote(*v) : "undefined"; }

// Cases holding lone surrogates. They are counted before the skip check, so skipped cases count
// too; main reports the total once at the end.
int g_lone_surrogates = 0;

void run_case(const json& c) {
  if (c.any_lone_surrogate()) ++g_lone_surrogates;
  const std::string dump = c.dump();
  for (const auto& s : k_skips)
    if (dump == s.case_json) {
      std::printf("SKIP %s\n    %s\n", dump.c_str(), s.reason);
      ++g_total.skipped;
      return;
    }
  std::vector<std::string> problems;
  std::string why;
  auto pattern = construct(c["pattern"], why);
  // A case that expects construction to fail gets no component or match checks.
  const bool expect_ctor_error = c["expected_obj"].is_string() && c["expected_obj"].str == "error";
  if (expect_ctor_error) {
    if (pattern) problems.push_back("constructor: expected a TypeError, got a pattern");
  } else if (!pattern) {
    problems.push_back("constructor: unexpected TypeError: " + why);
  } else {
    // Every component's pattern string is compared, including those the case does not mention,
    // whose expected value comes from expected_pattern_string.
    for (int k = 0; k < url_pattern::component_count; ++k) {
      std::string want = expected_pattern_string(c, k_components[k]);
      const std::string& got = pattern->pattern_string(static_cast<url_pattern::component>(k));
      if (got != want)
        problems.push_back(std::string(k_components[k]) + " pattern: got " + quote(got) + ", expected " + quote(want));
    }
    const json& expected = c["expected_match"];
    // The match is checked only when the case has an expected_match member.
    if (c.has("expected_match")) {
      bool error = false;
      auto r = exec(*pattern, c["inputs"], error);
      if (expected.is_string() && expected.str == "error") {
        if (!error) problems.push_back("exec: expected a TypeError");
      } else if (error) {
        problems.push_back("exec: unexpected TypeError");
      } else if (expected.is_null()) {
        if (r) problems.push_back("exec: expected no match, got a match");
      } else if (!r) {
        problems.push_back("exec: expected a match, got none");
      } else {
        const json& empty_list = c["exactly_empty_components"];
        for (int k = 0; k < url_pattern::component_count; ++k) {
          const char* name = k_components[k];
          const auto& got = r->components[static_cast<std::size_t>(k)];
          std::string want_input;
          std::vector<std::pair<std::string, std::optional<std::string>>> want_groups;
          // A component listed in expected_match gives its input and groups; a group value that is
          // not a string is expected to be undefined.
          if (const json* e = expected.find(name); e && e->is_object()) {
            want_input = (*e)["input"].str;
            for (const auto& [g, v] : (*e)["groups"].members)
              want_groups.emplace_back(g, v.is_string() ? std::optional<std::string>(v.str) : std::nullopt);
          } else {
            // A component absent from expected_match is expected to have an empty input. Unless it
            // is listed in exactly_empty_components, it also needs a single group "0" holding "".
            bool exactly_empty = false;
            for (const auto& x : empty_list.items) exactly_empty = exactly_empty || x.str == name;
            if (!exactly_empty) want_groups.emplace_back("0", std::string());
          }
          if (got.input != want_input)
            problems.push_back(std::string(name) + " input: got " + quote(got.input) + ", expected " +
                               quote(want_input));
          // Copies are sorted so that group order does not matter; the message still prints the
          // groups in their original order.
          auto sorted_got = got.groups;
          auto sorted_want = want_groups;
          std::sort(sorted_got.begin(), sorted_got.end());
          std::sort(sorted_want.begin(), sorted_want.end());
          if (sorted_got != sorted_want) {
            std::string g = "{", w = "{";
            for (const auto& [k2, v] : got.groups) g += quote(k2) + ":" + show(v) + " ";
            for (const auto& [k2, v] : want_groups) w += quote(k2) + ":" + show(v) + " ";
            problems.push_back(std::string(name) + " groups: got " + g + "}, expected " + w + "}");
          }
        }
      }
    }
  }
  if (problems.empty()) {
    ++g_total.passed;
  } else {
    ++g_total.failed;
    std::printf("FAIL %s\n", dump.c_str());
    for (const auto& p : problems) std::printf("    %s\n", p.c_str());
  }
}

// A file that cannot be read, or whose top level is not an array, counts as one failure. Entries
// that are not objects are passed over uncounted.
void run_file(const std::string& path) {
  auto data = kelto_test::read_json_file(path);
  if (!data || !data->is_array()) {
    std::printf("ERROR: cannot read JSON from %s\n", path.c_str());
    ++g_total.failed;
    return;
  }
  tally before = g_total;
  for (const auto& c : data->items)
    if (c.is_object()) run_case(c);
  std::printf("== %s: %d passed, %d failed, %d skipped\n", path.c_str(), g_total.passed - before.passed,
              g_total.failed - before.failed, g_total.skipped - before.skipped);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("usage: urlpattern_wpt [FILE...]\nWith no files, runs %s/urlpatterntestdata.json.\n",
                  KELTO_WPT_URLPATTERN_DIR);
      return 0;
    }
    // This flag is accepted and ignored; any other argument, even one starting with a dash, is
    // taken as a file name.
    if (a == "--urlpatterntestdata") continue;
    files.push_back(a);
  }
  if (files.empty()) files.push_back(std::string(KELTO_WPT_URLPATTERN_DIR) + "/urlpatterntestdata.json");
  for (const auto& f : files) run_file(f);
  if (g_lone_surrogates > 0)
    std::printf("note: %d cases hold lone UTF-16 surrogates; they ran with U+FFFD in their place, as the "
                "USVString conversion of the URLPattern API does\n",
                g_lone_surrogates);
  std::printf("%d passed, %d failed, %d skipped\n", g_total.passed, g_total.failed, g_total.skipped);
  // Exit status is 1 when any case failed or any file could not be read.
  return g_total.failed == 0 ? 0 : 1;
}
