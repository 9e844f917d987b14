/*
 * Takes the socket path from the single-instance protocol and unlinks the registered socket files
 * when the process exits.
 */
#include "instance_socket.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "single_instance_protocol.hpp"

namespace kelto::test {

std::string instance_socket_path(const std::string& identifier) {
  return fw::single_instance::socket_path(identifier);
}

namespace {
std::mutex g_lock;
std::vector<std::string>* g_files = nullptr;  // left to the process's end on purpose

void remove_files() {
  std::lock_guard guard(g_lock);
  for (const auto& f : *g_files) ::unlink(f.c_str());
}
}  // namespace

void remove_instance_socket_at_exit(const std::string& identifier) {
  std::lock_guard guard(g_lock);
  // The list is created, and the atexit handler registered, only on the first call; because the
  // list is never freed, it still exists when the handler runs.
  if (!g_files) {
    g_files = new std::vector<std::string>;
    std::atexit(remove_files);
  }
  g_files->push_back(instance_socket_path(identifier));
}

}  // namespace kelto::test
