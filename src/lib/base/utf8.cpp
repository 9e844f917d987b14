/*
 * Decodes one sequence at a time with decode, which reports how many bytes it used even when the
 * sequence is ill-formed. first_error scans for the first bad sequence. repair_from copies the
 * text before that point unchanged, then writes valid sequences as they are and one U+FFFD for
 * each failed decode, stepping by its length. append encodes a code point back into one to four
 * bytes.
 */
#include "kelto/utf8.hpp"

#include <cstdint>

namespace kelto::utf8 {

decoded decode(std::string_view s, std::size_t at) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};

  std::size_t need = 0;
  char32_t cp = 0;
  // Only the second byte's range depends on the lead. For E0 it is raised to A0, because E0 80 80
  // would be an overlong U+0000; such input is rejected after one byte.
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {U'\uFFFD', 1, false};  // continuation byte, C0, C1 or F5..FF
  }

  for (std::size_t i = 1; i <= need; ++i) {
    // A truncated sequence consumes the lead and the continuation bytes that matched, so E2 82 at
    // the end of the text gives length 2.
    if (at + i >= s.size()) return {U'\uFFFD', i, false};
    const std::uint8_t b = byte(at + i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    // The bad byte is not counted, so the next decode starts at it.
    if (!ok) return {U'\uFFFD', i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

namespace {

// Index of the first ill-formed sequence, or s.size().
std::size_t first_error(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<std::uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const decoded d = decode(s, i);
    if (!d.valid) break;
    i += d.length;
  }
  return i;
}

std::string repair_from(std::string_view s, std::size_t i) {
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 2);
  while (i < s.size()) {
    const decoded d = decode(s, i);
    if (d.valid)
      out.append(s.substr(i, d.length));
    else
      out.append("\xEF\xBF\xBD");
    i += d.length;
  }
  return out;
}

}  // namespace

bool is_valid(std::string_view s) noexcept { return first_error(s) == s.size(); }

std::string repair(std::string_view s) { return repair_from(s, first_error(s)); }

std::optional<std::string> repair_if_needed(std::string_view s) {
  const std::size_t i = first_error(s);
  if (i == s.size()) return std::nullopt;
  return repair_from(s, i);
}

void append(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 gives C0|0x03 and 80|0x29, the bytes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace kelto::utf8
