#pragma once
// The desktop's default application, replaced by a recorder: a shell script
// that writes down the one address (or file path) it is handed. It is
// installed in a private home's XDG folders (its desktop entry and
// mimeapps.list) as the default for the types a test names, such as
// "x-scheme-handler/https" or "text/plain", so the desktop starts it where
// it would start the user's browser.
//
// Each run writes its argument into dir(), to a file of its own named after
// its process id; the file is written aside and renamed, so it is whole
// once it is there. Before that, each run writes down the soft limit on
// open descriptors it inherited (`ulimit -Sn`). The desktop's launcher
// starts the script detached: a test that wants to reap the runs makes
// itself their subreaper.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "private_dirs.hpp"

namespace kelto::test {

struct recorded_run {
  pid_t pid = 0;
  std::string address;
};

class address_recorder {
 public:
  // The file name of the recorder's desktop entry, in data_home()/applications.
  static constexpr std::string_view entry = "kelto-recorder.desktop";

  // Installs the recorder in `dirs` as the default application for each of
  // `types`. `then` is more shell the script runs once it has recorded (to
  // wait until the test releases it, say).
  address_recorder(const private_dirs& dirs, const std::vector<std::string>& types, const std::string& then = "");

  // Where the runs write.
  const std::string& dir() const { return m_dir; }
  // The recorder program.
  const std::string& script() const { return m_script; }
  // The soft descriptor limit the latest run inherited, as `ulimit -Sn`
  // prints it ("" before any run).
  std::string inherited_descriptor_limit() const;

  // The runs recorded so far, lowest process id first; their files are
  // removed, so each run is handed out once.
  std::vector<recorded_run> take() const;

 private:
  std::string m_dir;
  std::string m_script;
  std::string m_limit_file;
};

}  // namespace kelto::test
