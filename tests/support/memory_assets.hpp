/*
 * An in-memory asset handle for tests: get() looks up the exact path in a map that is fixed at
 * construction.
 */
#pragma once
// The app's asset scheme served from memory: path -> content, no listing and
// no CSP hashes.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/context.hpp"

namespace kelto::test {

class memory_assets : public fw::assets_handle {
 public:
  explicit memory_assets(std::map<std::string, std::string> files = {}) : m_files(std::move(files)) {}
  void prepare() override {}
  // Returns a copy of the content, or nullopt for any path not in the map; the path is not
  // normalised.
  std::optional<std::string> get(std::string_view path) const override {
    const auto it = m_files.find(std::string(path));
    if (it == m_files.end()) return std::nullopt;
    return it->second;
  }
  // The listing and the CSP hashes are always empty, whatever the map holds.
  std::vector<std::pair<std::string, std::span<const std::uint8_t>>> list() const override { return {}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> m_files;
};

}  // namespace kelto::test
