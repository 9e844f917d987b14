#pragma once
// A private home: HOME and the XDG config, data, cache and state folders in a
// fresh temporary folder, removed at the end. By default this process moves
// into it (make it before anything reads those variables, before build_app);
// `for_children` only makes the folders, for programs started with
// environment().

#include <map>
#include <string>

namespace kelto::test {

class private_dirs {
 public:
  enum class scope { this_process, for_children };
  explicit private_dirs(scope s = scope::this_process);
  ~private_dirs();
  private_dirs(const private_dirs&) = delete;
  private_dirs& operator=(const private_dirs&) = delete;

  const std::string& root() const { return m_root; }
  std::string home() const { return m_root + "/home"; }
  std::string config_home() const { return m_root + "/config"; }
  std::string data_home() const { return m_root + "/data"; }
  // HOME and XDG_{CONFIG,DATA,CACHE,STATE}_HOME, pointing into root().
  std::map<std::string, std::string> environment() const;

 private:
  std::string m_root;
};

}  // namespace kelto::test
