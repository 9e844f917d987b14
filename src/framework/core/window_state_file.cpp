#include "window_state_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelto/json_quote.hpp"
#include "kelto/unique_fd.hpp"

namespace fw::window_state {

namespace {

constexpr std::array<std::string_view, 10> member_names = {
    "width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"};

// One scalar JSON value as the SAX parser reports it.
struct scalar {
  enum class kind { null, boolean, integer, floating, string } what = kind::null;
  bool flag = false;
  // Integers: nlohmann reports non-negative ones as unsigned, negative ones
  // as signed; both fit here once `negative` is known.
  bool negative = false;
  std::uint64_t magnitude = 0;
};

template <class T>
bool to_integer(const scalar& v, T& out) {
  if (v.what != scalar::kind::integer) return false;
  if (v.negative) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (v.magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1) return false;
      out = static_cast<T>(-static_cast<std::int64_t>(v.magnitude - 1) - 1);
      return true;
    } else {
      return false;
    }
  }
  if (v.magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(v.magnitude);
  return true;
}

bool assign(window_geometry& g, std::size_t member, const scalar& v) {
  const auto to_bool = [&](bool& out) {
    if (v.what != scalar::kind::boolean) return false;
    out = v.flag;
    return true;
  };
  switch (member) {
    case 0: return to_integer(v, g.width);
    case 1: return to_integer(v, g.height);
    case 2: return to_integer(v, g.x);
    case 3: return to_integer(v, g.y);
    case 4: return to_integer(v, g.prev_x);
    case 5: return to_integer(v, g.prev_y);
    case 6: return to_bool(g.maximized);
    case 7: return to_bool(g.visible);
    case 8: return to_bool(g.decorated);
    case 9: return to_bool(g.fullscreen);
    default: return false;
  }
}

// nlohmann's DOM keeps only one of two equal member names, so repeated
// members are found with a SAX reader that checks each geometry as it
// streams past.
class table_reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  geometry_table table;

  bool null() override { return value({}); }
  bool boolean(bool val) override { return value({scalar::kind::boolean, val}); }
  bool number_integer(number_integer_t val) override {
    const bool neg = val < 0;
    const auto mag = neg ? static_cast<std::uint64_t>(-(val + 1)) + 1 : static_cast<std::uint64_t>(val);
    return value({scalar::kind::integer, false, neg, mag});
  }
  bool number_unsigned(number_unsigned_t val) override { return value({scalar::kind::integer, false, false, val}); }
  bool number_float(number_float_t, const string_t&) override { return value({scalar::kind::floating}); }
  bool string(string_t&) override { return value({scalar::kind::string}); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (m_skip > 0) return ++m_skip, true;
    switch (m_level) {
      case level::before:
        m_level = level::table;
        return true;
      case level::table:
        m_level = level::geometry_object;
        m_geometry = {};
        m_seen = 0;
        m_member.reset();
        return true;
      case level::geometry_object:
        if (!m_member) return ++m_skip, true;  // value of a member we don't know
        return false;
      default:
        return false;
    }
  }

  bool end_object() override {
    if (m_skip > 0) return --m_skip, true;
    if (m_level == level::geometry_object) {
      if (m_seen != all_members) return false;
      table[m_label] = m_geometry;
      m_level = level::table;
      return true;
    }
    if (m_level == level::table) {
      m_level = level::after;
      return true;
    }
    return false;
  }

  bool start_array(std::size_t) override {
    if (m_skip > 0) return ++m_skip, true;
    if (m_level == level::table) {
      m_level = level::geometry_array;
      m_geometry = {};
      m_index = 0;
      return true;
    }
    if (m_level == level::geometry_object && !m_member) return ++m_skip, true;
    return false;
  }

  bool end_array() override {
    if (m_skip > 0) return --m_skip, true;
    if (m_level != level::geometry_array || m_index != member_names.size()) return false;
    table[m_label] = m_geometry;
    m_level = level::table;
    return true;
  }

  bool key(string_t& val) override {
    if (m_skip > 0) return true;
    if (m_level == level::table) {
      m_label = val;
      return true;
    }
    if (m_level == level::geometry_object) {
      m_member.reset();
      for (std::size_t i = 0; i < member_names.size(); ++i)
        if (val == member_names[i]) m_member = i;
      return true;
    }
    return false;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class level { before, table, geometry_object, geometry_array, after };
  static constexpr unsigned all_members = (1u << member_names.size()) - 1;

  bool value(const scalar& v) {
    if (m_skip > 0) return true;
    if (m_level == level::geometry_object) {
      if (!m_member) return true;  // a member of another name is skipped
      const unsigned bit = 1u << *m_member;
      if (m_seen & bit) return false;  // repeated member
      m_seen |= bit;
      return assign(m_geometry, *m_member, v);
    }
    if (m_level == level::geometry_array) {
      if (m_index >= member_names.size()) return false;
      return assign(m_geometry, m_index++, v);
    }
    return false;  // the table, or a label's value, is not a scalar
  }

  level m_level = level::before;
  int m_skip = 0;  // nesting depth inside a skipped member's value
  std::string m_label;
  window_geometry m_geometry;
  std::optional<std::size_t> m_member;
  unsigned m_seen = 0;
  std::size_t m_index = 0;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool make_directories(const std::string& dir) {
  if (dir.empty()) return false;
  for (std::size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One entry as it stands in the file, from the two spaces before its label
// to its closing brace.
void append_entry(std::string& out, const std::string& label, const window_geometry& g) {
  out += "  " + kelto::json_quote(label) + ": {\n";
  const auto number = [&](std::string_view name, auto v, bool last = false) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out += "    \"" + std::string(name) + "\": " + std::string(buf, end) + (last ? "\n" : ",\n");
  };
  const auto flag = [&](std::string_view name, bool v, bool last = false) {
    out += "    \"" + std::string(name) + "\": " + (v ? "true" : "false") + (last ? "\n" : ",\n");
  };
  number("width", g.width);
  number("height", g.height);
  number("x", g.x);
  number("y", g.y);
  number("prev_x", g.prev_x);
  number("prev_y", g.prev_y);
  flag("maximized", g.maximized);
  flag("visible", g.visible);
  flag("decorated", g.decorated);
  flag("fullscreen", g.fullscreen, true);
  out += "  }";
}

// The bytes around the entries of a table that is not empty: "{\n" before,
// ",\n" between two, "\n}" after.
constexpr std::size_t frame_bytes = 4;
constexpr std::size_t separator_bytes = 2;

constexpr std::string_view main_label = "main";
constexpr std::string_view popup_prefix = "pop";

// The number of a pop-up's label ("pop" and a number from 1 up, as the
// application names them), as its digits; empty for any other label.
std::string_view popup_number(std::string_view label) {
  if (label.size() <= popup_prefix.size() || label.substr(0, popup_prefix.size()) != popup_prefix) return {};
  const std::string_view digits = label.substr(popup_prefix.size());
  if (digits.front() == '0') return {};
  for (const char c : digits)
    if (c < '0' || c > '9') return {};
  return digits;
}

// Whether `a` is left out of a file that is too large before `b`: labels no
// window of the application takes first, then pop-ups from the highest
// number down.
bool left_out_before(std::string_view a, std::string_view b) {
  const std::string_view na = popup_number(a), nb = popup_number(b);
  if (na.empty() != nb.empty()) return na.empty();
  if (na.empty()) return a > b;
  // Compared as digits, so no label's number can overflow.
  if (na.size() != nb.size()) return na.size() > nb.size();
  return na > nb;
}

}  // namespace

std::string encode_table(const geometry_table& table) {
  if (table.empty()) return "{}";
  std::string out = "{\n";
  bool first_label = true;
  for (const auto& [label, g] : table) {
    if (!first_label) out += ",\n";
    first_label = false;
    append_entry(out, label, g);
  }
  out += "\n}";
  return out;
}

geometry_table within_file_limit(const geometry_table& table, std::size_t limit) {
  std::size_t total = frame_bytes;
  // Every label but main's, with the bytes it takes, its separator included.
  std::vector<std::pair<std::string_view, std::size_t>> droppable;
  std::string entry;
  for (const auto& [label, g] : table) {
    entry.clear();
    append_entry(entry, label, g);
    total += entry.size() + separator_bytes;
    if (label != main_label) droppable.emplace_back(label, entry.size() + separator_bytes);
  }
  // One separator fewer than entries.
  total -= separator_bytes;
  if (table.empty() || total <= limit) return table;

  std::sort(droppable.begin(), droppable.end(),
            [](const auto& a, const auto& b) { return left_out_before(a.first, b.first); });
  geometry_table kept = table;
  for (const auto& [label, bytes] : droppable) {
    if (total <= limit) break;
    kept.erase(std::string(label));
    total -= bytes;
  }
  return kept;
}

std::optional<geometry_table> decode_table(std::string_view text) {
  table_reader reader;
  if (!nlohmann::json::sax_parse(text, &reader)) return std::nullopt;
  return std::move(reader.table);
}

namespace {

// The whole of a regular file of at most `limit` bytes; nullopt otherwise.
std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  // O_NONBLOCK: a fifo in the file's place must not hold the start-up.
  const kelto::unique_fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!fd) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
    // The size may change while it is read: never read past the limit.
    std::string buf(limit + 1, '\0');
    std::size_t have = 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      have += static_cast<std::size_t>(n);
      if (n == 0 || have == buf.size()) {
        if (have <= limit) {
          buf.resize(have);
          text = std::move(buf);
        }
        break;
      }
    }
  }
  return text;
}

}  // namespace

geometry_table load_table(const std::string& path) {
  const auto text = read_file(path, largest_file_bytes);
  if (!text) return {};
  return decode_table(*text).value_or(geometry_table{});
}

bool save_table(const std::string& dir, const std::string& filename, const geometry_table& table) {
  if (!make_directories(dir)) return false;
  const std::string target = dir + "/" + filename;
  // Same folder as the target, so the rename never crosses file systems.
  const std::string temp = target + "." + std::to_string(::getpid()) + ".tmp";
  kelto::unique_fd fd{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (!fd && errno == EEXIST) {
    // Left by an earlier crashed run that had our process id.
    (void)::unlink(temp.c_str());
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  }
  if (!fd) return false;
  // The table is encoded once; only a table too large for the file is
  // trimmed and encoded again.
  std::string text = encode_table(table);
  if (text.size() > largest_file_bytes) text = encode_table(within_file_limit(table));
  const bool written = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
  // A write the file system deferred can fail only here.
  const bool closed = ::close(fd.release()) == 0;
  if (!written || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
    (void)::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace fw::window_state
