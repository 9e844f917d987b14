#include "shipped_grants.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "kelto/app_context.hpp"
#include "kelto/build_settings.hpp"

namespace kelto::test {

fw::RuntimeAuthority shipped_authority(const std::string& builder_origin) {
  fw::RuntimeAuthority authority =
      std::move(kelto::config::build_app_context(kelto::config::embedded_assets()).authority);
  const std::string shipped = "https://" + std::string(kelto::settings::builder_host) + "/*";
  auto fixture = fw::compile_origin_pattern(builder_origin + "/*");
  if (!fixture) {
    std::fprintf(stderr, "shipped_authority: %s/* does not compile: %s\n", builder_origin.c_str(),
                 fixture.error().message.c_str());
    std::abort();
  }
  std::size_t moved = 0;
  // Both tables are rewritten, so a denial aimed at the builder follows it to the test origin just
  // as a grant does.
  for (auto* table : {&authority.allowed, &authority.denied}) {
    for (auto& [command, grants] : *table) {
      for (auto& grant : grants) {
        const auto* remote = std::get_if<fw::remote_context>(&grant.context);
        if (remote && remote->source == shipped) {
          grant.context = *fixture;
          ++moved;
        }
      }
    }
  }
  if (moved == 0) {
    std::fprintf(stderr, "shipped_authority: the compiled-in tables grant nothing to %s\n", shipped.c_str());
    std::abort();
  }
  return authority;
}

}  // namespace kelto::test
