#pragma once
// The compiled-in application context that start-up hands to build_app():
// identity, package description, default window icon, the permission
// authority consulted for every page command, and the embedded assets.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelto/result.hpp"
#include "kelto/semver.hpp"
#include "kelto/url/pattern.hpp"

namespace fw {

using kelto::error;
using kelto::result;

// ---- permissions -------------------------------------------------------

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // stored order, not sorted
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;         // byte order of identifier
  std::map<std::string, PermissionSet> permission_sets;  // empty in this program
};

// Byte-ordered map from manifest key to manifest.
using ManifestTable = std::map<std::string, PermissionManifest>;

// A compiled shell-style glob over a whole window or web-view label.
struct label_pattern {
  std::string source;
  bool matches(std::string_view label) const;
  [[nodiscard]] static result<label_pattern> compile(std::string source);
};

struct local_context {};
struct remote_context {
  kelto::url::url_pattern pattern;
  std::string source;
};

struct CommandGrant {
  std::variant<local_context, remote_context> context;
  std::vector<label_pattern> windows;
  std::vector<label_pattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

// Full command name ("notify", "plugin:event|listen") to its grants.
using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>>;

struct RuntimeAuthority {
  ManifestTable manifests;
  CommandGrantTable allowed;
  CommandGrantTable denied;
  std::map<std::uint64_t, nlohmann::json> command_scopes;  // by scope id
  std::map<std::string, nlohmann::json> global_scopes;     // by manifest key
  bool has_app_manifest = false;
};

// Compiles an origin pattern from its constructor string with the three
// adjustments of the permission tables: absent or empty search -> "*",
// absent or empty hash -> "*", absent/empty pathname or "/" -> "*".
[[nodiscard]] result<remote_context> compile_origin_pattern(std::string source);

// What the page that sends a command is: one of the app's own pages (served by
// the asset scheme) or a remote page at `address`.
struct page_origin {
  bool local = false;
  std::optional<kelto::url::url> address;  // remote pages only
};

// The check of one page command. Returns nothing when the command may pass,
// else the refusal text "Command <name> not allowed by ACL".
std::optional<std::string> check_command(const RuntimeAuthority& authority, std::string_view command,
                                         std::string_view window_label, std::string_view webview_label,
                                         const page_origin& origin);

// ---- assets -------------------------------------------------------------

struct EmbeddedAssetTable {
  // path ("/index.html") -> compressed (Brotli) bytes
  std::map<std::string, std::span<const std::uint8_t>> assets;
  std::vector<std::string> global_csp_hashes;                        // empty here
  std::map<std::string, std::vector<std::string>> page_csp_hashes;  // empty here
};

// The boxed assets handle and its four operations, in the order the
// framework calls them.
class assets_handle {
 public:
  virtual ~assets_handle() = default;
  virtual void prepare() = 0;
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  virtual std::vector<std::pair<std::string, std::span<const std::uint8_t>>> list() const = 0;
  virtual std::vector<std::string> csp_hashes(std::string_view page_path) const = 0;
};

// Serves one request path of the app's asset scheme: path, path + ".html",
// path + "/index.html", then "/index.html"; the first hit wins.
std::optional<std::string> resolve_asset(const assets_handle& assets, std::string_view path);

// ---- identity -----------------------------------------------------------

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  // Packaging-only values (nothing reads them at run time).
  std::map<std::string, nlohmann::json> packaging;
};

struct PackageDescription {
  std::string name;
  kelto::semver version;
  std::string authors;
  std::string description;
  std::string_view package_name;
};

struct window_icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows from the top
};

// A server certificate (PEM) that the web views accept for `hosts` (host
// names, no port), and for no other host, although no authority vouches for
// it. For test builds against local sites; with no hosts nothing is relaxed.
struct accepted_certificate {
  std::string pem;
  std::vector<std::string> hosts;
};

struct AppContext {
  AppConfig config;
  PackageDescription package;
  std::optional<window_icon> app_icon;
  window_icon default_window_icon;
  RuntimeAuthority authority;
  std::unique_ptr<assets_handle> assets;
  std::optional<std::vector<std::string>> plugin_scripts;
  accepted_certificate test_certificate;
};

}  // namespace fw
