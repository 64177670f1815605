#pragma once

// The machine's name, as people know it, for the messages of the commits a sync makes.

#include <string>

namespace ozk::detail {

// The system's host name (POSIX: gethostname; Windows: the DNS host name), "unknown host"
// when the system does not tell it.
std::string host_name();

}  // namespace ozk::detail
