#pragma once

// A process locale whose system messages are not UTF-8, for tests of the texts made from
// them.

#include <optional>
#include <string>

#include "test_support.hpp"

namespace ozk::test {

// Switches the whole process (LC_ALL) to French in ISO-8859-1, where strerror's texts carry
// Latin-1 accents ("Permission non accord\xe9e"), and back at the end. An installed locale
// is used when there is one, else one made with localedef in a temporary directory (through
// LOCPATH). Not for tests that run threads: setlocale is process-wide.
class ScopedLatin1Messages {
 public:
  ScopedLatin1Messages();
  ~ScopedLatin1Messages();
  ScopedLatin1Messages(const ScopedLatin1Messages&) = delete;
  ScopedLatin1Messages& operator=(const ScopedLatin1Messages&) = delete;

  // Why the messages are not Latin-1 here (no such locale, no translations), or nullopt.
  [[nodiscard]] const std::optional<std::string>& unavailable() const { return unavailable_; }

 private:
  bool use_generated_locale();

  std::string saved_locale_;
  std::optional<TempDir> locale_dir_;
  std::optional<ScopedEnv> locale_path_;
  std::optional<std::string> unavailable_;
};

}  // namespace ozk::test
