#include "latin1_messages.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <filesystem>
#include <system_error>

#include "child_process.hpp"
#include "common/text.hpp"

namespace ozk::test {
namespace {

constexpr const char* kLocaleName = "fr_FR.ISO-8859-1";

// The property the tests need, rather than the locale's name: strerror's text is not UTF-8.
bool messages_are_not_utf8() {
  return !is_valid_utf8(std::generic_category().message(EACCES));
}

// setlocale changes the whole process; the guard is for tests that run no threads.
// NOLINTBEGIN(concurrency-mt-unsafe)
bool switch_to(const char* name) {
  return std::setlocale(LC_ALL, name) != nullptr && messages_are_not_utf8();
}

std::string current_locale() {
  return std::setlocale(LC_ALL, nullptr);
}

void restore_locale(const std::string& name) {
  // The name came from setlocale itself, so it is accepted again.
  static_cast<void>(std::setlocale(LC_ALL, name.c_str()));
}
// NOLINTEND(concurrency-mt-unsafe)

bool use_installed_locale() {
  constexpr std::array kNames{kLocaleName, "fr_FR.iso88591", "fr_FR.ISO8859-1", "fr_FR"};
  return std::ranges::any_of(kNames, switch_to);
}

}  // namespace

ScopedLatin1Messages::ScopedLatin1Messages() : saved_locale_(current_locale()) {
  if (!use_installed_locale() && !use_generated_locale()) {
    restore_locale(saved_locale_);
  }
}

ScopedLatin1Messages::~ScopedLatin1Messages() {
  restore_locale(saved_locale_);
}

bool ScopedLatin1Messages::use_generated_locale() {
  if (!find_on_path("localedef")) {
    unavailable_ = "no ISO-8859-1 locale is installed and localedef is not on PATH";
    return false;
  }
  locale_dir_.emplace();
  const std::filesystem::path compiled = locale_dir_->path() / kLocaleName;
  // localedef exits with 1 for mere warnings; what counts is the compiled locale.
  static_cast<void>(
      run_child("localedef", {"-i", "fr_FR", "-f", "ISO-8859-1", path_to_text(compiled)}));
  if (!std::filesystem::is_directory(compiled)) {
    unavailable_ = "localedef cannot compile fr_FR for ISO-8859-1 (locale sources missing?)";
    return false;
  }
  locale_path_.emplace("LOCPATH", path_to_text(locale_dir_->path()));
  if (!switch_to(kLocaleName)) {
    unavailable_ = "strerror's texts are not translated to French (no libc message catalogue)";
    return false;
  }
  return true;
}

}  // namespace ozk::test
