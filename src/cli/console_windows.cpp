#include <windows.h>

#include <shellapi.h>

#include <string_view>

#include "cli/console.hpp"
#include "common/text.hpp"

namespace ozk::cli {

// argv holds the arguments in the ANSI code page, which loses what it cannot represent; the
// wide command line keeps every character.
std::vector<std::string> command_line_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::wstring_view arg(wide[i]);
    args.push_back(utf16_to_utf8_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(arg.data()), arg.size())));
  }
  ::LocalFree(wide);
  return args;
}

void use_utf8_console() {
  ::SetConsoleOutputCP(CP_UTF8);
}

// Only a console has a console mode; a pipe or a file (also a mintty window's pipe) has none.
bool error_output_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace ozk::cli
