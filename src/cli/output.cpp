/*
 * Writes each line with its own newline, results to standard output and failures to standard
 * error; print puts the results first and drops them without notice when with_results is false.
 */
#include "cli/output.hpp"

#include <iostream>
#include <string>

#include "cli/options.hpp"

namespace ozk::cli {

void print_result(std::string_view line) {
  std::cout << line << '\n';
}

void print_error(std::string_view message) {
  std::cerr << program_name << ": " << message << '\n';
}

void print_detail(std::string_view message) {
  print_error(message);
}

void print(const Messages& messages, bool with_results) {
  if (with_results) {
    for (const std::string& line : messages.out) {
      print_result(line);
    }
  }
  for (const std::string& line : messages.err) {
    print_error(line);
  }
}

}  // namespace ozk::cli
