#include "context_source.hpp"

namespace kelto {
// Stand-in until the generated context lands: identity only, no grants.
fw::AppContext make_app_context() {
  fw::AppContext context;
  context.config.product_name = "Kelto";
  context.config.version = "0.1.0";
  context.config.identifier = "ai.kelto.desktop";
  return context;
}
}  // namespace kelto
