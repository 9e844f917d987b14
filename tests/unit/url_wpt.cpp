// Conformance runner for the WHATWG URL parser on WPT data
// (urltestdata.json, setters_tests.json, IdnaTestV2.json / toascii.json,
// percent-encoding.json).
//
//   url_wpt                      runs the data shipped in tests/data/wpt/url
//   url_wpt --urltestdata F… --setters F… --toascii F… --idna F… --percent-encoding F…
//                                runs only the files named (same formats)
//
// Prints each failing case with its input, each skipped case with its reason,
// and ends with "N passed, M failed, K skipped". Exits 1 on any failure.

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kelto/url/url.hpp"
#include "url_json.hpp"

namespace {

using kelto_test::json;
using kelto_test::quote;
namespace url = kelto::url;

// Outcome counters: g_total accumulates over every file, and run_file subtracts a snapshot taken
// before a file to get that file's counts.
struct tally {
  int passed = 0, failed = 0, skipped = 0;
};
tally g_total;

// Cases that cannot apply to this implementation, by file kind and input
// (UTF-8). Each carries its reason; they are counted and printed.
struct skip_entry {
  // Runner name: "urltestdata", "percent-encoding", "toascii", "idna" or "setters:" followed by
  // the attribute.
  const char* kind;
  // For setter cases this is the href, then " <- ", then the new value, as built in run_setters.
  const char* input;
  const char* reason;
};

const std::vector<skip_entry> k_skips = {
#include "url_wpt_skips.inc"
};

// Linear scan with exact byte comparison of kind and input; the first matching entry wins.
const skip_entry* find_skip(std::string_view kind, std::string_view input) {
  for (const auto& s : k_skips)
    if (kind == s.kind && input == s.input) return &s;
  return nullptr;
}

// Dumps the whole case as JSON, then one indented line per problem; a case counts as one failure
// however many problems it has.
void report_fail(std::string_view kind, const json& c, const std::vector<std::string>& problems) {
  std::printf("FAIL [%.*s] %s\n", static_cast<int>(kind.size()), kind.data(), c.dump().c_str());
  for (const auto& p : problems) std::printf("    %s\n", p.c_str());
  ++g_total.failed;
}

// A case listed in the skip table is printed with its reason and counted as skipped instead of
// being run.
bool skip_case(std::string_view kind, const json& c, std::string_view input) {
  if (const skip_entry* s = find_skip(kind, input)) {
    std::printf("SKIP [%.*s] %s: %s\n", static_cast<int>(kind.size()), kind.data(), quote(input).c_str(), s->reason);
    ++g_total.skipped;
    return true;
  }
  (void)c;
  return false;
}

void check(std::vector<std::string>& problems, std::string_view field, const std::string& got, const json& expected) {
  // Fields the expected object lacks or holds as a non-string are not checked, so an expected
  // object that lists only some attributes compares only those.
  if (!expected.is_string()) return;
  if (got != expected.str)
    problems.push_back(std::string(field) + ": got " + quote(got) + ", expected " + quote(expected.str));
}

// Compares eleven URL API attributes; username and password are read straight from the record, the
// rest through url::api or the url methods.
void check_all_fields(std::vector<std::string>& problems, const url::url& u, const json& expected) {
  check(problems, "href", u.href(), expected["href"]);
  check(problems, "origin", u.origin(), expected["origin"]);
  check(problems, "protocol", url::api::protocol(u), expected["protocol"]);
  check(problems, "username", u.username, expected["username"]);
  check(problems, "password", u.password, expected["password"]);
  check(problems, "host", url::api::host(u), expected["host"]);
  check(problems, "hostname", url::api::hostname(u), expected["hostname"]);
  check(problems, "port", url::api::port(u), expected["port"]);
  check(problems, "pathname", u.pathname(), expected["pathname"]);
  check(problems, "search", url::api::search(u), expected["search"]);
  check(problems, "hash", url::api::hash(u), expected["hash"]);
}

// Counts cases whose JSON held lone UTF-16 surrogates; main reports the total once at the end.
int g_lone_surrogates = 0;

// Every case that is not skipped ends here and is counted as passed exactly when no problem was
// recorded.
void finish(const json& c, std::string_view kind, const std::vector<std::string>& problems) {
  if (c.any_lone_surrogate()) ++g_lone_surrogates;
  if (problems.empty())
    ++g_total.passed;
  else
    report_fail(kind, c, problems);
}

// urltestdata.json: {input, base, failure | href, origin, protocol, …}.
void run_urltestdata(const json& data) {
  for (const auto& c : data.items) {
    if (!c.is_object()) continue;  // section comments
    const std::string& input = c["input"].str;
    if (skip_case("urltestdata", c, input)) continue;
    std::vector<std::string> problems;
    std::optional<url::url> base;
    // Failure is expected only when "failure" is a JSON boolean set to true.
    const bool expect_failure = c["failure"].type == json::boolean && c["failure"].b;
    // Only a string base is parsed; any other base value means the input is parsed with no base.
    if (c["base"].is_string()) {
      auto b = url::parse_url(c["base"].str);
      if (!b) {
        // new URL(input, base) throws when the base does not parse.
        if (!expect_failure) problems.push_back("base does not parse: " + b.error().message);
        // When failure was expected, a base that does not parse leaves problems empty and the case
        // passes.
        finish(c, "urltestdata", problems);
        continue;
      }
      base = std::move(*b);
    }
    auto u = url::parse_url(input, base ? &*base : nullptr);
    if (expect_failure) {
      if (u) problems.push_back("expected failure, got " + quote(u->href()));
    } else if (!u) {
      problems.push_back("unexpected failure: " + u.error().message);
    } else {
      check_all_fields(problems, *u, c);
      // The serialisation must parse back to itself (idempotence).
      auto again = url::parse_url(u->href());
      // Catches serialisations that are valid text but parse to a different href.
      if (!again)
        problems.push_back("href does not parse again: " + again.error().message);
      else if (again->href() != u->href())
        problems.push_back("href re-parses to " + quote(again->href()));
    }
    finish(c, "urltestdata", problems);
  }
}

// setters_tests.json: {attribute: [{href, new_value, expected: {…}}]}.
void run_setters(const json& data) {
  // Maps each attribute key in the file to its setter; set_href's result is thrown away because
  // only the fields after the call are compared.
  const std::map<std::string, std::function<void(url::url&, std::string_view)>> setters = {
      {"href", [](url::url& u, std::string_view v) { (void)url::api::set_href(u, v); }},
      {"protocol", [](url::url& u, std::string_view v) { url::api::set_protocol(u, v); }},
      {"username", [](url::url& u, std::string_view v) { url::api::set_username(u, v); }},
      {"password", [](url::url& u, std::string_view v) { url::api::set_password(u, v); }},
      {"host", [](url::url& u, std::string_view v) { url::api::set_host(u, v); }},
      {"hostname", [](url::url& u, std::string_view v) { url::api::set_hostname(u, v); }},
      {"port", [](url::url& u, std::string_view v) { url::api::set_port(u, v); }},
      {"pathname", [](url::url& u, std::string_view v) { url::api::set_pathname(u, v); }},
      {"search", [](url::url& u, std::string_view v) { url::api::set_search(u, v); }},
      {"hash", [](url::url& u, std::string_view v) { url::api::set_hash(u, v); }},
  };
  // Top-level keys are attribute names; the "comment" key and any non-array value are passed over.
  for (const auto& [attribute, cases] : data.members) {
    if (attribute == "comment" || !cases.is_array()) continue;
    auto setter = setters.find(attribute);
    // The attribute is part of the kind, so skips and failure lines can target one setter.
    const std::string kind = "setters:" + attribute;
    for (const auto& c : cases.items) {
      if (!c.is_object()) continue;
      if (skip_case(kind, c, c["href"].str + " <- " + c["new_value"].str)) continue;
      std::vector<std::string> problems;
      // An attribute with no setter in the map fails every case instead of being passed over
      // silently.
      if (setter == setters.end()) {
        problems.push_back("no setter for " + attribute);
        finish(c, kind, problems);
        continue;
      }
      auto u = url::parse_url(c["href"].str);
      if (!u) {
        problems.push_back("href does not parse: " + u.error().message);
      } else {
        setter->second(*u, c["new_value"].str);
        // The expected object may list only some attributes; check() ignores those it omits.
        check_all_fields(problems, *u, c["expected"]);
      }
      finish(c, kind, problems);
    }
  }
}

// toascii.json and IdnaTestV2.json: {input, output (null = failure)}, tested
// through the host parser as "https://" + input + "/x"; toascii also through
// the host and hostname setters.
void run_host_cases(const json& data, std::string_view kind, bool with_setters) {
  for (const auto& c : data.items) {
    if (!c.is_object()) continue;
    const std::string& input = c["input"].str;
    if (input.empty() && kind == "idna") continue;  // not testable through a URL, as in wpt
    if (skip_case(kind, c, input)) continue;
    std::vector<std::string> problems;
    const json& output = c["output"];
    // The host text is placed between a special scheme and the path /x, so it runs through the
    // full host parser.
    auto u = url::parse_url("https://" + input + "/x");
    // A null output means the host must be rejected.
    if (output.is_null()) {
      if (u) problems.push_back("expected failure, got host " + quote(url::api::host(*u)));
    } else if (!u) {
      problems.push_back("unexpected failure: " + u.error().message);
    } else {
      check(problems, "host", url::api::host(*u), output);
      check(problems, "hostname", url::api::hostname(*u), output);
      // Literals are wrapped as string-typed json so check() compares them; the fixed pathname
      // shows that no host text leaked into the path.
      check(problems, "pathname", u->pathname(), json{json::string, false, 0, "/x"});
      check(problems, "href", u->href(), json{json::string, false, 0, "https://" + output.str + "/x"});
    }
    if (with_setters) {
      // When the input is invalid, the setters must keep the starting host "x", so that becomes
      // the expected value.
      const std::string want = output.is_null() ? "x" : output.str;
      auto a = url::parse_url("https://x/x");
      // Each setter starts from a fresh URL, so one setter's result cannot affect the other's
      // check.
      url::api::set_host(*a, input);
      if (url::api::host(*a) != want)
        problems.push_back("host setter: got " + quote(url::api::host(*a)) + ", expected " + quote(want));
      auto b = url::parse_url("https://x/x");
      url::api::set_hostname(*b, input);
      if (url::api::hostname(*b) != want)
        problems.push_back("hostname setter: got " + quote(url::api::hostname(*b)) + ", expected " + quote(want));
    }
    finish(c, kind, problems);
  }
}

// percent-encoding.json: only the UTF-8 rows apply (URLs are UTF-8 here).
void run_percent_encoding(const json& data) {
  for (const auto& c : data.items) {
    if (!c.is_object()) continue;
    // "output" is keyed by encoding name; rows without a UTF-8 string are passed over without
    // being counted.
    const json& expected = c["output"]["utf-8"];
    if (!expected.is_string()) continue;
    const std::string& input = c["input"].str;
    if (skip_case("percent-encoding", c, input)) continue;
    std::vector<std::string> problems;
    // The same text goes into both query and fragment, so one parse checks both encode sets
    // against the single expected value.
    auto u = url::parse_url("https://doesnotmatter.invalid/?" + input + "#" + input);
    if (!u) {
      problems.push_back("unexpected failure: " + u.error().message);
    } else {
      // search and hash include their leading '?' and '#', hence the prefixes on the expected
      // value.
      if (url::api::search(*u) != "?" + expected.str)
        problems.push_back("search: got " + quote(url::api::search(*u)) + ", expected " + quote("?" + expected.str));
      if (url::api::hash(*u) != "#" + expected.str)
        problems.push_back("hash: got " + quote(url::api::hash(*u)) + ", expected " + quote("#" + expected.str));
    }
    finish(c, "percent-encoding", problems);
  }
}

// An unreadable or invalid JSON file counts as one failure and makes the run exit with 1.
bool run_file(const std::string& kind, const std::string& path) {
  auto data = kelto_test::read_json_file(path);
  if (!data) {
    std::printf("ERROR: cannot read JSON from %s\n", path.c_str());
    ++g_total.failed;
    return false;
  }
  // Snapshot of the totals so the summary line below shows only this file's counts.
  tally before = g_total;
  if (kind == "urltestdata")
    run_urltestdata(*data);
  else if (kind == "setters")
    run_setters(*data);
  else if (kind == "toascii")
    run_host_cases(*data, "toascii", true);
  else if (kind == "idna")
    run_host_cases(*data, "idna", false);
  else if (kind == "percent-encoding")
    run_percent_encoding(*data);
  std::printf("== %s (%s): %d passed, %d failed, %d skipped\n", path.c_str(), kind.c_str(),
              g_total.passed - before.passed, g_total.failed - before.failed, g_total.skipped - before.skipped);
  return true;
}

}  // namespace

// Each format option sets the kind for the bare file names that follow it; files run in the order
// given. Usage errors exit with 2 and --help with 0.
int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> files;
  std::string kind;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: url_wpt [--urltestdata FILE...] [--setters FILE...] [--toascii FILE...] [--idna FILE...]\n"
          "               [--percent-encoding FILE...] [--shipped]\n"
          "With no files, runs the WPT data shipped in %s.\n",
          KELTO_WPT_URL_DIR);
      return 0;
    }
    if (a == "--shipped") {
      // Clearing the kind makes a bare file name right after --shipped an error until a format
      // option is given again.
      kind.clear();
      files.emplace_back("shipped", "");
      continue;
    }
    // rfind at position 0 is a prefix test, so any "--" argument is treated as an option.
    if (a.rfind("--", 0) == 0) {
      kind = a.substr(2);
      if (kind != "urltestdata" && kind != "setters" && kind != "toascii" && kind != "idna" &&
          kind != "percent-encoding") {
        std::fprintf(stderr, "url_wpt: unknown option %s\n", a.c_str());
        return 2;
      }
      continue;
    }
    if (kind.empty()) {
      std::fprintf(stderr, "url_wpt: %s: name the file's format first (e.g. --urltestdata)\n", a.c_str());
      return 2;
    }
    files.emplace_back(kind, a);
  }
  // With no files named, the shipped data runs.
  if (files.empty()) files.emplace_back("shipped", "");
  for (const auto& [k, path] : files) {
    // The shipped set runs four files; the toascii format is run only when named on the command
    // line.
    if (k == "shipped") {
      const std::string dir = KELTO_WPT_URL_DIR;
      run_file("urltestdata", dir + "/urltestdata.json");
      run_file("setters", dir + "/setters_tests.json");
      run_file("idna", dir + "/IdnaTestV2.json");
      run_file("percent-encoding", dir + "/percent-encoding.json");
    } else {
      run_file(k, path);
    }
  }
  if (g_lone_surrogates > 0)
    std::printf("note: %d cases hold lone UTF-16 surrogates; they ran with U+FFFD in their place, as the URL API's "
                "USVString conversion does\n",
                g_lone_surrogates);
  std::printf("%d passed, %d failed, %d skipped\n", g_total.passed, g_total.failed, g_total.skipped);
  // Exits with 1 on any failure, including a file that could not be read.
  return g_total.failed == 0 ? 0 : 1;
}
