#include "page_origin.hpp"

#include "framework/app.hpp"

namespace fw {

page_origin origin_of_page(std::string_view address) {
  auto parsed = kelto::url::parse_url(address);
  if (!parsed) return page_origin{false, std::nullopt};
  // The asset scheme is not a special scheme, so its URL origin is opaque;
  // compare the parts that make up asset_origin instead.
  const std::string own = parsed->scheme + "://" + parsed->host.value_or("");
  if (!parsed->port && parsed->host && own == asset_origin) return page_origin{true, std::nullopt};
  return page_origin{false, std::move(*parsed)};
}

}  // namespace fw
