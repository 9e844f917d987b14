#pragma once
// Running the application's event loop from tests (the framework's test
// support, re-exported under the tests' namespace).

#include "framework/testing.hpp"

namespace kelto::test {
using fw::testing::call_page;
using fw::testing::run_pending;
using fw::testing::run_until;
}  // namespace kelto::test
