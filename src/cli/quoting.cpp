/*
 * Makes outside text fit to print: whatever has_unprintable flags goes through quote_name, the
 * rest stays as written.
 */
#include "cli/quoting.hpp"

#include <string>

#include "common/text.hpp"

namespace ozk::cli {

std::string quoted_word(std::string_view word) {
  return has_unprintable(word) ? quote_name(word) : "'" + std::string(word) + "'";
}

std::string printable_text(std::string_view text) {
  return has_unprintable(text) ? quote_name(text) : std::string(text);
}

}  // namespace ozk::cli
