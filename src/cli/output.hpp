#pragma once

// Where the program's lines go: results to standard output, errors and what --verbose
// adds to standard error, each of those after the program's name.

#include <string_view>

#include "cli/pull_messages.hpp"

namespace ozk::cli {

void print_result(std::string_view line);

void print_error(std::string_view message);

// What --verbose adds goes where errors go: standard output keeps the result lines.
void print_detail(std::string_view message);

// The results (when `with_results`), then the failures.
void print(const Messages& messages, bool with_results);

}  // namespace ozk::cli
