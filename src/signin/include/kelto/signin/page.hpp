#pragma once
#include <string_view>

namespace kelto {

// The callback page the loopback server returns for GET /cb with the run's
// token: a static UTF-8 HTML document whose script posts the secret from the
// fragment "#s=" back to /token and then leaves for the product site's
// /app-signed-in page. Embedded at build time from callback.html.
extern const std::string_view CALLBACK_PAGE;

}  // namespace kelto
