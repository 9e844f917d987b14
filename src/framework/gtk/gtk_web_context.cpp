// The application's web context: its asset scheme, its data folders, the
// one test certificate that the app's context may name for test builds, and
// its downloads (gtk_download.cpp).

#include <string_view>
#include <utility>

#include "gtk_app.hpp"

namespace fw {

namespace gtk {

namespace {

// The app's own pages: kelto://localhost/<path>, served from the context's
// embedded assets.
constexpr const char* asset_scheme = "kelto";
constexpr std::string_view asset_host = "localhost";

// The types of the files the app's own pages are made of, by extension.
constexpr std::pair<std::string_view, const char*> known_types[] = {
    {"html", "text/html"},        {"htm", "text/html"},       {"js", "text/javascript"},
    {"mjs", "text/javascript"},   {"css", "text/css"},        {"svg", "image/svg+xml"},
    {"png", "image/png"},         {"json", "application/json"}, {"wasm", "application/wasm"},
};

// A path without a file extension is answered with a page (path + ".html",
// path + "/index.html" or the index), so it is HTML; otherwise the extension
// names the type. A guess from the name alone is always flagged uncertain, so
// the flag says nothing here: only an unknown type falls back to bytes.
std::string mime_type(const char* path) {
  std::string_view p(path ? path : "");
  const std::string_view name = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/html";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(g_ascii_tolower(c));
  for (const auto& [e, type] : known_types)
    if (e == ext) return type;
  gboolean uncertain = FALSE;
  gchar_ptr type(g_content_type_guess(std::string(name).c_str(), nullptr, 0, &uncertain));
  if (!type || g_content_type_is_unknown(type.get())) return "application/octet-stream";
  gchar_ptr mime(g_content_type_get_mime_type(type.get()));
  return mime ? mime.get() : "application/octet-stream";
}

void answer_asset_request(const app_state& state, WebKitURISchemeRequest* request) {
  std::optional<std::string> body;
  try {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto u = kelto::url::parse_url(uri ? uri : "");
    if (u && u->host == asset_host && state.context.assets) {
      body = resolve_asset(*state.context.assets, u->pathname());
    }
  } catch (...) {
    body.reset();
  }
  if (!body) {
    gerror_ptr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, err.get());
    return;
  }
  const std::string mime = mime_type(webkit_uri_scheme_request_get_path(request));
  const gssize length = static_cast<gssize>(body->size());
  const bytes_ptr bytes(g_bytes_new(body->data(), body->size()));
  object<GInputStream> stream = object<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), length, mime.c_str());
}

// The context's test certificate, accepted for its hosts only. An app that
// names no host relaxes nothing.
result<void> accept_test_certificate(WebKitWebContext* ctx, const accepted_certificate& accepted) {
  if (accepted.hosts.empty()) return {};
  gerror_ptr err;
  object<GTlsCertificate> cert =
      object<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(accepted.pem.c_str(), -1, err.out()));
  if (!cert) return kelto::unexpected("tls", std::string("the test certificate does not load: ") + err.get()->message);
  for (const auto& h : accepted.hosts) {
    if (!h.empty()) webkit_web_context_allow_tls_certificate_for_host(ctx, cert.get(), h.c_str());
  }
  return {};
}

}  // namespace

result<void> init_web_context(app_state& state) {
  const std::string& id = state.context.config.identifier;
  if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") {
    return kelto::unexpected("config", "the application identifier `" + id + "` cannot name a folder");
  }
  gchar_ptr data_dir(g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr));
  gchar_ptr cache_dir(g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr));
  object<WebKitWebsiteDataManager> data = object<WebKitWebsiteDataManager>::adopt(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.get(), "base-cache-directory",
                   cache_dir.get(), nullptr)));
  state.web_context = object<WebKitWebContext>::adopt(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
  // The handler holds the state by plain reference: the state owns the web
  // context, which owns the handler, so the state is there whenever it runs.
  auto on_request = [&state](WebKitURISchemeRequest* request) { answer_asset_request(state, request); };
  using handler = decltype(on_request);
  webkit_web_context_register_uri_scheme(state.web_context.get(), asset_scheme,
                                         &trampoline<void(WebKitURISchemeRequest*)>::call<handler>,
                                         new handler(on_request), &free_box<handler>);
  if (auto r = accept_test_certificate(state.web_context.get(), state.context.test_certificate); !r) return r;
  watch_downloads(state);
  return {};
}

}  // namespace gtk
}  // namespace fw
