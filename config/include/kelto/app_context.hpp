#pragma once
// The compiled-in application context: identity, package description,
// default window icon, permission tables and the embedded placeholder page.
// It is generated from the JSON definitions in config/, the frontend
// directory dist/ and icons/ when the application is built; at run time
// nothing is read from disk for it.
//
// Start-up builds it once, on a thread of its own with an 8 MiB stack, and
// moves it into the application:
//
//   auto slot = std::make_shared<kelto::config::context_slot>();
//   fw::run_on_context_thread_erased(
//       "context", 8 * 1024 * 1024,
//       [start = kelto::config::context_start{kelto::config::embedded_assets(), slot}] {
//         kelto::config::context_thread_main(start);
//       });
//   fw::AppContext context = std::move(*slot->context);
//   auto app = fw::build_app(std::move(builder), std::move(context));
//
// A compiled-in window-label pattern, origin pattern or version that does not
// compile is a fatal report (fw::fatal) on the context thread, which ends the
// process with status 101. With the values this program ships none fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "framework/context.hpp"

namespace kelto::config {

// One file of the frontend directory, Brotli-compressed, in read-only data.
struct asset_entry {
  std::string_view path;  // begins with "/"
  std::span<const std::uint8_t> compressed;
};

// Content-security hashes of one page.
struct page_csp_entry {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// References to the read-only asset data: the asset map and the two tables
// of content-security hashes. Cheap to copy; refers to static storage only.
struct asset_descriptor {
  std::span<const asset_entry> assets;
  std::span<const std::string_view> global_csp_hashes;
  std::span<const page_csp_entry> page_csp_hashes;
};

// The descriptor of the assets compiled into this program: "/index.html"
// and no content-security hashes. Any thread.
const asset_descriptor& embedded_assets();

// Builds the whole context from the compiled-in tables and a copy of
// `assets`, which ends up behind the context's assets handle. Reads nothing
// else and never fails short of a fatal report (see above). Any thread, but
// meant for the context thread; start-up calls it once per run.
fw::AppContext build_app_context(const asset_descriptor& assets);

// Forwards both arguments unchanged to build_app_context: the built context
// lands in `out` (a value already there is replaced).
void call_build_app_context(std::optional<fw::AppContext>& out, const asset_descriptor& assets);

// The one-value result slot shared by the context thread and the start-up
// code that joins it; whoever holds the last reference frees it.
struct context_slot {
  std::optional<fw::AppContext> context;
};

// What the context thread starts with: its copy of the asset descriptor and
// its reference to the result slot. A start record that is dropped without
// the thread ever running releases its reference and builds nothing.
struct context_start {
  asset_descriptor assets;
  std::shared_ptr<context_slot> slot;
};

// The body of the context thread: builds the context through
// call_build_app_context, stores it in the slot (releasing a value already
// there first) and drops the thread's reference to the slot. After the
// thread has been joined, `slot->context` holds the context.
void context_thread_main(context_start start);

}  // namespace kelto::config
