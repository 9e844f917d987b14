#pragma once
// The main window's navigation rule and new-window rule.

#include <string>
#include <vector>

#include "framework/window.hpp"
#include "kelto/url/url.hpp"

namespace kelto {

// True when `u` is an identity-provider sign-in page: its host equals one of
// `identity_hosts` exactly, or its path starts with "/go/google" or
// "/auth/google" (case-sensitive, any host and scheme).
bool leads_to_identity_provider(const kelto::url::url& u, const std::vector<std::string>& identity_hosts);

// The navigation rule: identity-provider pages go to the browser (result
// ignored) and are cancelled (false); everything else is allowed. Main thread.
bool navigation_allowed(const fw::app_handle& app, const kelto::url::url& u,
                        const std::vector<std::string>& identity_hosts);

// Same scheme, same host (two absent hosts are equal) and same port, each
// port taken as explicit or else the scheme's default.
bool same_origin(const kelto::url::url& a, const kelto::url::url& b);

// Whether a new-window request for `u` becomes an app pop-up window: `u` is
// same-origin with `builder`, or is exactly "about:blank".
bool opens_in_app(const kelto::url::url& u, const kelto::url::url& builder);

// The new-window rule against `builder` (setup binds builder_url()): an app
// pop-up "pop<n>" with the request's features, start_script() and the title
// "Kelto", and no hooks of its own; Deny when it cannot be built. Any other
// address goes to the browser (result ignored) and is denied. Main thread.
fw::new_window_answer handle_new_window(const fw::app_handle& app, const kelto::url::url& u,
                                        fw::window_features features, const kelto::url::url& builder);

}  // namespace kelto
