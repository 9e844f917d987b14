/*
 * Parses JSON text into a json tree and writes it back out compactly for failure reports. A json
 * value holds a type tag plus one field per kind, and only the field for its type is meaningful.
 * json_reader is a recursive-descent parser over a string_view with one cursor. value looks at the
 * first character and hands off to string_value, to the object and array loops that recurse into
 * value, to the literals or to a number scan. parse then demands that only white space follows the
 * top value. read_json_file loads a whole file into the reader, and dump with quote renders a
 * value.
 */
#pragma once
// A small JSON reader for the WPT conformance files. JSON strings are UTF-16;
// they come out as UTF-8, and a lone surrogate becomes U+FFFD exactly as the
// Web IDL USVString conversion of the URL APIs does (the `lone_surrogate` flag
// records it so a runner can report such cases).

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto/utf8.hpp"

namespace kelto_test {

struct json {
  enum kind { null, boolean, number, string, array, object } type = null;
  bool b = false;
  double num = 0;
  std::string str;
  bool lone_surrogate = false;
  std::vector<json> items;                          // array
  // Duplicate keys are all kept, and find and operator[] return the first one.
  std::vector<std::pair<std::string, json>> members;  // object, in file order

  bool is_null() const { return type == null; }
  bool is_string() const { return type == string; }
  bool is_object() const { return type == object; }
  bool is_array() const { return type == array; }
  const json* find(std::string_view key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // A missing key yields a shared static null value instead of failing, so chained lookups on
  // absent keys simply give null.
  const json& operator[](std::string_view key) const {
    static const json empty;
    const json* v = find(key);
    return v ? *v : empty;
  }
  // The raw text of this value, re-serialised compactly (for failure reports).
  std::string dump() const;
  // Whether any string in this value had a lone surrogate.
  bool any_lone_surrogate() const {
    if (lone_surrogate) return true;
    for (const auto& i : items)
      if (i.any_lone_surrogate()) return true;
    for (const auto& m : members)
      if (m.second.any_lone_surrogate()) return true;
    return false;
  }
};

class json_reader {
 public:
  explicit json_reader(std::string_view text) : m_s(text) {}

  // m_i is never reset, so each reader parses once; a second call starts at the end and returns
  // nullopt.
  std::optional<json> parse() {
    json v;
    if (!value(v)) return std::nullopt;
    ws();
    if (m_i != m_s.size()) return std::nullopt;
    return v;
  }

 private:
  void ws() {
    while (m_i < m_s.size() && (m_s[m_i] == ' ' || m_s[m_i] == '\n' || m_s[m_i] == '\r' || m_s[m_i] == '\t')) ++m_i;
  }
  bool lit(std::string_view word) {
    if (m_s.substr(m_i, word.size()) != word) return false;
    m_i += word.size();
    return true;
  }
  // Reads exactly four hex digits of either case, so "00e9" gives 0xE9. The cursor has already
  // moved on when this fails, but a failure ends the parse anyway.
  bool hex4(std::uint32_t& v) {
    if (m_i + 4 > m_s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = m_s[m_i++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // Expects m_i on the opening quote and leaves it just past the closing one. Unescaped bytes,
  // control and non-ASCII ones included, are copied as they are. Running out of text before the
  // closing quote fails.
  bool string_value(std::string& out, bool& lone) {
    ++m_i;  // opening quote
    while (m_i < m_s.size()) {
      char c = m_s[m_i++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (m_i >= m_s.size()) return false;
      char e = m_s[m_i++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            std::size_t save = m_i;
            std::uint32_t low;
            if (m_i + 1 < m_s.size() && m_s[m_i] == '\\' && m_s[m_i + 1] == 'u' && (m_i += 2, hex4(low)) &&
                low >= 0xdc00 && low <= 0xdfff) {
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else {
              m_i = save;
              cp = 0xfffd;
              lone = true;
            }
          } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            cp = 0xfffd;
            lone = true;
          }
          kelto::utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool value(json& v) {
    ws();
    if (m_i >= m_s.size()) return false;
    char c = m_s[m_i];
    if (c == '"') {
      v.type = json::string;
      return string_value(v.str, v.lone_surrogate);
    }
    if (c == '{') {
      v.type = json::object;
      ++m_i;
      ws();
      if (m_i < m_s.size() && m_s[m_i] == '}') {
        ++m_i;
        return true;
      }
      for (;;) {
        ws();
        if (m_i >= m_s.size() || m_s[m_i] != '"') return false;
        std::string key;
        // The key's lone-surrogate flag lands in this local and is then discarded.
        bool lone = false;
        if (!string_value(key, lone)) return false;
        ws();
        if (m_i >= m_s.size() || m_s[m_i] != ':') return false;
        ++m_i;
        json member;
        if (!value(member)) return false;
        v.members.emplace_back(std::move(key), std::move(member));
        ws();
        // After a comma the loop requires another key, so a trailing comma before '}' fails. In
        // arrays a trailing comma fails too, because ']' cannot start a value.
        if (m_i < m_s.size() && m_s[m_i] == ',') {
          ++m_i;
          continue;
        }
        if (m_i < m_s.size() && m_s[m_i] == '}') {
          ++m_i;
          return true;
        }
        return false;
      }
    }
    if (c == '[') {
      v.type = json::array;
      ++m_i;
      ws();
      if (m_i < m_s.size() && m_s[m_i] == ']') {
        ++m_i;
        return true;
      }
      for (;;) {
        json item;
        if (!value(item)) return false;
        v.items.push_back(std::move(item));
        ws();
        if (m_i < m_s.size() && m_s[m_i] == ',') {
          ++m_i;
          continue;
        }
        if (m_i < m_s.size() && m_s[m_i] == ']') {
          ++m_i;
          return true;
        }
        return false;
      }
    }
    if (lit("null")) {
      v.type = json::null;
      return true;
    }
    if (lit("true")) {
      v.type = json::boolean;
      v.b = true;
      return true;
    }
    if (lit("false")) {
      v.type = json::boolean;
      v.b = false;
      return true;
    }
    // The scan takes any run of sign, dot, exponent and digit characters. std::stod converts the
    // longest numeric prefix of that run and throws std::invalid_argument when there is none, as
    // for "-".
    std::size_t start = m_i;
    while (m_i < m_s.size() && (std::string_view("+-.eE0123456789").find(m_s[m_i]) != std::string_view::npos)) ++m_i;
    if (start == m_i) return false;
    v.type = json::number;
    v.num = std::stod(std::string(m_s.substr(start, m_i - start)));
    return true;
  }

  // This is only a view, so the text must outlive the reader. In read_json_file the temporary
  // string lasts to the end of the full expression, which is past parse.
  std::string_view m_s;
  std::size_t m_i = 0;
};

inline std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

inline std::string json::dump() const {
  switch (type) {
    case null: return "null";
    case boolean: return b ? "true" : "false";
    case number: {
      std::ostringstream o;
      // Default stream formatting keeps six significant digits, so 1234567 prints as 1.23457e+06
      // and may not match the file's text.
      o << num;
      return o.str();
    }
    case string: return quote(str);
    case array: {
      std::string out = "[";
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i].dump();
      return out + "]";
    }
    case object: {
      std::string out = "{";
      for (std::size_t i = 0; i < members.size(); ++i)
        out += (i ? "," : "") + quote(members[i].first) + ":" + members[i].second.dump();
      return out + "}";
    }
  }
  return "";
}

inline std::optional<json> read_json_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Gives nullopt both when the file cannot be opened and when its text does not parse.
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return json_reader(ss.str()).parse();
}

}  // namespace kelto_test
