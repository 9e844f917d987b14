#pragma once
// The sign-in token stays out of what a test prints: a failure message that
// shows a callback address shows it as ".../cb?st=<token>". The token follows
// the query key `st`, plain or percent-encoded inside another address.

#include <regex>
#include <string>

namespace kelto::test {

inline std::string masked(const std::string& text) {
  static const std::regex token("((?:\\?|&|%3[fF]|%26)st(?:=|%3[dD]))[A-Za-z0-9]+");
  return std::regex_replace(text, token, "$1<token>");
}

}  // namespace kelto::test
