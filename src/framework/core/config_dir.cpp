/*
 * Finds the per-application configuration folder from the environment, taking a variable only if
 * it holds an absolute path.
 */
#include "config_dir.hpp"

#include <cstdlib>

namespace fw {

std::optional<std::string> config_dir_for(std::string_view identifier) {
  // Unset, empty or relative values count as absent.
  const auto absolute = [](const char* v) { return v != nullptr && v[0] == '/'; };
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); absolute(xdg)) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); absolute(home)) {
    base = std::string(home) + "/.config";
  } else {
    return std::nullopt;
  }
  return base + "/" + std::string(identifier);
}

}  // namespace fw
