// The runtime's fatal report and the threads it names.

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "framework/app.hpp"

namespace fw {
namespace {

thread_local std::optional<std::string> t_thread_name;
// Set on a thread started by run_on_context_thread: a fatal report there also
// says that the context could not be created.
thread_local bool t_context_thread = false;

long current_tid() { return static_cast<long>(::syscall(SYS_gettid)); }

std::string thread_name() {
  if (t_thread_name) return *t_thread_name;
  if (current_tid() == static_cast<long>(::getpid())) return "main";
  return "<unnamed>";
}

// Source paths arrive as the compiler saw them (absolute here); the report
// shows them from the project's top folder, which is what a reader can open.
std::string_view display_path(std::string_view file) {
  for (std::string_view top : {"/src/", "/tests/", "/bench/", "/config/"}) {
    if (auto at = file.rfind(top); at != std::string_view::npos) return file.substr(at + 1);
  }
  return file;
}

}  // namespace

void set_thread_name(std::string name) {
  // The kernel keeps at most 15 bytes; the report keeps the whole name.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
  t_thread_name = std::move(name);
}

void fatal(std::string_view message, std::source_location where) {
  std::string report = "\nthread '" + thread_name() + "' (" + std::to_string(current_tid()) + ") panicked at ";
  report += display_path(where.file_name());
  report += ":" + std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n";
  report += message;
  report += "\nnote: run under gdb (`gdb -batch -ex run -ex bt --args <program>`) to print a backtrace\n";
  if (t_context_thread) report += "the generated context panicked during creation\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

namespace {

struct context_thread_start {
  std::string name;
  std::function<void()> body;
};

void* context_thread_main(void* raw) noexcept {
  auto* start = static_cast<context_thread_start*>(raw);
  set_thread_name(start->name);
  t_context_thread = true;
  try {
    start->body();
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("the context thread ended with an unknown exception");
  }
  return nullptr;
}

std::string os_error_debug(int code) {
  return "Os { code: " + std::to_string(code) + ", message: \"" + std::strerror(code) + "\" }";
}

}  // namespace

void run_on_context_thread_erased(std::string name, std::size_t stack_bytes, std::function<void()> body) {
  constexpr std::size_t mib = 1024 * 1024;
  const std::string what = "unable to create thread with " + std::to_string(stack_bytes / mib) + "MiB stack: ";
  context_thread_start start{std::move(name), std::move(body)};
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) fatal(what + os_error_debug(rc));
  if (int rc = ::pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    ::pthread_attr_destroy(&attr);
    fatal(what + os_error_debug(rc));
  }
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, context_thread_main, &start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) fatal(what + os_error_debug(rc));
  ::pthread_join(thread, nullptr);
}

}  // namespace fw
