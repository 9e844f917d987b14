// URL Pattern: matching component values against a compiled pattern.

#include <string>
#include <vector>

#include "pattern_internal.hpp"

namespace kelto::url::pattern_detail {

namespace {

// Inputs longer than this are not given to std::regex, whose matcher
// recurses once per input code point: such an input does not match (fails
// closed) instead of exhausting the stack. Plain-text and "*" components
// have no such limit.
constexpr std::size_t k_max_regex_input = 16 * 1024;

// The four ECMAScript line terminators. An ECMAScript "." matches none of them, so a "(.*)" group
// can never span one; the fast path below checks for them so that it agrees with the regular
// expression it replaces.
bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

}  // namespace

// There are two paths. Simple components compare UTF-8 bytes directly against head and tail. All
// others run the compiled wregex over code points. groups is cleared or reassigned on every
// successful path, so a caller may reuse one vector across components.
bool compiled_component::match(std::string_view value, std::vector<std::optional<std::string>>* groups) const {
  if (simple) {
    if (!has_wildcard) {
      if (value != head) return false;
      if (groups) groups->clear();
      return true;
    }
    // The length check stops head and tail from overlapping. With head "/a", tail "a" and value
    // "/a", the size 2 is below 3, so it fails instead of letting both share the same "a".
    if (value.size() < head.size() + tail.size()) return false;
    if (value.substr(0, head.size()) != head || value.substr(value.size() - tail.size()) != tail) return false;
    std::string_view middle = value.substr(head.size(), value.size() - head.size() - tail.size());
    // The middle is decoded only to look for line terminators; the captured group is the original
    // bytes.
    for (char32_t c : to_u32(middle))
      if (is_line_terminator(c)) return false;
    if (groups) *groups = {std::string(middle)};
    return true;
  }
  u32 input = to_u32(value);
  // The limit counts code points, not UTF-8 bytes.
  if (input.size() > k_max_regex_input) return false;
  std::wstring wide = to_wide(input);
  std::wsmatch m;
  if (!std::regex_match(wide, m, *re)) return false;
  if (groups) {
    groups->clear();
    // m[0] is the whole match, so capture i belongs to names[i - 1]. Captures past the number of
    // names are not reported.
    for (std::size_t i = 1; i < m.size() && i <= names.size(); ++i) {
      // Both an unmatched group and an empty capture flagged in empty_means_undefined come out as
      // nullopt.
      if (m[i].matched && !(m[i].length() == 0 && empty_means_undefined[i - 1])) {
        std::wstring s = m[i].str();
        groups->push_back(to_utf8(u32(s.begin(), s.end())));
      } else {
        groups->push_back(std::nullopt);
      }
    }
  }
  return true;
}

}  // namespace kelto::url::pattern_detail

namespace kelto::url {

using namespace pattern_detail;

namespace {

// Values must be in the same order as impl::components, since match_values pairs them by index. An
// absent host, query or fragment becomes "". A port becomes its decimal digits, or "" when absent.
std::array<std::string, url_pattern::component_count> values_of(const url& u) {
  return {u.scheme,
          u.username,
          u.password,
          u.host.value_or(""),
          u.port ? std::to_string(*u.port) : std::string(),
          u.pathname(),
          u.query.value_or(""),
          u.fragment.value_or("")};
}

// Stops at the first component that does not match and returns nullopt. With want_groups false, no
// strings are copied and out stays empty, which is all test() needs.
std::optional<url_pattern_result> match_values(const url_pattern::impl& m,
                                               const std::array<std::string, url_pattern::component_count>& values,
                                               bool want_groups) {
  url_pattern_result out;
  std::vector<std::optional<std::string>> groups;
  for (int c = 0; c < url_pattern::component_count; ++c) {
    const auto& comp = m.components[static_cast<std::size_t>(c)];
    if (!comp.match(values[static_cast<std::size_t>(c)], want_groups ? &groups : nullptr)) return std::nullopt;
    if (want_groups) {
      auto& r = out.components[static_cast<std::size_t>(c)];
      r.input = values[static_cast<std::size_t>(c)];
      for (std::size_t i = 0; i < comp.names.size(); ++i)
        r.groups.emplace_back(comp.names[i], i < groups.size() ? groups[i] : std::nullopt);
    }
  }
  return out;
}

}  // namespace

std::optional<url_pattern_result> url_pattern::exec(const url& input) const {
  return match_values(*m_impl, values_of(input), true);
}

result<std::optional<url_pattern_result>> url_pattern::exec(const url_pattern_init& input) const {
  auto processed = process_init(input, init_type::url);
  if (!processed) return std::optional<url_pattern_result>();  // the standard returns null
  std::array<std::string, component_count> values;
  // Fields that process_init leaves unset are matched as "".
  for (int c = 0; c < component_count; ++c) values[static_cast<std::size_t>(c)] = field(*processed, c).value_or("");
  return match_values(*m_impl, values, true);
}

// A base or input that fails to parse yields an empty optional (no match), not an error, as with
// init processing.
result<std::optional<url_pattern_result>> url_pattern::exec(std::string_view input,
                                                            std::optional<std::string_view> base) const {
  std::optional<url> base_url;
  if (base) {
    auto b = parse_url(*base);
    if (!b) return std::optional<url_pattern_result>();
    base_url = std::move(*b);
  }
  auto u = parse_url(input, base_url ? &*base_url : nullptr);
  if (!u) return std::optional<url_pattern_result>();
  return exec(*u);
}

bool url_pattern::test(const url& input) const { return match_values(*m_impl, values_of(input), false).has_value(); }

// False both when the input cannot be processed and when it does not match.
bool url_pattern::test(const url_pattern_init& input) const {
  auto r = exec(input);
  return r && r->has_value();
}

bool url_pattern::test(std::string_view input, std::optional<std::string_view> base) const {
  auto r = exec(input, base);
  return r && r->has_value();
}

}  // namespace kelto::url
