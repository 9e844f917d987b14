#pragma once
// The single-instance socket of a test application.

#include <string>

namespace kelto::test {

// Where the single-instance facility keeps the socket of the app
// `identifier` (the facility's own rule).
std::string instance_socket_path(const std::string& identifier);

// Removes that socket file when this process exits: an app whose loop never
// ends (a test's, a benchmark's) does not remove it itself.
void remove_instance_socket_at_exit(const std::string& identifier);

}  // namespace kelto::test
