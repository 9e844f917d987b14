// Page command invocations: argument access (settling: command_settle.cpp).

#include <charconv>
#include <string>

#include "invocation.hpp"

namespace fw {

namespace {

// A double the way a JSON reader shows it: shortest round-trip digits in plain
// notation, always with a decimal point ("1.0", "1.5", "100000000000000000000.0").
std::string show_float(double v) {
  // 400 bytes fits the longest fixed-notation double; the smallest subnormal needs more than 320
  // characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // to_chars fails only when the buffer is too small, and then "0.0" stands in.
  if (ec != std::errc()) return "0.0";
  std::string out(buf, end);
  // Fixed notation prints a whole value without a point: 100.0 comes out as "100" and becomes
  // "100.0" here.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// Builds the type-mismatch text for an argument that should be a string, showing a scalar inline:
// 7 gives "invalid type: integer `7`, expected a string". Strings appear JSON-quoted through dump,
// and a discarded value reads as null.
std::string describe_unexpected_json(const nlohmann::json& value) {
  using t = nlohmann::json::value_t;
  std::string kind;
  switch (value.type()) {
    case t::null: kind = "null"; break;
    case t::boolean: kind = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`"; break;
    case t::number_integer: kind = "integer `" + std::to_string(value.get<std::int64_t>()) + "`"; break;
    case t::number_unsigned: kind = "integer `" + std::to_string(value.get<std::uint64_t>()) + "`"; break;
    case t::number_float: kind = "floating point `" + show_float(value.get<double>()) + "`"; break;
    case t::string: kind = "string " + value.dump(); break;
    case t::array: kind = "sequence"; break;
    case t::object: kind = "map"; break;
    case t::binary: kind = "byte array"; break;
    case t::discarded: kind = "null"; break;
  }
  return "invalid type: " + kind + ", expected a string";
}

// For example, ("notify", "title", "r") gives "invalid args `title` for command `notify`: r".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

const std::string& command_name(const command_invocation& call) { return call.get().name; }
const std::string& command_window_label(const command_invocation& call) { return call.get().window_label; }
app_handle command_app_handle(const command_invocation& call) { return call.get().app; }

// Arguments that are not an object get the same missing-key text as an absent key. A key holding
// any other type gets the type description.
result<std::string> command_arg(const command_invocation& call, std::string_view key) {
  const auto& c = call.get();
  const auto missing = [&] {
    return kelto::unexpected(
        "args", argument_error(c.name, key, "command " + c.name + " missing required key " + std::string(key)));
  };
  if (!c.args.is_object()) return missing();
  auto it = c.args.find(key);
  if (it == c.args.end()) return missing();
  if (!it->is_string()) return kelto::unexpected("args", argument_error(c.name, key, describe_unexpected_json(*it)));
  return it->get<std::string>();
}

}  // namespace fw
