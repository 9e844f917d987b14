// The opener's scope: which addresses the opener hands to the desktop.

#include <gtest/gtest.h>

#include <string>

#include "framework/plugins.hpp"

namespace fw {
namespace {

struct scope_case {
  const char* name;
  std::string address;
  bool allowed;
};

class opener_scope_test : public ::testing::TestWithParam<scope_case> {};

TEST_P(opener_scope_test, OnlyWebMailAndPhoneAddressesLeave) {
  EXPECT_EQ(opener_scope_allows(GetParam().address), GetParam().allowed) << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    cases, opener_scope_test,
    ::testing::Values(
        scope_case{"https", "https://outside.invalid/path?q=1#f", true},
        scope_case{"http_loopback", "http://127.0.0.1:4711/cb?st=abc", true},
        // The menu hands the compiled-in origin over as written.
        scope_case{"origin_without_path", "https://build.kelto.ai", true},
        scope_case{"upper_case_scheme", "HTTPS://Outside.INVALID", true},
        scope_case{"mailto", "mailto:someone@outside.invalid?subject=Hello", true},
        scope_case{"mailto_with_space", "mailto:Some One <someone@outside.invalid>", true},
        scope_case{"tel", "tel:+15550100", true},
        // What a frame of another origin asked the app to start.
        scope_case{"custom_scheme", "x-custom:payload", false},
        scope_case{"custom_scheme_with_google_path", "x-custom://h/go/google", false},
        scope_case{"ssh", "ssh://host/", false},
        scope_case{"local_file", "file:///etc/hostname", false},
        scope_case{"ftp", "ftp://outside.invalid/f", false},
        scope_case{"javascript", "javascript:alert(1)", false},
        scope_case{"data", "data:text/html,<b>x</b>", false},
        scope_case{"about", "about:blank", false},
        scope_case{"scheme_with_suffix", "https2://outside.invalid/", false},
        scope_case{"scheme_with_prefix", "x-https://outside.invalid/", false},
        scope_case{"empty", "", false},
        scope_case{"relative_path", "/pricing", false},
        scope_case{"host_without_scheme", "outside.invalid/x", false},
        scope_case{"web_scheme_without_host", "https:", false},
        // The URL parser skips these characters, the desktop's launcher does
        // not: it would read no scheme, or another one.
        scope_case{"leading_space", " https://outside.invalid/", false},
        scope_case{"leading_control", std::string("\x01https://outside.invalid/"), false},
        scope_case{"tab_inside_scheme", "ht\ttps://outside.invalid/", false},
        scope_case{"newline_before_colon", "https\n://outside.invalid/", false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace fw
