#include "address_recorder.hpp"

#include <algorithm>
#include <filesystem>

#include "files.hpp"

namespace kelto::test {

namespace fs = std::filesystem;

namespace {

// The shell for one run: its argument to "<dir>/.<pid>", renamed to
// "<dir>/<pid>" once written, then `then`. No shell ever reads the argument
// as code.
std::string script_body(const std::string& limit_file, const std::string& dir, const std::string& then) {
  return "#!/bin/sh\n"
         // The soft limit on open descriptors it inherited, for the tests of
         // what the app passes on to the programs it starts; written before
         // the address, so it is there once the run is recorded.
         "ulimit -Sn > '" + limit_file + "'\n"
         "printf '%s' \"$1\" > '" + dir + "/.'$$ && mv '" + dir + "/.'$$ '" + dir + "/'$$\n" + then;
}

}  // namespace

address_recorder::address_recorder(const private_dirs& dirs, const std::vector<std::string>& types,
                                   const std::string& then)
    : m_dir(dirs.root() + "/seen"), m_script(dirs.root() + "/bin/recorder"), m_limit_file(dirs.root() + "/recorder-nofile") {
  fs::create_directories(m_dir);
  write_file(m_script, script_body(m_limit_file, m_dir, then.empty() || then.ends_with('\n') ? then : then + "\n"),
             fs::perms::owner_all);
  std::string mime_types, defaults = "[Default Applications]\n";
  for (const auto& type : types) {
    mime_types += type + ";";
    defaults += type + "=" + std::string(entry) + "\n";
  }
  write_file(fs::path(dirs.data_home()) / "applications" / entry,
             "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" + m_script +
                 " %u\nMimeType=" + mime_types + "\n");
  write_file(fs::path(dirs.config_home()) / "mimeapps.list", defaults);
}

std::vector<recorded_run> address_recorder::take() const {
  std::vector<std::pair<pid_t, fs::path>> files;
  for (const auto& e : fs::directory_iterator(m_dir)) {
    const auto name = e.path().filename().string();
    if (!name.empty() && name[0] != '.') files.emplace_back(static_cast<pid_t>(std::stol(name)), e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<recorded_run> runs;
  for (const auto& [pid, path] : files) {
    runs.push_back({pid, read_file(path)});
    fs::remove(path);
  }
  return runs;
}

std::string address_recorder::inherited_descriptor_limit() const {
  std::string limit = read_file(m_limit_file);
  while (!limit.empty() && limit.back() == '\n') limit.pop_back();
  return limit;
}

}  // namespace kelto::test
