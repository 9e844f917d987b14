// Hosts: https://url.spec.whatwg.org/#host-parsing and
// https://url.spec.whatwg.org/#host-serializing.

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <vector>

#include "internal.hpp"
#include "kelto/ascii.hpp"
#include "kelto/utf8.hpp"

namespace kelto::url::detail {

namespace {

// Builds a "url" error whose message carries the text and, in parentheses, the validation error
// name.
kelto::unexpected_t<kelto::error> host_failure(std::string_view name, std::string_view text) {
  return kelto::unexpected("url", "invalid URL: " + std::string(text) + " (" + std::string(name) + ")");
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// c must already have passed is_ascii_hex; any other character falls into the upper-case branch.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// https://url.spec.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain(unsigned char c) noexcept {
  // Adds the C0 controls, '%' and DEL to the forbidden host code points.
  return is_forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// A number too large for any IPv4 part; parts are capped here so that huge
// inputs cannot overflow and still count as out of range.
constexpr std::uint64_t k_ipv4_cap = std::uint64_t{1} << 40;

// https://url.spec.whatwg.org/#ipv4-number-parser
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix such as "0x" reads as 0; "0" alone stays decimal, because the octal case needs
  // two characters.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      d = c - '0';
      // Octal excludes 8 and 9, so "08" is not a number.
      if (d >= radix) return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Capping at 2^40 keeps value*16 far below 2^64, and a capped part still fails every IPv4
    // range check.
    if (value > k_ipv4_cap) value = k_ipv4_cap;
  }
  return value;
}

// Always returns at least one part: "" gives one empty part, and "a." gives "a" plus an empty
// part, which lets callers use back() unchecked.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  // One trailing dot is dropped, as in "1.2.3.4.", but a lone empty part means no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  // Catches hex and octal last parts such as "0x1f"; "com" fails here, so "example.com" is not a
  // number.
  return parse_ipv4_number(last).has_value();
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xff);
    if (i != 0) out.push_back('.');
  }
  return out;
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  // Drops the empty part left by one trailing dot; a second empty part stays and fails the number
  // parse.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return host_failure("IPv4-too-many-parts", "an IPv4 address has more than four parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return host_failure("IPv4-non-numeric-part", "an IPv4 address has a part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return host_failure("IPv4-out-of-range-part", "an IPv4 address part exceeds 255");
  // The last number fills the bytes the earlier parts leave, so its limit is 256^(5 - count): 2^8
  // with four parts and 2^32 with one.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return host_failure("IPv4-out-of-range-part", "an IPv4 address is out of range");
  std::uint64_t ipv4 = numbers.back();
  // Each earlier part takes one byte from the top; "0x7f.1" gives 127 << 24 plus 1, serialized as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return serialize_ipv4(static_cast<std::uint32_t>(ipv4));
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  // best starts at 1 and only a strictly longer run replaces it, so single zeros are never chosen
  // and ties keep the earlier run.
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    auto piece = address[static_cast<std::size_t>(i)];
    if (ignore0 && piece == 0) continue;
    ignore0 = false;
    // The compressed run writes one ':' after the previous piece's separator, or "::" at the
    // start, and its zeros are then skipped up to the next non-zero piece; [1,0,0,2,0,0,0,3]
    // serializes as [1:0:0:2::3].
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // Lower-case hex without leading zeros; at most four digits, which fit buf.
    auto r = std::to_chars(buf, buf + sizeof buf, piece, 16);
    out.append(buf, r.ptr);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Positions past the end read as -1, which stands for end of input in every check below.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading "::" sets compress to slot 1 before any piece is read; "::1" then stores 1 in slot
  // 1, and the swaps move it to slot 7.
  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return host_failure("IPv6-invalid-compression", "an IPv6 address begins with a single ':'");
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return host_failure("IPv6-too-many-pieces", "an IPv6 address has more than eight pieces");
    if (at(p) == ':') {
      if (compress != -1) return host_failure("IPv6-multiple-compression", "an IPv6 address has more than one '::'");
      ++p;
      ++piece_index;
      // The slot passed over by the increment stays zero as part of the compressed run.
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits form one piece; a fifth digit stops the loop and then fails as an
    // invalid code point.
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0)
        return host_failure("IPv4-in-IPv6-invalid-code-point", "an IPv4 part of an IPv6 address is not a number");
      // The digits just read are decimal digits of an embedded IPv4 address, so parsing restarts
      // at them.
      p -= static_cast<std::size_t>(length);
      // The IPv4 part needs two free slots, so it may start at slot 6 at most.
      if (piece_index > 6)
        return host_failure("IPv4-in-IPv6-too-many-pieces", "an IPv6 address with IPv4 part has too many pieces");
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return host_failure("IPv4-in-IPv6-invalid-code-point", "an IPv4 part of an IPv6 address is malformed");
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char>(at(p))))
          return host_failure("IPv4-in-IPv6-invalid-code-point", "an IPv4 part of an IPv6 address is malformed");
        while (at(p) != -1 && is_ascii_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          // A leading zero fails, so "01" is rejected while "0" alone is accepted.
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return host_failure("IPv4-in-IPv6-invalid-code-point", "an IPv4 part of an IPv6 address has a leading 0");
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255)
            return host_failure("IPv4-in-IPv6-out-of-range-part", "an IPv4 part of an IPv6 address exceeds 255");
          ++p;
        }
        auto& slot = address[static_cast<std::size_t>(piece_index)];
        // Two dotted numbers fill one 16-bit piece: "1.2" gives 0x0102.
        slot = static_cast<std::uint16_t>(slot * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4)
        return host_failure("IPv4-in-IPv6-too-few-parts", "an IPv4 part of an IPv6 address has too few parts");
      // The inner loop only ends at end of input, so the whole address has been read.
      break;
    } else if (at(p) == ':') {
      ++p;
      // A trailing single ':' fails. The first ':' of a "::" is consumed here, and the second is
      // seen as the compression on the next pass.
      if (at(p) == -1) return host_failure("IPv6-invalid-code-point", "an IPv6 address ends in ':'");
    } else if (at(p) != -1) {
      return host_failure("IPv6-invalid-code-point", "an IPv6 address has an invalid code point");
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // The pieces after the compression point are moved to the end of the array, last first. "1::2"
    // gives [1,0,2] with compress 2 and piece_index 3, and one swap puts 2 in slot 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return host_failure("IPv6-too-few-pieces", "an IPv6 address has fewer than eight pieces");
  }
  return serialize_ipv6(address);
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host(static_cast<unsigned char>(c)))
      return host_failure("host-invalid-code-point", "the host contains a forbidden code point");
  // Only forbidden host code points fail; other bytes, '%' included, go to percent_encode with the
  // C0 control set.
  return percent_encode(input, encode_set::c0_control);
}

// The function-local static is initialized once even with concurrent callers; an open failure is
// kept as nullptr and never retried.
const UIDNA* uts46() {
  // Immutable after opening, so one instance serves every thread.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional processing keeps ß and ς instead of mapping them to ss and σ.
    const UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

// UTS #46 errors that the URL Standard's options turn off: CheckHyphens and
// VerifyDnsLength are false.
constexpr std::uint32_t k_ignored_idna_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// An ASCII domain is only lowercased: UTS #46 (Unicode 16) leaves ASCII
// labels, "xn--" ones included, as they are in ToASCII.
bool needs_processing(std::string_view domain) {
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// ICU 72 implements the IDNA mapping table of Unicode 15.0. Later tables
// map some code points that 15.0 disallows or maps otherwise: capital
// letters kept disallowed for IDNA2003 compatibility map to their small
// forms, five CJK compatibility ideographs to their corrected
// decompositions, capital sharp s to U+00DF, Hangul fillers and several
// invisible marks to nothing, and some newer letters to letters ICU knows.
// Those are applied here first so that ICU sees what the current table maps
// them to. The table is generated by scripts/gen-idna-patch.
struct idna_patch {
  std::uint32_t cp;
  std::string_view to;  // empty: the code point is ignored
};

constexpr idna_patch k_idna_patch[] = {
#include "idna_patch.inc"
};

// newer_idna_mapping's lower_bound needs ascending cp, so an unsorted table stops the build; equal
// cp values pass this check, and only the first of them is found.
static_assert(std::is_sorted(std::begin(k_idna_patch), std::end(k_idna_patch),
                             [](const idna_patch& a, const idna_patch& b) { return a.cp < b.cp; }));

const idna_patch* newer_idna_mapping(std::uint32_t cp) {
  auto it = std::lower_bound(std::begin(k_idna_patch), std::end(k_idna_patch), cp,
                             [](const idna_patch& p, std::uint32_t c) { return p.cp < c; });
  // lower_bound gives the first entry not below cp, which is a match only when its cp is equal.
  return it != std::end(k_idna_patch) && it->cp == cp ? it : nullptr;
}

// Returns nullopt when nothing changes.
std::optional<std::string> apply_newer_idna_mappings(std::string_view s) {
  std::optional<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = kelto::utf8::decode(s, i);
    const std::size_t len = d.length;
    // Only well-formed multi-byte sequences are looked up, so ASCII and ill-formed bytes are
    // copied unchanged.
    const idna_patch* patch = d.valid && len > 1 ? newer_idna_mapping(d.code_point) : nullptr;
    // The copy starts at the first patched code point and takes the untouched prefix, so text
    // without patched code points allocates nothing.
    if (patch && !out) out = std::string(s.substr(0, i));
    if (out) {
      if (patch)
        out->append(patch->to);
      else
        out->append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace


}  // namespace kelto::url::detail

namespace kelto::url {

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false.
result<std::string> domain_to_ascii(std::string_view domain) {
  using detail::host_failure;
  std::string ascii;
  // "EXAMPLE.com" becomes "example.com" with no call into ICU.
  if (!detail::needs_processing(domain)) {
    ascii.reserve(domain.size());
    for (char c : domain) ascii.push_back(kelto::ascii_lower(c));
  } else {
    std::string premapped;
    // premapped owns the rewritten text for as long as domain views it.
    if (auto m = detail::apply_newer_idna_mappings(domain)) {
      premapped = std::move(*m);
      domain = premapped;
    }
    const UIDNA* idna = detail::uts46();
    if (!idna) return host_failure("domain-to-ASCII", "IDNA is unavailable");
    // The cap keeps domain.size() * 2 + 64 and the int32_t casts passed to ICU within range.
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4))
      return host_failure("domain-to-ASCII", "the host is too long");
    // This is a first guess at the output size; if ICU needs more it reports the length, and the
    // second attempt allocates that plus one.
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode status = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &status);
      // An overflow on the second attempt is not retried and fails through U_FAILURE below.
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        out.assign(static_cast<std::size_t>(len) + 1, '\0');
        continue;
      }
      if (U_FAILURE(status)) return host_failure("domain-to-ASCII", "the host is not a valid domain");
      // Errors outside the ignored set fail the host even when ICU's status is success.
      if ((info.errors & ~detail::k_ignored_idna_errors) != 0)
        return host_failure("domain-to-ASCII", "the host is not a valid domain");
      out.resize(static_cast<std::size_t>(len));
      break;
    }
    ascii = std::move(out);
  }
  // An empty input, or an ICU result of length 0, fails here.
  if (ascii.empty()) return host_failure("domain-to-ASCII", "the host is empty");
  // Checked on the output of either path, so a '%' or a control character in an ASCII domain is
  // also refused.
  for (char c : ascii)
    if (detail::is_forbidden_domain(static_cast<unsigned char>(c)))
      return host_failure("domain-invalid-code-point", "the host contains a forbidden code point");
  return ascii;
}

}  // namespace kelto::url

namespace kelto::url::detail {

// https://url.spec.whatwg.org/#concept-host-parser
result<std::string> parse_host(std::string_view input, bool is_opaque) {
  // Bracketed hosts are IPv6 in either mode; "[" alone, or an unclosed "[::1", fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']')
      return host_failure("IPv6-unclosed", "an IPv6 address is missing the closing ']'");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string decoded = percent_decode(input);
  // Percent-decoded bytes need not be UTF-8, so ill-formed sequences become U+FFFD before ICU sees
  // them.
  if (auto fixed = kelto::utf8::repair_if_needed(decoded)) decoded = std::move(*fixed);
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace kelto::url::detail
