#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/settings.hpp"
#include "common/store/env.hpp"
#include "common/store/file.hpp"
#include "common/store/home.hpp"
#include "common/text.hpp"

namespace ozk {
namespace {

// Whatever kind of entry is there counts: only a failed status query leads to creation. The
// settings file may hold secrets, so what is created is private to the user.
std::filesystem::path ensure_exists(std::filesystem::path dir, std::string_view failure_message,
                                    std::optional<std::string> variable = std::nullopt) {
  std::error_code status_error;
  static_cast<void>(std::filesystem::status(dir, status_error));
  if (!status_error) {
    return dir;
  }
  if (auto created = detail::create_private_directories(dir); !created) {
    throw HomeDirectoryError(std::string(failure_message) + ": " + debug_string(created.error()),
                             dir, std::move(variable), created.error());
  }
  return dir;
}

}  // namespace

namespace detail {

void fatal_stop(std::string_view message, std::string_view reason) {
  std::string text(message);
  text += ": ";
  text += reason;
  throw FatalError(text);
}

}  // namespace detail

std::filesystem::path home_dir() {
  // A value that is not valid text counts as unset; blanks are a name like any other.
  if (const auto override_dir = detail::read_env("OZK_HOME");
      override_dir && !override_dir->empty()) {
    return ensure_exists(text_to_path(*override_dir), "Failed to create OZK_HOME directory",
                         "OZK_HOME");
  }
  return ensure_exists(default_home_dir(), "Failed to create ozk home directory");
}

std::filesystem::path settings_path() {
  return home_dir() / "settings.json";
}

}  // namespace ozk
