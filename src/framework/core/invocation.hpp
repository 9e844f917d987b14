#pragma once
// The private side of a page command call, shared by the backend that creates
// it and the public accessors in commands.hpp.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/commands.hpp"

namespace fw {

struct command_invocation::impl {
  std::string name;
  std::string window_label;
  nlohmann::json args;  // the page's argument object (any JSON value)
  app_handle app;
  // Delivers the outcome to the page; called at most once, on the main thread.
  // `ok` false carries the rejection text as a JSON string.
  std::function<void(bool ok, nlohmann::json value)> settle;
  bool settled = false;
};

// "invalid type: integer `5`, expected a string" and the like: the way a JSON
// reader describes a value of the wrong kind.
std::string describe_unexpected_json(const nlohmann::json& value);

// The argument error text: "invalid args `<key>` for command `<name>`: <reason>".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace fw
