// The URL parser on arbitrary bytes: it must not crash, and every URL it
// accepts must serialize to a text that parses again to the same URL.
//
// Input: "<input>" alone, or "<base>\n<input>" when the data holds a line
// feed (the base is used only when it parses itself).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelto/url/url.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// A parsed URL serializes to a text that parses, without a base, to the
// same serialization, and the parts agree.
void check_round_trip(const kelto::url::url& u) {
  const std::string href = u.href();
  auto again = kelto::url::parse_url(href);
  if (!again) fail("a serialized URL does not parse again", href, again.error().message);
  const std::string href2 = again->href();
  if (href2 != href) fail("a serialized URL parses to another URL", href, href2);
  if (again->origin() != u.origin()) fail("the origin changes on re-parsing", u.origin(), again->origin());
  if (again->pathname() != u.pathname()) fail("the path changes on re-parsing", u.pathname(), again->pathname());
  // Without the fragment, the serialization is a prefix of the whole.
  const std::string bare = u.href(true);
  if (href.compare(0, bare.size(), bare) != 0) fail("href(exclude_fragment) is not a prefix of href", href, bare);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = kelto::url::parse_url(text)) check_round_trip(*u);

  if (const auto cut = text.find('\n'); cut != std::string_view::npos) {
    if (auto base = kelto::url::parse_url(text.substr(0, cut))) {
      if (auto u = kelto::url::parse_url(text.substr(cut + 1), &*base)) check_round_trip(*u);
    }
  }
  return 0;
}
