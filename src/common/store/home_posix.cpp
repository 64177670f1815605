// Unix: the XDG data directory (Linux and the other Unix systems) or Application Support
// (macOS).

#include "common/settings.hpp"
#include "common/store/env.hpp"
#include "common/store/home.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

// HOME as it is; an empty value is used, as an empty USERPROFILE is on Windows.
std::filesystem::path user_home() {
  const auto home = detail::read_env("HOME");
  if (!home) {
    detail::fatal_stop("HOME must be set", detail::debug_string(home.error()));
  }
  return text_to_path(*home);
}

}  // namespace

std::filesystem::path default_home_dir() {
#ifdef __APPLE__
  return user_home() / "Library" / "Application Support" / "ozk";
#else
  // The XDG Base Directory rules ignore a relative XDG_DATA_HOME.
  if (const auto data_home = detail::read_env("XDG_DATA_HOME")) {
    const std::filesystem::path dir = text_to_path(*data_home);
    if (dir.is_absolute()) {
      return dir / "ozk";
    }
  }
  return user_home() / ".local" / "share" / "ozk";
#endif
}

}  // namespace ozk
