#pragma once
// The compiled-in configuration as constant tables. The definitions are
// generated at build time (generate_context.py) from the JSON files of this
// folder, the frontend directory and icons/32x32.png; app_context.cpp turns
// them into the framework's AppContext. Everything here lives in read-only
// data, so nothing is read from disk at run time.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelto/app_context.hpp"

namespace kelto::config::data {

struct permission_row {
  std::string_view identifier;
  std::span<const std::string_view> allowed_commands;
  std::span<const std::string_view> denied_commands;
  // Scope entries; null when the permission has none (absent, not empty).
  std::vector<nlohmann::json> (*scope_allow)();
  std::vector<nlohmann::json> (*scope_deny)();
};

struct set_row {
  std::string_view identifier;
  std::string_view description;
  std::span<const std::string_view> members;  // the set's own order
};

struct manifest_row {
  std::string_view key;
  const set_row* default_set;  // null when the manifest has none
  std::span<const permission_row> permissions;  // byte order of identifier
  std::span<const set_row> sets;                 // byte order of identifier
};

// One resolved allowance: the local context (origin empty) or one remote
// origin pattern, with the label patterns it applies to.
struct grant_row {
  bool local;
  std::string_view origin_pattern;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

struct command_row {
  std::string_view command;  // full name: "notify", "plugin:event|listen"
  std::span<const grant_row> grants;
};

// Identity and packaging.
extern const std::string_view product_name;
extern const std::string_view version;
extern const std::string_view identifier;
extern const std::string_view frontend_dist;
extern const std::span<const std::string_view> bundle_icons;
extern const std::string_view package_name;
extern const std::string_view package_authors;
extern const std::string_view package_description;
// Packaging-only values by top-level key.
std::map<std::string, nlohmann::json> packaging();

// The ManifestTable in key order; the resolved allowed and denied command
// tables in command-name order.
extern const std::span<const manifest_row> manifests;
extern const std::span<const command_row> allowed_commands;
extern const std::span<const command_row> denied_commands;

// The default window icon: RGBA, rows from the top.
extern const std::uint32_t window_icon_width;
extern const std::uint32_t window_icon_height;
extern const std::span<const std::uint8_t> window_icon_rgba;

// The frontend directory, each file compressed with Brotli, by path.
extern const std::span<const asset_entry> assets;

}  // namespace kelto::config::data

namespace kelto::config::detail {

// Compiles the label and origin patterns of a command table. A pattern that
// does not compile is a fatal report: a grant must never be dropped quietly.
fw::CommandGrantTable compile_grants(std::span<const data::command_row> rows);

}  // namespace kelto::config::detail
