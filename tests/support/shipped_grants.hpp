#pragma once
// The permission tables the app ships, for a test application on loopback.

#include <string>

#include "framework/context.hpp"

namespace kelto::test {

// The compiled-in context's permission tables (its manifests and its allowed
// and denied commands), with every grant to the builder's origin as this
// build was configured ("https://<KELTO_BUILDER_HOST>/*") made to
// `builder_origin` + "/*" instead. The app's own pages and the staging
// origin keep theirs; no other origin gets one. A table without a grant to
// the builder's origin is reported and ends the process.
fw::RuntimeAuthority shipped_authority(const std::string& builder_origin);

}  // namespace kelto::test
