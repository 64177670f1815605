// Windows: CreateFileW(CREATE_NEW) + WriteFile + FlushFileBuffers, then MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.

#include <windows.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/store/file.hpp"

namespace ozk::detail {
namespace {

std::expected<void, IoError> write_all(HANDLE file, std::string_view content) {
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, content.data(), chunk, &written, nullptr)) {
      return std::unexpected(IoError::last_os_error());
    }
    content.remove_prefix(written);
  }
  return {};
}

std::expected<void, IoError> write_and_flush(HANDLE file, std::string_view content) {
  if (auto written = write_all(file, content); !written) {
    return written;
  }
  if (!FlushFileBuffers(file)) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<std::string, IoError> read_all(HANDLE file) {
  std::string content;
  std::array<char, std::size_t{16} * 1024> chunk{};
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      return std::unexpected(IoError::last_os_error());
    }
    if (got == 0) {
      return content;
    }
    content.append(chunk.data(), got);
  }
}

}  // namespace

// The new file's access rules are those that its directory passes on, as they are for the
// file that it replaces.
std::expected<void, IoError> write_new_file(const std::filesystem::path& file,
                                            std::string_view content,
                                            const std::filesystem::path& /*replaced*/) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(IoError::last_os_error());
  }
  auto result = write_and_flush(handle, content);
  if (!CloseHandle(handle) && result) {
    result = std::unexpected(IoError::last_os_error());
  }
  if (!result) {
    DeleteFileW(file.c_str());
  }
  return result;
}

std::expected<void, IoError> move_replacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// MoveFileExW does not honour the attribute on every system (Wine replaces the file), so it
// is checked here. A file that can no longer be queried is left to the move to report.
std::expected<void, IoError> check_writable(const std::filesystem::path& file) {
  const DWORD attributes = GetFileAttributesW(file.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return std::unexpected(IoError::from_os_code(ERROR_ACCESS_DENIED));
  }
  return {};
}

// Others may go on reading, writing and renaming the file while it is read, as with a C
// runtime stream.
std::expected<std::string, IoError> read_file(const std::filesystem::path& file) {
  const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(IoError::last_os_error());
  }
  auto content = read_all(handle);
  CloseHandle(handle);
  return content;
}

std::expected<void, IoError> create_private_directories(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return std::unexpected(IoError::from_error_code(error));
  }
  return {};
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(GetCurrentProcessId());
}

// OpenProcess fails with ERROR_INVALID_PARAMETER for an id that names no process; a
// process that has ended but whose handle someone still holds reports its exit code.
bool process_is_running(std::uint32_t id) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) {
    return GetLastError() != ERROR_INVALID_PARAMETER;
  }
  DWORD exit_code = 0;
  const bool running = !GetExitCodeProcess(process, &exit_code) || exit_code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace ozk::detail
