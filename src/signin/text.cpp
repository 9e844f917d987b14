// UTF-8 and Unicode White_Space helpers for reading requests.
#include <cstdint>
#include <string>
#include <string_view>

#include "kelto/signin/server.hpp"
#include "kelto/utf8.hpp"

namespace kelto::signin {

bool is_valid_utf8(std::string_view bytes) { return kelto::utf8::is_valid(bytes); }

std::string decode_utf8_lossy(std::string_view bytes) { return kelto::utf8::repair(bytes); }

// Tab through carriage return count too, so a trailing "\r\n" is trimmed and never joins a word.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // begin stays at the size and end at zero until a byte that is not white space is seen; all
  // white space or empty text gives an empty view.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = kelto::utf8::decode(text, i);
    // Invalid sequences are kept as text, never trimmed.
    if (!d.valid || !is_white_space(d.code_point)) {
      if (begin == text.size()) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  if (begin >= end) return {};
  return text.substr(begin, end - begin);
}

std::pair<std::string_view, std::string_view> method_and_target(std::string_view line) {
  std::string_view words[2];
  std::size_t found = 0;
  std::size_t word_start = std::string_view::npos;
  // Running to i == size treats the end of the line as white space, so a last word is closed; "GET
  // /cb?x HTTP/1.1\r\n" gives "GET" and "/cb?x", and scanning stops after two words.
  for (std::size_t i = 0; i <= line.size() && found < 2;) {
    bool space = true;
    std::size_t len = 1;
    if (i < line.size()) {
      const auto d = kelto::utf8::decode(line, i);
      space = d.valid && is_white_space(d.code_point);
      len = d.length;
    }
    if (space) {
      if (word_start != std::string_view::npos) {
        words[found++] = line.substr(word_start, i - word_start);
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += len;
  }
  return {words[0], words[1]};
}

}  // namespace kelto::signin
