// Windows: the runner converts its UTF-8 arguments to UTF-16, which is exact for well-formed
// UTF-16 only; a lone surrogate has no UTF-8 form and would arrive as U+FFFD.

#include <string_view>

#include "common/runner/path_argument.hpp"
#include "common/text.hpp"

namespace ozk::detail {

std::optional<std::string> path_argument(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
}

}  // namespace ozk::detail
