#pragma once
// The product values the application's handlers work with. The running app
// takes them from the compiled-in build settings only (compiled_settings());
// tests hand their own, for fixture sites on loopback.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.hpp"

namespace kelto {

// An instant of the monotonic clock. On Linux this is CLOCK_MONOTONIC, which
// stands still while the machine is suspended: time asleep does not count
// towards the attention notice's interval.
using clock_instant = std::chrono::steady_clock::time_point;
using clock_fn = std::function<clock_instant()>;

// Reads the monotonic clock.
clock_instant read_clock();

struct shell_settings {
  // The builder origin as compiled in (BUILDER_ORIGIN): the main window's
  // address, the origin of in-app pop-ups, the menu's "Open Kelto in browser".
  std::string builder_origin;
  // The product site's help page (HELP_PAGE_URL), opened by "Kelto Help".
  std::string help_page_url;
  // Identity-provider account hosts that never load in the main window.
  std::vector<std::string> identity_hosts;
  // Origins whose pages may read the sign-in callback address: the app's own
  // pages and the builder's production and staging origins, the same ones the
  // permission tables grant the page commands.
  std::vector<std::string> callback_origins;
  // The clock of the attention notice.
  clock_fn clock = read_clock;
};

// The settings compiled into this build. Built once, never changed.
const shell_settings& compiled_settings();

// "a;b" -> {"a", "b"}; empty pieces are dropped.
std::vector<std::string> split_host_list(std::string_view list);

// The hosts a test certificate is accepted for: those of the builder origin
// and the product site, and the builder and staging host settings without
// their port. Sorted, without duplicates or empty names.
std::vector<std::string> test_certificate_hosts(std::string_view builder_origin, std::string_view builder_host,
                                                std::string_view staging_host, std::string_view product_site);

// The certificate the web views accept for the compiled-in hosts: the one a
// test build embeds (KELTO_TEST_CERT), else none, with no hosts, so nothing
// is relaxed.
fw::accepted_certificate compiled_test_certificate();

}  // namespace kelto
