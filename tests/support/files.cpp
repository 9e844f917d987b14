/*
 * Whole-file helpers for tests: write_file makes any missing parent folders, truncates and writes
 * in binary mode, then replaces the permissions when asked; read_file copies the stream's buffer
 * into a string.
 */
#include "files.hpp"

#include <fstream>
#include <sstream>

namespace kelto::test {

void write_file(const std::filesystem::path& path, const std::string& text, std::optional<std::filesystem::perms> mode) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  if (mode) std::filesystem::permissions(path, *mode, std::filesystem::perm_options::replace);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kelto::test
