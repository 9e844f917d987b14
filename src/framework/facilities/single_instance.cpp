// The single-instance facility: a second start hands its working directory
// and arguments to the running instance and ends with status 0; the first
// instance listens for such starts and calls the application's callback.

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "framework/plugins.hpp"
#include "single_instance_protocol.hpp"

namespace fw {

namespace {

namespace si = single_instance;

// "" when the working directory cannot be determined (removed, or not
// reachable from our root).
std::string current_directory() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.c_str());
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// The process's arguments, argument 0 first. The framework is not handed
// argv, so they come from the kernel's copy.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

class single_instance_facility final : public plugin {
 public:
  explicit single_instance_facility(second_instance_callback callback) : m_callback(std::move(callback)) {}

  std::string name() const override { return "single-instance"; }

  result<void> setup(const app_handle& app) override {
    const std::string path = si::socket_path(app_config(app).identifier);
    if (!si::socket_path_fits(path)) return {};

    switch (si::try_hand_over(path, si::encode_message(current_directory(), process_arguments()))) {
      case si::start_role::handed_over:
        // A second start is no failure and says nothing: end here, before
        // any window, without running the rest of the build or any exit
        // handler of the half-built application.
        ::_exit(0);
      case si::start_role::ordinary:
        return {};
      case si::start_role::first_instance:
        break;
    }

    if (!si::clear_stale_socket_file(path)) return {};
    std::shared_ptr<si::listener> listener = si::listener::bind(path);
    if (!listener) return {};

    // Removes the socket file at the end of the run (only if it is still the
    // one bound here).
    add_resource_release(app, [listener] { listener->stop(); });

    auto callback = m_callback;
    auto handle = clone_app_handle(app);
    const bool started = listener->start([callback, handle](si::message msg) {
      static thread_local bool named = false;
      if (!named) {
        set_thread_name("single-instance");
        named = true;
      }
      if (callback) callback(handle, std::move(msg.args), std::move(msg.cwd));
    });
    // Without its thread nobody would read the socket: later starts would
    // hand over into the void. Run on as an ordinary instance instead.
    if (!started) listener->stop();
    return {};
  }

 private:
  second_instance_callback m_callback;
};

}  // namespace

std::shared_ptr<plugin> single_instance_plugin(second_instance_callback callback) {
  return std::make_shared<single_instance_facility>(std::move(callback));
}

}  // namespace fw
