#pragma once
// The application's configuration folder.

#include <optional>
#include <string>
#include <string_view>

namespace fw {

// $XDG_CONFIG_HOME/<identifier>, else $HOME/.config/<identifier>; nullopt
// when neither is set to an absolute path.
std::optional<std::string> config_dir_for(std::string_view identifier);

}  // namespace fw
