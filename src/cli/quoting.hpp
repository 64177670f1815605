#pragma once

// How the program shows what it did not write itself. Every word that comes from the
// command line, the repository or the file system (a branch, a command word, an option or
// its value, a path, a file name) and every text from outside (a line of git's, the
// system's description of an error, a stored value) goes through one of these before it is
// printed. They share one rule: what holds a control character or a byte that is not UTF-8
// is shown as quote_name (common/text.hpp) shows it, so that nothing that drives a terminal
// or starts a line of its own is printed raw; everything else is shown as people wrote it.
// Nothing here writes to the console.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace ozk::cli {

// A name in a sentence: quote_name and quote_path, plain when nothing in it needs an escape.

// A word that the sentence sets off in single quotes, as the usage errors name what was
// typed: 'pul'. One that holds anything unprintable is shown as quote_name shows it, in its
// double quotes.
std::string quoted_word(std::string_view word);

// Text from outside that is no name (a line of git's, an error's description, a stored
// value) as it is, or, when it holds anything unprintable, as quote_name shows it.
std::string printable_text(std::string_view text);

// The text as one word of the platform's shell, for commands that people copy: unchanged
// when it holds nothing the shell treats specially, else quoted. POSIX: any bytes, in
// single quotes, or as $'...' with escapes when they hold a control character or a byte
// that is not UTF-8, so that the shell reads the word back to the same bytes. Windows: in
// double quotes, which cmd and PowerShell both take; neither can spell a control character,
// so such text is shown as quote_name shows it. quoting_posix.cpp, quoting_windows.cpp.
std::string shell_word(std::string_view text);
// A path as such a word: its bytes on POSIX, its text on Windows.
std::string shell_path(const std::filesystem::path& path);
// The command that removes a file: "rm -f -- WORD" on POSIX, "del WORD" on Windows (cmd's
// command, and PowerShell's name for Remove-Item).
std::string remove_file_command(const std::filesystem::path& file);

}  // namespace ozk::cli
