#include "private_dirs.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kelto::test {

private_dirs::private_dirs() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelto-test.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("private_dirs: mkdtemp failed");
  m_root = tmpl;
  for (const char* sub : {"home", "config", "data", "cache", "state"}) std::filesystem::create_directories(m_root + "/" + sub);
  ::setenv("HOME", (m_root + "/home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (m_root + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (m_root + "/cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (m_root + "/state").c_str(), 1);
}

private_dirs::~private_dirs() {
  std::error_code ec;
  std::filesystem::remove_all(m_root, ec);
}

}  // namespace kelto::test
