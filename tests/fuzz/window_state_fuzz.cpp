// Reading the window-geometry file. It must not crash; a table it accepts
// must be written in the file's form and read back to the same table.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "window_state_file.hpp"

namespace ws = fw::window_state;

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto table = ws::decode_table(text);
  if (!table) return 0;

  const std::string written = ws::encode_table(*table);
  if (table->empty() ? written != "{}" : (written.size() < 2 || written.front() != '{' || written.back() != '}'))
    fail("the written table is not one JSON object", written);
  const auto again = ws::decode_table(written);
  if (!again) fail("a written table does not read back", written);
  if (*again != *table) fail("a written table reads back to another table", written);
  if (ws::encode_table(*again) != written) fail("writing a table twice gives two texts", written);
  return 0;
}
