#pragma once
#include <string>

#include "framework/app.hpp"

namespace kelto {
// Starts the loopback sign-in listener; its callback address, or "" when it
// could not open.
std::string start_signin(const fw::app_handle& app);
}  // namespace kelto
