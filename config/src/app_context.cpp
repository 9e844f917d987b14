/*
 * Turns the generated constant tables into the framework's application context and runs that build
 * on the dedicated context thread. build_app_context copies the identity and packaging values into
 * the config, wraps the asset descriptor in a handle that decompresses assets on request, parses
 * the version, and compiles the permission manifests and command grants. A version or pattern that
 * fails goes to fw::fatal, which ends the process, so nothing here returns an error.
 * context_thread_main is the thread body: it builds into a local optional and only then moves the
 * result into the shared slot, which start-up reads after joining the thread.
 */
#include "kelto/app_context.hpp"

#include <string>
#include <utility>
#include <vector>

#include "context_data.hpp"
#include "framework/app.hpp"
#include "kelto/brotli.hpp"
#include "kelto/semver.hpp"

namespace kelto::config {

namespace {

// The boxed asset table with the four operations the framework calls.
class embedded_asset_handle final : public fw::assets_handle {
 public:
  // Copies the descriptor into the handle's own table. Paths become owned strings, but the
  // compressed bytes stay spans into read-only data, so nothing large is copied.
  explicit embedded_asset_handle(const asset_descriptor& descriptor) {
    for (const asset_entry& entry : descriptor.assets) m_table.assets.emplace(entry.path, entry.compressed);
    for (std::string_view hash : descriptor.global_csp_hashes) m_table.global_csp_hashes.emplace_back(hash);
    for (const page_csp_entry& page : descriptor.page_csp_hashes)
      m_table.page_csp_hashes[std::string(page.path)].assign(page.hashes.begin(), page.hashes.end());
  }

  // Nothing needs preparing ahead of time, because each asset is decompressed only when get asks
  // for it.
  void prepare() override {}

  // Exact path lookup with no fallbacks; resolve_asset tries the alternatives. Each call
  // decompresses again, and no result is cached.
  std::optional<std::string> get(std::string_view path) const override {
    auto it = m_table.assets.find(std::string(path));
    if (it == m_table.assets.end()) return std::nullopt;
    const auto& bytes = it->second;
    auto page = kelto::brotli_decompress(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The stream was made by the build; a damaged one is a broken build, and
    // answering "not found" for it would hide that.
    if (!page) fw::fatal("embedded asset " + it->first + " does not decompress: " + page.error().message);
    return std::move(*page);
  }

  // Pairs each path with its still-compressed bytes, in the table's own iteration order.
  std::vector<std::pair<std::string, std::span<const std::uint8_t>>> list() const override {
    return {m_table.assets.begin(), m_table.assets.end()};
  }

  // The global hashes come first, followed by those of the page. A path with no entry of its own
  // gets only the global list.
  std::vector<std::string> csp_hashes(std::string_view page_path) const override {
    std::vector<std::string> hashes = m_table.global_csp_hashes;
    if (auto it = m_table.page_csp_hashes.find(std::string(page_path)); it != m_table.page_csp_hashes.end())
      hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    return hashes;
  }

 private:
  fw::EmbeddedAssetTable m_table;
};

// Copies each view into an owned string, keeping the order.
std::vector<std::string> texts(std::span<const std::string_view> views) { return {views.begin(), views.end()}; }

fw::PermissionSet make_set(const data::set_row& row) {
  return fw::PermissionSet{std::string(row.identifier), std::string(row.description), texts(row.members)};
}

// Builds one manifest per generated row, keyed by row.key. A scope list is filled only when the
// row has a generator function, so an absent scope stays nullopt and is not mistaken for an empty
// list.
fw::ManifestTable make_manifests() {
  fw::ManifestTable table;
  for (const data::manifest_row& row : data::manifests) {
    fw::PermissionManifest manifest;
    if (row.default_set) manifest.default_set = make_set(*row.default_set);
    for (const data::permission_row& p : row.permissions) {
      fw::Permission permission{std::string(p.identifier), texts(p.allowed_commands), texts(p.denied_commands),
                                std::nullopt, std::nullopt};
      if (p.scope_allow) permission.scope_allow = p.scope_allow();
      if (p.scope_deny) permission.scope_deny = p.scope_deny();
      manifest.permissions.emplace(permission.identifier, std::move(permission));
    }
    for (const data::set_row& set : row.sets) manifest.permission_sets.emplace(set.identifier, make_set(set));
    table.emplace(row.key, std::move(manifest));
  }
  return table;
}

// Compiles the sources in order. The first failure ends the process, so a returned vector always
// holds exactly one pattern per source.
std::vector<fw::label_pattern> compile_labels(std::span<const std::string_view> sources) {
  std::vector<fw::label_pattern> patterns;
  for (std::string_view source : sources) {
    auto pattern = fw::label_pattern::compile(std::string(source));
    if (!pattern) fw::fatal("label pattern \"" + std::string(source) + "\" does not compile: " + pattern.error().message);
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

}  // namespace

namespace detail {

// Maps each command to its grants in row order. Every grant starts with the local context and is
// switched to its compiled origin pattern only for non-local rows; a local row's origin_pattern is
// never read.
fw::CommandGrantTable compile_grants(std::span<const data::command_row> rows) {
  fw::CommandGrantTable table;
  for (const data::command_row& row : rows) {
    std::vector<fw::CommandGrant> grants;
    for (const data::grant_row& g : row.grants) {
      fw::CommandGrant grant{fw::local_context{}, compile_labels(g.windows), compile_labels(g.webviews), std::nullopt};
      if (!g.local) {
        auto remote = fw::compile_origin_pattern(std::string(g.origin_pattern));
        if (!remote)
          fw::fatal("origin pattern \"" + std::string(g.origin_pattern) + "\" does not compile: " + remote.error().message);
        grant.context = std::move(*remote);
      }
      grants.push_back(std::move(grant));
    }
    table.emplace(row.command, std::move(grants));
  }
  return table;
}

}  // namespace detail

// Built on first call over the generated asset table, with both hash tables empty.
const asset_descriptor& embedded_assets() {
  static const asset_descriptor descriptor{data::assets, {}, {}};
  return descriptor;
}

fw::AppContext build_app_context(const asset_descriptor& assets) {
  fw::AppConfig config;
  config.product_name = data::product_name;
  config.version = data::version;
  config.identifier = data::identifier;
  config.frontend_dist = data::frontend_dist;
  config.bundle_icons = texts(data::bundle_icons);
  config.packaging = data::packaging();

  auto handle = std::make_unique<embedded_asset_handle>(assets);

  // Parsed into the package description. A version that does not parse ends the process with
  // status 101, even though the handle above already exists.
  auto version = kelto::parse_semver(data::version);
  if (!version) fw::fatal("version \"" + std::string(data::version) + "\" does not parse: " + version.error().message);
  fw::PackageDescription package{std::string(data::product_name), std::move(*version),
                                 std::string(data::package_authors), std::string(data::package_description),
                                 data::package_name};

  fw::RuntimeAuthority authority;
  authority.manifests = make_manifests();
  authority.allowed = detail::compile_grants(data::allowed_commands);
  authority.denied = detail::compile_grants(data::denied_commands);
  authority.has_app_manifest = true;

  return fw::AppContext{
      std::move(config),
      std::move(package),
      std::nullopt,
      fw::window_icon{data::window_icon_width, data::window_icon_height, data::window_icon_rgba},
      std::move(authority),
      std::move(handle),
      std::nullopt,
  };
}

void call_build_app_context(std::optional<fw::AppContext>& out, const asset_descriptor& assets) {
  out.emplace(build_app_context(assets));
}

// Moves the slot reference out of the start record, so this local is the thread's only reference
// and is released when the function returns.
void context_thread_main(context_start start) {
  std::shared_ptr<context_slot> slot = std::move(start.slot);
  const asset_descriptor assets = start.assets;

  std::optional<fw::AppContext> built;
  call_build_app_context(built, assets);

  // Any earlier context is destroyed before the new one is assigned, so the slot never holds two
  // contexts at once.
  slot->context.reset();
  slot->context = std::move(built);
}

}  // namespace kelto::config
