/*
 * Creates a unique temporary root with home and XDG subfolders, optionally points this process's
 * environment at them, and deletes the whole tree on destruction.
 */
#include "private_dirs.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kelto::test {

private_dirs::private_dirs(scope s) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl in place with a unique name and creates that folder.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("private_dirs: mkdtemp failed");
  m_root = tmpl;
  for (const char* sub : {"home", "config", "data", "cache", "state"}) std::filesystem::create_directories(m_root + "/" + sub);
  if (s == scope::this_process) {
    for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
    // Outside a desktop session the engine still needs a runtime folder.
    if (!std::getenv("XDG_RUNTIME_DIR")) {
      const std::string runtime = m_root + "/runtime";
      std::filesystem::create_directories(runtime);
      // owner_all gives mode 0700, the permissions a runtime folder is expected to have.
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
  }
}

private_dirs::~private_dirs() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(m_root, ec);
}

std::map<std::string, std::string> private_dirs::environment() const {
  return {{"HOME", m_root + "/home"},
          {"XDG_CONFIG_HOME", m_root + "/config"},
          {"XDG_DATA_HOME", m_root + "/data"},
          {"XDG_CACHE_HOME", m_root + "/cache"},
          {"XDG_STATE_HOME", m_root + "/state"}};
}

}  // namespace kelto::test
