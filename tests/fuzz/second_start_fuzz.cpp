// Decoding the message a second start sends to the first instance
// (working directory, two zero bytes, arguments separated by zero bytes).
// It must not crash; what it accepts must be UTF-8 and encode back to a
// message that decodes to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "single_instance_protocol.hpp"

namespace si = fw::single_instance;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = si::is_valid_utf8(bytes);

  const auto decoded = si::decode_message(bytes);
  if (decoded.has_value() != valid) fail("decode_message accepts exactly the UTF-8 messages");

  // Repairing gives UTF-8, and leaves UTF-8 unchanged.
  const std::string repaired = si::to_utf8_lossy(bytes);
  if (!si::is_valid_utf8(repaired)) fail("to_utf8_lossy gave bytes that are not UTF-8");
  if (valid && repaired != bytes) fail("to_utf8_lossy changed UTF-8 text");

  if (!decoded) return 0;
  if (decoded->args.empty()) fail("a decoded message has no argument list");
  for (const auto& a : decoded->args) {
    if (a.find('\0') != std::string::npos) fail("an argument holds a zero byte");
  }
  if (decoded->cwd.find(std::string_view("\0\0", 2)) != std::string::npos) fail("the directory holds the separator");

  // What a second start would send for the decoded values decodes to them.
  const std::string encoded = si::encode_message(decoded->cwd, decoded->args);
  const auto again = si::decode_message(encoded);
  if (!again || *again != *decoded) fail("encode_message does not round-trip a decoded message");
  // A message that holds the separator is its own encoding.
  if (bytes.find(std::string_view("\0\0", 2)) != std::string_view::npos && encoded != bytes)
    fail("a message with the separator does not encode back to its bytes");
  return 0;
}
