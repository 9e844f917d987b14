#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelto/result.hpp"

namespace kelto {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release after '-'
// and optional build metadata after '+'.
struct semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty when absent
  std::string build;  // empty when absent

  friend bool operator==(const semver&, const semver&) = default;
};

[[nodiscard]] result<semver> parse_semver(std::string_view text);

}  // namespace kelto
