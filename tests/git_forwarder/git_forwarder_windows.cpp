// git.exe for the Windows test run under Wine. The Linux git cannot serve a Windows
// program's pipes, so this program hands each invocation to the host's git through the
// server in git_forwarder_server.py, listening on 127.0.0.1 at the port named by
// OZK_GIT_FORWARDER_PORT. It never interprets git's arguments: the server runs git with them
// and this program relays git's outputs and exits with git's exit status.
//
// Both directions carry frames: one type byte, the payload's length as 32 bits big-endian,
// then the payload.
//   to the server    'A' an argument, 'D' the current directory, 'E' NAME=value of one
//                    GIT_* variable (UTF-8 text each), 'G' the end of the request;
//                    then 'I' bytes of standard input and 'i' its end
//   from the server  'O' bytes of standard output, 'R' bytes of standard error,
//                    'X' the exit status (32 bits big-endian, two's complement)
//
// Closing the connection before 'X' (this process being terminated, for instance) makes the
// server end git and everything it started.

#include <winsock2.h>
#include <ws2tcpip.h>
// <windows.h> after <winsock2.h>, which it would otherwise replace with the old <winsock.h>.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cwchar>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/windows_env.hpp"
#include "common/text.hpp"

namespace {

// git's own status for a fatal error.
constexpr int kFatal = 128;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::uint32_t kMaxFrame = 64U * 1024U * 1024U;

std::optional<std::string> utf8(std::wstring_view wide) {
  return ozk::utf16_to_utf8(std::u16string(wide.begin(), wide.end()));
}

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kChunkSize));
    DWORD written = 0;
    if (WriteFile(handle, bytes.data(), size, &written, nullptr) == FALSE) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

int fail(std::string_view message) {
  write_all(GetStdHandle(STD_ERROR_HANDLE), "git forwarder: " + std::string(message) + "\n");
  return kFatal;
}

std::optional<std::uint16_t> forwarder_port() {
  const std::optional<std::wstring> value = ozk::detail::read_wide_env(L"OZK_GIT_FORWARDER_PORT");
  if (!value || value->empty()) {
    return std::nullopt;
  }
  unsigned long port = 0;
  for (const wchar_t digit : *value) {
    if (digit < L'0' || digit > L'9') {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned long>(digit - L'0');
    if (port > 65535) {
      return std::nullopt;
    }
  }
  if (port == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

void append_frame(std::string& out, char type, std::string_view payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  out += type;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += static_cast<char>((size >> shift) & 0xFFU);
  }
  out += payload;
}

bool send_all(SOCKET socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), kChunkSize));
    const int sent = send(socket, bytes.data(), size, 0);
    if (sent == SOCKET_ERROR) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool receive_exactly(SOCKET socket, char* data, std::size_t size) {
  while (size > 0) {
    const int got =
        recv(socket, data, static_cast<int>(std::min<std::size_t>(size, kChunkSize)), 0);
    if (got <= 0) {
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

struct Frame {
  char type = 0;
  std::string payload;
};

std::optional<Frame> receive_frame(SOCKET socket) {
  std::array<unsigned char, 5> header{};
  if (!receive_exactly(socket, reinterpret_cast<char*>(header.data()), header.size())) {
    return std::nullopt;
  }
  std::uint32_t size = 0;
  for (std::size_t i = 1; i < header.size(); ++i) {
    size = (size << 8) | header[i];
  }
  if (size > kMaxFrame) {
    return std::nullopt;
  }
  Frame frame{static_cast<char>(header[0]), std::string(size, '\0')};
  if (!receive_exactly(socket, frame.payload.data(), size)) {
    return std::nullopt;
  }
  return frame;
}

// The GIT_* variables, which steer git (GIT_TERMINAL_PROMPT, GIT_CONFIG_GLOBAL, ...); the
// rest of the environment names Windows things that mean nothing to the host's git.
std::optional<std::vector<std::string>> git_variables() {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) {
    return std::vector<std::string>{};
  }
  std::optional<std::vector<std::string>> variables{std::in_place};
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    if (_wcsnicmp(entry, L"GIT_", 4) != 0) {
      continue;
    }
    auto text = utf8(entry);
    if (!text) {
      variables.reset();
      break;
    }
    variables->push_back(*std::move(text));
  }
  FreeEnvironmentStringsW(block);
  return variables;
}

std::optional<std::string> current_directory() {
  std::wstring dir(GetCurrentDirectoryW(0, nullptr), L'\0');
  dir.resize(GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data()));
  return utf8(dir);
}

// The request's frames, or the reason why it cannot be made.
std::expected<std::string, std::string> request(int argc, wchar_t** argv) {
  std::string frames;
  for (int i = 1; i < argc; ++i) {
    const auto argument = utf8(argv[i]);
    if (!argument) {
      return std::unexpected("an argument is not valid Unicode text");
    }
    append_frame(frames, 'A', *argument);
  }
  const auto dir = current_directory();
  if (!dir) {
    return std::unexpected("the current directory is not valid Unicode text");
  }
  append_frame(frames, 'D', *dir);
  const auto variables = git_variables();
  if (!variables) {
    return std::unexpected("a GIT_ variable is not valid Unicode text");
  }
  for (const std::string& variable : *variables) {
    append_frame(frames, 'E', variable);
  }
  append_frame(frames, 'G', {});
  return frames;
}

void relay_stdin(SOCKET socket) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  std::string frame;
  if (input != nullptr && input != INVALID_HANDLE_VALUE) {
    std::array<char, kChunkSize> buffer{};
    DWORD got = 0;
    while (ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) !=
               FALSE &&
           got > 0) {
      frame.clear();
      append_frame(frame, 'I', std::string_view(buffer.data(), got));
      if (!send_all(socket, frame)) {
        return;
      }
    }
  }
  frame.clear();
  append_frame(frame, 'i', {});
  send_all(socket, frame);
}

std::int32_t exit_status(std::string_view payload) {
  std::uint32_t value = 0;
  for (const char byte : payload) {
    value = (value << 8) | static_cast<unsigned char>(byte);
  }
  return static_cast<std::int32_t>(value);
}

// git's outputs until its exit status; kFatal when the connection ends before it.
int relay_outputs(SOCKET socket) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  while (const auto frame = receive_frame(socket)) {
    if (frame->type == 'X' && frame->payload.size() == 4) {
      return exit_status(frame->payload);
    }
    // A reader that went away ends git, as a closed pipe would end it on its own platform.
    if ((frame->type == 'O' && !write_all(out, frame->payload)) ||
        (frame->type == 'R' && !write_all(err, frame->payload))) {
      return kFatal;
    }
  }
  return fail("the connection to the host's git ended before git did");
}

int forward(SOCKET socket, std::uint16_t port, int argc, wchar_t** argv) {
  const auto frames = request(argc, argv);
  if (!frames) {
    return fail(frames.error());
  }
  const BOOL no_delay = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
             sizeof no_delay);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  if (!send_all(socket, *frames)) {
    return fail("cannot send the request");
  }
  // Left running: it may wait on standard input that never ends, and the process's exit
  // ends it.
  std::thread(relay_stdin, socket).detach();
  return relay_outputs(socket);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const auto port = forwarder_port();
  if (!port) {
    return fail("OZK_GIT_FORWARDER_PORT does not name a port");
  }
  WSADATA data{};
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return fail("cannot start Winsock");
  }
  const SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (socket == INVALID_SOCKET) {
    return fail("cannot create a socket");
  }
  const int status = forward(socket, *port, argc, argv);
  closesocket(socket);
  return status;
}
