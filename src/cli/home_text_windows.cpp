// The default home directory as home_windows.cpp determines it, for help.

#include "cli/usage.hpp"

namespace ozk::cli {

std::string default_home_description() {
  return "%LOCALAPPDATA%\\ozk, or %USERPROFILE%\\AppData\\Local\\ozk when LOCALAPPDATA is not "
         "set.";
}

}  // namespace ozk::cli
