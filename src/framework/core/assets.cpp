// The app's embedded assets as its asset scheme serves them.

#include <string>

#include "framework/context.hpp"

namespace fw {

std::optional<std::string> resolve_asset(const assets_handle& assets, std::string_view path) {
  std::string key(path);
  if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto hit = assets.get(candidate)) return hit;
  }
  return std::nullopt;
}

}  // namespace fw
