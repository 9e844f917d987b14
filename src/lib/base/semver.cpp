/*
 * Parses a version by peeling it from the right: build metadata after the first '+', then a
 * pre-release after the first '-' of what remains, then a core that must hold exactly two dots.
 * Identifier lists are checked by valid_identifiers and each core number by number(), and the
 * first failure comes back as a "semver" error. For "1.2.3-rc.1+b.5" the build is "b.5", the
 * pre-release "rc.1" and the core "1.2.3".
 */
#include "kelto/semver.hpp"

#include <charconv>

namespace kelto {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Empty counts as non-numeric, so an empty core number fails as invalid.
  return !s.empty();
}

// Dot-separated identifiers, none empty. Numeric pre-release identifiers may
// not carry leading zeros; build identifiers may.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!is_ident_char(c)) return false;
    // In a pre-release "01" fails, while "0" and "0a" pass.
    if (numeric_no_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

result<std::uint64_t> number(std::string_view part, std::string_view what) {
  if (!is_numeric(part)) return unexpected("semver", std::string("invalid ") + std::string(what) + " number");
  if (part.size() > 1 && part[0] == '0')
    return unexpected("semver", std::string("leading zero in ") + std::string(what) + " number");
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // A value past 2^64-1, such as 18446744073709551616, makes from_chars report out of range.
  if (ec != std::errc{} || p != part.data() + part.size())
    return unexpected("semver", std::string(what) + " number out of range");
  return v;
}

}  // namespace

result<semver> parse_semver(std::string_view text) {
  semver v;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return unexpected("semver", "invalid build metadata");
    core = core.substr(0, plus);
  }
  // The search runs only after the build part is cut off, so a '-' inside build metadata is never
  // taken as a pre-release.
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return unexpected("semver", "invalid pre-release");
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return unexpected("semver", "expected MAJOR.MINOR.PATCH");
  auto major = number(core.substr(0, d1), "major");
  if (!major) return unexpected(major.error());
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return unexpected(minor.error());
  auto patch = number(core.substr(d2 + 1), "patch");
  if (!patch) return unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace kelto
