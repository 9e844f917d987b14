#include "kelto/app/window_rules.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "framework/plugins.hpp"
#include "kelto/app/setup.hpp"

namespace kelto {

namespace {

constexpr std::array<std::string_view, 2> identity_path_prefixes = {"/go/google", "/auth/google"};

// Numbers the pop-up windows of this run: pop1, pop2, ... A number is spent
// also when its window cannot be built.
std::atomic<std::uint32_t> POP_COUNTER{0};

std::optional<std::uint16_t> effective_port(const url::url& u) {
  return u.port ? u.port : url::default_port(u.scheme);
}

}  // namespace

bool leads_to_identity_provider(const url::url& u, const std::vector<std::string>& identity_hosts) {
  const auto parts = url::url_parts(u);
  if (parts.host) {
    for (const auto& host : identity_hosts)
      if (*parts.host == host) return true;
  }
  for (auto prefix : identity_path_prefixes)
    if (std::string_view(parts.path).starts_with(prefix)) return true;
  return false;
}

bool navigation_allowed(const fw::app_handle& app, const url::url& u, const std::vector<std::string>& identity_hosts) {
  if (!leads_to_identity_provider(u, identity_hosts)) return true;
  // Google refuses sign-in inside embedded views, and its page inside the app
  // would look like phishing: the user's browser shows it instead.
  (void)fw::open_in_browser(app, u.href());
  return false;
}

bool same_origin(const url::url& a, const url::url& b) {
  return a.scheme == b.scheme && a.host == b.host && effective_port(a) == effective_port(b);
}

bool opens_in_app(const url::url& u, const url::url& builder) {
  return same_origin(u, builder) || u.href() == "about:blank";
}

fw::new_window_answer handle_new_window(const fw::app_handle& app, const url::url& u, fw::window_features features,
                                        const url::url& builder) {
  if (!opens_in_app(u, builder)) {
    (void)fw::open_in_browser(app, u.href());
    return fw::new_window_answer::deny();
  }
  const auto n = POP_COUNTER.fetch_add(1) + 1;
  // The engine loads `u` itself once the window exists; the features carry
  // the opener's web-view configuration, so the pop-up shares its session
  // and keeps window.opener.
  auto b = fw::new_window_builder(app, "pop" + std::to_string(n), "about:blank");
  fw::apply_window_features(b, std::move(features));
  fw::add_start_script(b, start_script());
  set_window_title(b);
  auto w = fw::build_window(std::move(b));
  if (!w) return fw::new_window_answer::deny();
  return fw::new_window_answer::create(std::move(*w));
}

}  // namespace kelto
