#pragma once
// Whole files, written and read by tests.

#include <filesystem>
#include <optional>
#include <string>

namespace kelto::test {

// Writes `text` to `path` (replacing what was there), making its folders
// first; with `mode`, the file then has exactly those permissions.
void write_file(const std::filesystem::path& path, const std::string& text,
                std::optional<std::filesystem::perms> mode = std::nullopt);

// The file's bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace kelto::test
