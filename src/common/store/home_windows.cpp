// Windows: the per-user local application data folder.

#include "common/settings.hpp"
#include "common/store/env.hpp"
#include "common/store/home.hpp"
#include "common/text.hpp"

namespace ozk {

std::filesystem::path default_home_dir() {
  if (const auto local = detail::read_env("LOCALAPPDATA"); local && !local->empty()) {
    return text_to_path(*local) / "ozk";
  }
  // Unlike LOCALAPPDATA, an empty USERPROFILE is used: it yields a relative path.
  const auto profile = detail::read_env("USERPROFILE");
  if (!profile) {
    detail::fatal_stop("LOCALAPPDATA or USERPROFILE must be set on Windows",
                       detail::debug_string(profile.error()));
  }
  return text_to_path(*profile) / "AppData" / "Local" / "ozk";
}

}  // namespace ozk
