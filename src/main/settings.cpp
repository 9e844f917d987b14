/*
 * Supplies the monotonic clock reader, the host-list helpers and the settings compiled into the
 * build. compiled_settings builds its value from the build-setting constants once, on first call,
 * and every later call returns that same object. The test-certificate hosts are collected only in
 * a build that embeds a certificate.
 */
#include "kelto/app/settings.hpp"

#include <set>

#include "framework/app.hpp"
#include "kelto/build_settings.hpp"
#include "kelto/url/url.hpp"

#ifdef KELTO_HAS_TEST_CERT
namespace kelto {
extern const std::string_view test_cert_pem;
}
#endif

namespace kelto {

clock_instant read_clock() { return std::chrono::steady_clock::now(); }

std::vector<std::string> split_host_list(std::string_view list) {
  std::vector<std::string> out;
  // For "a;;b;" the pieces are "a", "" (dropped) and "b", after which the list is empty and the
  // loop stops.
  while (!list.empty()) {
    const auto cut = list.find(';');
    const auto piece = list.substr(0, cut);
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  return out;
}

std::vector<std::string> test_certificate_hosts(std::string_view builder_origin, std::string_view builder_host,
                                                std::string_view staging_host, std::string_view product_site) {
  // An address that does not parse or has no host yields "", which is erased below.
  const auto host_of = [](std::string_view address) {
    auto u = url::parse_url(address);
    return u && u->host ? *u->host : std::string();
  };
  const auto host_only = [](std::string_view host_and_port) {
    std::string h(host_and_port);
    // Drops the last ":" and what follows, so "host:8443" gives "host"; text holding "]" is kept
    // whole, port included.
    if (auto colon = h.rfind(':'); colon != std::string::npos && h.find(']') == std::string::npos) h.resize(colon);
    return h;
  };
  // The set sorts the hosts and removes duplicates.
  std::set<std::string> hosts{host_of(builder_origin), host_only(builder_host), host_only(staging_host),
                              host_of(product_site)};
  hosts.erase(std::string());
  return {hosts.begin(), hosts.end()};
}

fw::accepted_certificate compiled_test_certificate() {
#ifdef KELTO_HAS_TEST_CERT
  return fw::accepted_certificate{std::string(test_cert_pem),
                                  test_certificate_hosts(settings::builder_origin, settings::builder_host,
                                                         settings::staging_host, settings::product_site)};
#else
  return {};
#endif
}

namespace {

// location.origin of pages on "https://<host>": the host setting may carry a
// port (":443" is dropped by the serialiser, like the page's own origin).
std::string https_origin(std::string_view host) {
  const std::string text = "https://" + std::string(host);
  auto parsed = url::parse_url(text);
  // Falls back to the unparsed text when it does not parse.
  return parsed ? parsed->origin() : text;
}

shell_settings make_compiled_settings() {
  shell_settings s;
  s.builder_origin = std::string(settings::builder_origin);
  s.help_page_url = std::string(settings::product_site) + "/help";
  s.identity_hosts = split_host_list(settings::idp_hosts);
  // The app's own asset origin, then the https origins of the builder and staging hosts.
  s.callback_origins = {std::string(fw::asset_origin), https_origin(settings::builder_host),
                        https_origin(settings::staging_host)};
  return s;
}

}  // namespace

const shell_settings& compiled_settings() {
  static const shell_settings settings = make_compiled_settings();
  return settings;
}

}  // namespace kelto
