// UTF-8 and Unicode White_Space helpers for reading requests.
#include <cstdint>
#include <string>
#include <string_view>

#include "kelto/signin/server.hpp"

namespace kelto::signin {
namespace {

struct decoded {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes consumed; for an invalid sequence, its longest valid prefix (at least 1)
  bool valid = false;
};

// Decodes the sequence at `at`, rejecting overlong forms, surrogates and
// values above U+10FFFF. An invalid sequence consumes its maximal valid
// prefix, so that each one becomes a single U+FFFD in lossy decoding.
decoded decode_at(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need = 0;
  char32_t cp = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (at + i >= s.size()) return {0, i, false};
    const std::uint8_t b = byte(at + i);
    const bool ok = (i == 1) ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {0, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = decode_at(bytes, i);
    if (d.valid)
      out.append(bytes.substr(i, d.length));
    else
      out.append("\xEF\xBF\xBD");
    i += d.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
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
  for (std::size_t i = 0; i <= line.size() && found < 2;) {
    bool space = true;
    std::size_t len = 1;
    if (i < line.size()) {
      const auto d = decode_at(line, i);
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
