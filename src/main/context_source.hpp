#pragma once
#include "framework/context.hpp"

namespace kelto {
// The compiled-in application context. Runs on the context thread.
fw::AppContext make_app_context();
}  // namespace kelto
