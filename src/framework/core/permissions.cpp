/*
 * Decides whether a page may call a command. label_pattern and compile_origin_pattern build the
 * label globs and the remote origin patterns that grants hold. check_command weighs a
 * RuntimeAuthority's denied and then allowed grants against the calling page's origin and labels.
 * A refusal comes back as its text, and permission as nullopt.
 */
#include <string>

#include "framework/context.hpp"
#include "kelto/glob.hpp"

namespace fw {

bool label_pattern::matches(std::string_view label) const { return kelto::glob_match(source, label); }

result<label_pattern> label_pattern::compile(std::string source) {
  // Refusing an empty pattern here means every label_pattern holds a non-empty glob.
  if (source.empty()) return kelto::unexpected("glob", "empty window label pattern");
  return label_pattern{std::move(source)};
}

result<remote_context> compile_origin_pattern(std::string source) {
  auto init = kelto::url::parse_constructor_string(source);
  if (!init) return kelto::unexpected(init.error());
  if (!init->search || init->search->empty()) init->search = "*";
  if (!init->hash || init->hash->empty()) init->hash = "*";
  if (!init->pathname || init->pathname->empty() || *init->pathname == "/") init->pathname = "*";
  auto pattern = kelto::url::url_pattern::create(*init);
  if (!pattern) return kelto::unexpected(pattern.error());
  return remote_context{std::move(*pattern), std::move(source)};
}

namespace {

bool context_matches(const CommandGrant& grant, const page_origin& origin) {
  // A local grant admits only local pages. A remote grant never admits a local page, nor an
  // address that failed to parse.
  if (std::holds_alternative<local_context>(grant.context)) return origin.local;
  if (origin.local || !origin.address) return false;
  return std::get<remote_context>(grant.context).pattern.test(*origin.address);
}

bool labels_match(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label) {
  // A match in either the webview list or the window list is enough; a grant with both lists empty
  // matches no page.
  for (const auto& p : grant.webviews)
    if (p.matches(webview_label)) return true;
  for (const auto& p : grant.windows)
    if (p.matches(window_label)) return true;
  return false;
}

}  // namespace

std::optional<std::string> check_command(const RuntimeAuthority& authority, std::string_view command,
                                         std::string_view window_label, std::string_view webview_label,
                                         const page_origin& origin) {
  const auto refusal = [&] { return "Command " + std::string(command) + " not allowed by ACL"; };

  // Deny grants are checked on context alone, ignoring labels, and before any allow grant, so a
  // matching deny wins over every allow.
  if (auto it = authority.denied.find(std::string(command)); it != authority.denied.end()) {
    for (const auto& grant : it->second)
      if (context_matches(grant, origin)) return refusal();
  }
  if (auto it = authority.allowed.find(std::string(command)); it != authority.allowed.end()) {
    for (const auto& grant : it->second)
      if (context_matches(grant, origin) && labels_match(grant, window_label, webview_label)) return std::nullopt;
  }
  // With no grant for the command, or none whose context and labels both match, the command is
  // refused by default.
  return refusal();
}

}  // namespace fw
