// The default home directory as home_posix.cpp determines it, for help and the man page.

#include "cli/usage.hpp"

namespace ozk::cli {

std::string default_home_description() {
#ifdef __APPLE__
  return "~/Library/Application Support/ozk.";
#else
  return "$XDG_DATA_HOME/ozk when XDG_DATA_HOME is an absolute path, else ~/.local/share/ozk.";
#endif
}

}  // namespace ozk::cli
