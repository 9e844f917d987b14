// The built application context: identity, package description, default
// window icon, embedded placeholder page and the context thread.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "kelto/app_context.hpp"
#include "kelto/brotli.hpp"
#include "kelto/build_settings.hpp"

namespace {

using kelto::config::build_app_context;
using kelto::config::embedded_assets;

const fw::AppContext& context() {
  // Built once, on first use, and shared by the tests below. The local static is initialised
  // exactly once, even when several threads reach it.
  static const fw::AppContext built = build_app_context(embedded_assets());
  return built;
}

// The placeholder page, byte for byte: 173 bytes ending in one line feed.
const std::string placeholder_page =
    "<!doctype html><meta charset=\"utf-8\"><title>Kelto</title>"
    "<body style=\"font:15px system-ui;display:grid;place-items:center;height:100vh;margin:0\">"
    "Kelto is starting\xE2\x80\xA6</body>\n";

TEST(AppContext, ConfigurationHoldsTheAppsIdentity) {
  const fw::AppConfig& config = context().config;
  // The expected values are literal values compiled into the context; only the identifier comes
  // from the build settings.
  EXPECT_EQ(config.product_name, "Kelto");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, kelto::settings::app_id);
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
  EXPECT_FALSE(context().app_icon);
  EXPECT_FALSE(context().plugin_scripts);
}

TEST(AppContext, PackagingValuesAreCarried) {
  const auto& packaging = context().config.packaging;
  // count runs before at, so a missing platform entry fails as an assertion rather than as an
  // exception thrown by at.
  ASSERT_TRUE(packaging.count("macOS"));
  const auto& mac = packaging.at("macOS");
  EXPECT_EQ(mac.at("bundleVersion"), "1");
  EXPECT_EQ(mac.at("minimumSystemVersion"), "10.13");
  EXPECT_EQ(mac.at("dmg").at("windowSize"), (nlohmann::json{{"width", 660}, {"height", 400}}));
  EXPECT_EQ(mac.at("dmg").at("appPosition"), (nlohmann::json{{"x", 180}, {"y", 170}}));
  EXPECT_EQ(mac.at("dmg").at("applicationFolderPosition"), (nlohmann::json{{"x", 480}, {"y", 170}}));
  ASSERT_TRUE(packaging.count("iOS"));
  EXPECT_EQ(packaging.at("iOS").at("minimumSystemVersion"), "15.0");
}

TEST(AppContext, PackageDescriptionCarriesTheParsedVersion) {
  const fw::PackageDescription& package = context().package;
  EXPECT_EQ(package.name, "Kelto");
  EXPECT_EQ(package.version, (kelto::semver{0, 1, 0, "", ""}));
  EXPECT_TRUE(package.version.pre.empty());
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "");
  EXPECT_EQ(package.package_name, "kelto-desktop");
}

// ---- default window icon --------------------------------------------------

struct rgba {
  std::uint8_t r, g, b, a;
};

rgba pixel(const fw::window_icon& icon, int x, int y) {
  // Pixels are stored row by row, four bytes each in R, G, B, A order; for x = 5, y = 16 on the
  // 32-wide icon the offset is (16 * 32 + 5) * 4 = 2068.
  const std::uint8_t* p = icon.rgba.data() + (static_cast<std::size_t>(y) * icon.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The colours are checked as loose bands rather than exact values, and every band requires full
// opacity, so edge pixels that are partly transparent belong to none.
bool is_blue(rgba p) { return p.a == 255 && p.b > 200 && p.r < 90 && p.g < 110; }
bool is_yellow(rgba p) { return p.a == 255 && p.r > 200 && p.g > 170 && p.b < 90; }
bool is_white(rgba p) { return p.a == 255 && p.r > 230 && p.g > 230 && p.b > 230; }

TEST(WindowIcon, IsA32By32RgbaImageInReadOnlyData) {
  const fw::window_icon& icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels at 4 bytes each gives 4096.
  EXPECT_EQ(icon.rgba.size(), 4096u);
  // Referenced, not copied: a second build points at the same bytes.
  fw::AppContext again = build_app_context(embedded_assets());
  EXPECT_EQ(again.default_window_icon.rgba.data(), icon.rgba.data());
}

TEST(WindowIcon, ShowsTheBlueSquareOnATransparentBackground) {
  const fw::window_icon& icon = context().default_window_icon;
  for (int i = 0; i < 32; ++i) {
    // A three-pixel transparent margin: rows and columns 0 to 2 and 29 to 31 have alpha 0 along
    // their whole length.
    for (int edge : {0, 1, 2, 29, 30, 31}) {
      EXPECT_EQ(pixel(icon, i, edge).a, 0) << "row " << edge << " col " << i;
      EXPECT_EQ(pixel(icon, edge, i).a, 0) << "col " << edge << " row " << i;
    }
  }
  // Opaque from row and column 3 to 28, apart from the rounded corners.
  for (int i = 9; i <= 22; ++i) {
    for (int edge : {3, 28}) {
      EXPECT_TRUE(is_blue(pixel(icon, i, edge))) << "row " << edge << " col " << i;
      EXPECT_TRUE(is_blue(pixel(icon, edge, i))) << "col " << edge << " row " << i;
    }
  }
  // The corner pixels of the opaque square are not fully opaque; that is how the rounding shows.
  EXPECT_LT(pixel(icon, 3, 3).a, 255);
  EXPECT_LT(pixel(icon, 28, 28).a, 255);
  const rgba blue = pixel(icon, 5, 16);
  EXPECT_EQ((std::array<int, 4>{blue.r, blue.g, blue.b, blue.a}), (std::array<int, 4>{0x1E, 0x3B, 0xFF, 255}));
}

TEST(WindowIcon, CarriesAYellowBarAboveAWhiteBarBothFallingToTheRight) {
  const fw::window_icon& icon = context().default_window_icon;
  // Mean row of each bar's pixels in the left and in the right part.
  auto mean_row = [&](bool (*is)(rgba), int from_col, int to_col) {
    double sum = 0;
    int count = 0;
    for (int y = 0; y < 32; ++y)
      for (int x = from_col; x < to_col; ++x)
        if (is(pixel(icon, x, y))) sum += y, ++count;
    EXPECT_GT(count, 0);
    return count ? sum / count : 0.0;
  };
  int yellow_lower = 0, white_upper = 0;
  // No yellow pixel lies in rows 16 to 31 and no white pixel in rows 0 to 15, so the yellow bar
  // lies wholly above the white one.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      if (is_yellow(pixel(icon, x, y)) && y >= 16) ++yellow_lower;
      if (is_white(pixel(icon, x, y)) && y < 16) ++white_upper;
    }
  EXPECT_EQ(yellow_lower, 0) << "the yellow bar stays in the upper half";
  EXPECT_EQ(white_upper, 0) << "the white bar lies below it";
  // y grows downward, so a larger mean row on the right means the bar falls towards the right.
  EXPECT_LT(mean_row(is_yellow, 6, 14), mean_row(is_yellow, 18, 26));
  EXPECT_LT(mean_row(is_white, 6, 14), mean_row(is_white, 18, 26));
  EXPECT_LT(mean_row(is_yellow, 6, 26), mean_row(is_white, 6, 26));
}

// ---- embedded assets ------------------------------------------------------

TEST(EmbeddedAssets, GetYieldsThePlaceholderPageOnlyForItsPath) {
  const fw::assets_handle& assets = *context().assets;
  // Only the exact path /index.html is found: no index lookup for "/", no case folding, no
  // tolerance for a trailing slash or a different extension, and no lookup by the compressed name
  // ending in .br.
  auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 173u);
  EXPECT_EQ(*page, placeholder_page);
  for (const char* path : {"/", "", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/dist/index.html",
                           "/index", "/index.html.br"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(assets.get(path));
  }
}

TEST(EmbeddedAssets, ListHoldsTheCompressedEntry) {
  // list yields the stored bytes, which are compressed: they are shorter than the 173-byte page
  // and decode with Brotli back to it.
  const auto entries = context().assets->list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "/index.html");
  const auto& bytes = entries[0].second;
  EXPECT_LT(bytes.size(), 173u);
  auto page = kelto::brotli_decompress(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, placeholder_page);
}

TEST(EmbeddedAssets, NoContentSecurityHashes) {
  for (const char* path : {"/index.html", "/", "", "/other"}) {
    SCOPED_TRACE(path);
    // None of the shipped pages has hashes, and an unknown path yields an empty list rather than
    // an error.
    EXPECT_TRUE(context().assets->csp_hashes(path).empty());
  }
}

TEST(EmbeddedAssets, TheSchemeAnswersEveryPathWithThePlaceholder) {
  fw::assets_handle& assets = *context().assets;
  assets.prepare();
  for (const char* path : {"/", "", "/index.html", "/index", "/app/settings", "/missing.js", "/a/b/"}) {
    SCOPED_TRACE(path);
    // After prepare, resolve_asset answers every path, including unknown ones and the empty path,
    // with the placeholder page, whereas get above finds only /index.html.
    auto page = fw::resolve_asset(assets, path);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, placeholder_page);
  }
}

// ---- context thread -------------------------------------------------------

TEST(ContextThread, FillsTheSharedSlotAndReleasesItsReference) {
  auto slot = std::make_shared<kelto::config::context_slot>();
  // The thread gets an 8 MiB stack, and its closure holds a context_start with a second reference
  // to the slot. The slot is read straight after this call, so the call must return only once the
  // thread has run.
  fw::run_on_context_thread_erased(
      "context-test", std::size_t{8} * 1024 * 1024,
      [start = kelto::config::context_start{embedded_assets(), slot}] { kelto::config::context_thread_main(start); });
  ASSERT_TRUE(slot->context);
  // A count of 1 shows that the thread and its closure dropped their reference, leaving the test
  // as the only owner.
  EXPECT_EQ(slot.use_count(), 1);
  EXPECT_EQ(slot->context->config.product_name, "Kelto");
  // The compiled authority holds six entries in its table of allowed commands.
  EXPECT_EQ(slot->context->authority.allowed.size(), 6u);
  EXPECT_TRUE(slot->context->assets->get("/index.html"));
}

TEST(ContextThread, ReplacesAValueAlreadyInTheSlot) {
  auto slot = std::make_shared<kelto::config::context_slot>();
  slot->context.emplace();  // an empty context with no assets handle
  // Run directly on this thread with a slot already filled: the old value is replaced, not kept.
  kelto::config::context_thread_main({embedded_assets(), slot});
  ASSERT_TRUE(slot->context);
  ASSERT_TRUE(slot->context->assets);
  EXPECT_EQ(slot->context->config.product_name, "Kelto");
  EXPECT_EQ(slot.use_count(), 1);
}

TEST(ContextThread, TheAssetsHandleServesTheDescriptorItWasGiven) {
  static constexpr std::uint8_t empty_stream[] = {0x3f};  // a Brotli stream of zero bytes
  static constexpr kelto::config::asset_entry entries[] = {{"/other.html", empty_stream}};
  static constexpr std::string_view hashes[] = {"'sha256-abc'"};
  // A descriptor built from static arrays: one asset, one hash string, and one page entry whose
  // hash list is that same array.
  static constexpr kelto::config::page_csp_entry pages[] = {{"/other.html", hashes}};
  fw::AppContext built = build_app_context({entries, hashes, pages});
  // The one-byte stream decodes to empty text, so get returns an optional holding an empty string,
  // which differs from the empty optional returned for a path that is not in the table.
  EXPECT_EQ(built.assets->get("/other.html"), std::optional<std::string>(""));
  EXPECT_FALSE(built.assets->get("/index.html"));
  // Both lists here name the same array, so /other.html gets the hash twice, while "/", which has
  // no page entry, gets it once.
  EXPECT_EQ(built.assets->csp_hashes("/other.html"), (std::vector<std::string>{"'sha256-abc'", "'sha256-abc'"}));
  EXPECT_EQ(built.assets->csp_hashes("/"), (std::vector<std::string>{"'sha256-abc'"}));
}

}  // namespace
