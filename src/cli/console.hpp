#pragma once

// The program's side of the platform: its command line as UTF-8 text and a console that
// shows UTF-8 output. console_posix.cpp or console_windows.cpp.

#include <string>
#include <vector>

namespace ozk::cli {

// The arguments, program name first, as UTF-8 text (parts that are not valid become U+FFFD
// on Windows; POSIX arguments are passed on as they are).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Makes a console show the UTF-8 text that the program writes.
void use_utf8_console();

// Whether standard error goes to a terminal (a console on Windows), where someone watches.
bool error_output_is_terminal();

}  // namespace ozk::cli
