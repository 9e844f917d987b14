#pragma once
// A private home for one test process: HOME and the XDG config, data, cache
// and state folders point into a fresh temporary folder, removed at the end.
// Make it before anything reads those variables (before build_app).

#include <string>

namespace kelto::test {

class private_dirs {
 public:
  private_dirs();
  ~private_dirs();
  private_dirs(const private_dirs&) = delete;
  private_dirs& operator=(const private_dirs&) = delete;

  const std::string& root() const { return m_root; }
  std::string config_home() const { return m_root + "/config"; }
  std::string data_home() const { return m_root + "/data"; }

 private:
  std::string m_root;
};

}  // namespace kelto::test
