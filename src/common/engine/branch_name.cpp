// Branch names by git's rules for a branch (git check-ref-format --branch), checked here so
// that a name that git would read as a pattern, a range or two refspec halves never reaches
// it.

#include <algorithm>
#include <string_view>

#include "common/sync.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

// Control characters, and those that git gives a meaning in revisions, refspecs and patterns.
bool is_forbidden_byte(char c) {
  constexpr std::string_view kSpecial = " ~^:?*[\\";
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || kSpecial.find(c) != std::string_view::npos;
}

// An empty component is a leading, trailing or doubled slash.
bool is_valid_component(std::string_view component) {
  return !component.empty() && !component.starts_with('.') && !component.ends_with(".lock");
}

bool has_valid_components(std::string_view name) {
  for (;;) {
    const std::size_t slash = name.find('/');
    if (!is_valid_component(name.substr(0, slash)))
      return false;
    if (slash == std::string_view::npos)
      return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace

// Stricter than git in two ways. A name must be UTF-8 text: on Windows the arguments reach
// git as UTF-16, so other bytes could not arrive unchanged. "@" is refused, which git takes
// as a branch name but reads everywhere else as HEAD.
bool is_valid_branch_name(std::string_view name) {
  if (name.empty() || name == "@" || name == "HEAD" || name.starts_with('-') ||
      name.ends_with('.')) {
    return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) {
    return false;
  }
  return std::ranges::none_of(name, is_forbidden_byte) && is_valid_utf8(name) &&
         has_valid_components(name);
}

}  // namespace ozk
