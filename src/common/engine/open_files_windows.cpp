#include "common/engine/open_files.hpp"

namespace ozk::detail {

// Windows shows no other process's open files without a driver's help.
FileUse file_use(const std::filesystem::path& /*file*/) {
  return FileUse::Unknown;
}

}  // namespace ozk::detail
