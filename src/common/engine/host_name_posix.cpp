#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "common/engine/host_name.hpp"
#include "common/text.hpp"

namespace ozk::detail {

std::string host_name() {
  std::array<char, 256> name{};
  // A name that fills the buffer may lack its terminating NUL.
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0')
    return "unknown host";
  const std::string text(name.data(), ::strnlen(name.data(), name.size()));
  return is_valid_utf8(text) ? text : "unknown host";
}

}  // namespace ozk::detail
