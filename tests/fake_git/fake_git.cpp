// A stand-in for git, built as `git` (`git.exe` on Windows) alone in a directory of its own,
// which tests put first on PATH. It is driven in one of two ways.
//
// 1. Scripted, for tests of the runner itself: `git ozk-fake OP...` runs its operations from
//    left to right and then exits with 0.
//
//      out:TEXT         writes TEXT to standard output (escapes below)
//      err:TEXT         writes TEXT to standard error
//      exit:N           exits with code N at once
//      sleep:MS         sleeps MS milliseconds
//      wait-file:PATH   waits until PATH exists, for at most 120 s (then fails with exit code 2)
//      ignore-term      ignores SIGTERM from here on (POSIX; nothing on Windows)
//      exit0-on-term:PATH  exits with 0 when SIGTERM arrives, after writing "0" to PATH
//                       (POSIX; nothing on Windows, where termination cannot be caught)
//      pid-file:PATH    writes its process id, in decimal, to PATH
//      hold-open:PATH   creates PATH, which must not exist, and keeps it open until the fake
//                       ends, as git holds a lock file that it has just created
//      grandchild:PATH  starts a process that inherits both output streams, ignores SIGTERM
//                       and sleeps 60 s; its process id goes to PATH
//      escapee:PATH     the same, but in a session of its own (setsid), out of reach of
//                       signals to the child's process group (POSIX; on Windows as grandchild)
//      cat              copies standard input to standard output up to end-of-file
//      fill:N           writes N bytes of 'x' to standard output, a megabyte per write
//      fill-err:N       the same to standard error
//      die              ends itself as by a crash: SIGKILL on POSIX, TerminateProcess on Windows
//      args             writes each of the remaining arguments followed by a NUL byte
//
// 2. By rules, for tests that run real git command lines. Environment variables:
//
//      FAKE_GIT_REAL   the real git; invocations that no rule ends go to it (exec on POSIX).
//                      Without it, such an invocation fails with exit code 1.
//      FAKE_GIT_RULES  rules separated by ';' or line ends; the first that matches applies.
//      FAKE_GIT_LOG    a file to which each invocation appends one line: its arguments,
//                      each in double quotes with \ escapes, separated by blanks.
//
//    rule    = pattern ":" action { "," action }
//    pattern = a subcommand ("rebase": the first argument that is not a global option
//              such as "-C <path>"), or an option ("--initial-branch": matches that argument
//              and "--initial-branch=..."), or "*" (every invocation)
//    action  = "stdout=TEXT" | "stderr=TEXT" | "sleep=MS" | "exit=N" | "real"
//    The actions run in order; "exit=N" ends the invocation with N, "real" hands it on to
//    FAKE_GIT_REAL, and a rule without either ends it with 0. Examples:
//      rebase:stderr=error: could not apply 1234abc\n,exit=1
//      rebase:sleep=60000
//      --initial-branch:stderr=error: unknown option `initial-branch'\n,exit=129
//      fetch:sleep=200,real
//
// TEXT escapes: \n \r \t \0 \\ \xHH, and a backslash before any other character (such as
// ; , or :) stands for that character.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.hpp"

#ifdef _WIN32
#include <windows.h>

#include "common/base/utf16.hpp"
#include "common/base/windows_env.hpp"
#include "common/runner/process.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

enum class Stream { out, err };

// ---- The platform: writing, reading, signals, starting processes --------------------------
#ifdef _WIN32

void write_all(Stream stream, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      std::exit(3);
    }
    bytes.remove_prefix(written);
  }
}

// Bytes read from standard input; 0 at end of file.
std::size_t read_input(char* buffer, std::size_t size) {
  DWORD count = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &count,
                nullptr)) {
    return 0;  // ERROR_BROKEN_PIPE: the writer is gone
  }
  return count;
}

std::optional<std::string> env(const char* name) {
  const std::optional<std::wstring> value = ozk::detail::read_wide_env(ozk::detail::to_wide(name));
  if (!value) {
    return std::nullopt;
  }
  return ozk::detail::from_wide_lossy(*value);
}

void ignore_term() {}
void exit0_on_term(const std::string& /*path*/) {}
[[noreturn]] void die() {
  TerminateProcess(GetCurrentProcess(), 9);
  std::exit(9);
}
std::uint32_t own_pid() {
  return GetCurrentProcessId();
}

// Starts `program` with `args`, inheriting the standard handles; 0 if it cannot be started.
HANDLE start_process(const std::wstring& program, const std::vector<std::string>& args) {
  std::wstring line = ozk::detail::to_wide(ozk::detail::windows_command_line("git", args));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return nullptr;
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

std::uint32_t start_grandchild(bool /*own_session*/) {
  const HANDLE process = start_process(own_path(), {"ozk-fake", "sleep:60000"});
  if (process == nullptr) {
    std::exit(3);
  }
  const std::uint32_t pid = GetProcessId(process);
  CloseHandle(process);
  return pid;
}

[[noreturn]] void run_real(const std::string& real, const std::vector<std::string>& args) {
  const HANDLE process = start_process(ozk::detail::to_wide(real), args);
  if (process == nullptr) {
    write_all(Stream::err, "fake git: cannot start " + real + "\n");
    std::exit(1);
  }
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  std::exit(static_cast<int>(code));
}

#else

void write_all(Stream stream, std::string_view bytes) {
  const int fd = stream == Stream::out ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      std::exit(3);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t read_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, size);
    if (count >= 0)
      return static_cast<std::size_t>(count);
    if (errno != EINTR)
      return 0;
  }
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void ignore_term() {
  static_cast<void>(::signal(SIGTERM, SIG_IGN));
}

// Created by the SIGTERM handler, so that its existence shows that the handler ran.
std::string exit_note;

void exit0(int /*signal*/) {
  const int fd = ::open(exit_note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  [[maybe_unused]] const ssize_t written = ::write(fd, "0", 1);
  ::_exit(0);
}
void exit0_on_term(const std::string& path) {
  exit_note = path;
  static_cast<void>(::signal(SIGTERM, exit0));
}
[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::exit(9);
}

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

// The grandchild inherits SIG_IGN for SIGTERM from the moment it exists.
std::uint32_t start_grandchild(bool own_session) {
  const auto previous = ::signal(SIGTERM, SIG_IGN);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_session) {
      ::setsid();
    }
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ::_exit(0);
  }
  static_cast<void>(::signal(SIGTERM, previous));
  if (pid < 0)
    std::exit(3);
  return static_cast<std::uint32_t>(pid);
}

[[noreturn]] void run_real(const std::string& real, const std::vector<std::string>& args) {
  // execv takes the arguments as char*, though it does not write to them.
  std::string program = real;
  std::vector<std::string> arguments = args;
  std::vector<char*> argv{program.data()};
  for (std::string& arg : arguments)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::execv(real.c_str(), argv.data());
  write_all(Stream::err, "fake git: cannot run " + real + "\n");
  std::exit(1);
}

#endif
// ---- Portable from here on -----------------------------------------------------------------

[[noreturn]] void fail(std::string_view message) {
  write_all(Stream::err, "fake git: " + std::string(message) + "\n");
  std::exit(2);
}

std::uint64_t number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size())
    fail("not a number: " + std::string(text));
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  fail("bad \\x escape");
}

std::string unescape(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n')
      bytes += '\n';
    else if (c == 'r')
      bytes += '\r';
    else if (c == 't')
      bytes += '\t';
    else if (c == '0')
      bytes += '\0';
    else if (c == 'x' && i + 2 < text.size()) {
      bytes += static_cast<char>((hex_digit(text[i + 1]) * 16) + hex_digit(text[i + 2]));
      i += 2;
    } else
      bytes += c;
  }
  return bytes;
}

// Written under another name and then renamed: a fake git killed right after it started (at
// a zero limit, say) may die between creating the file and writing the number, and a reader
// must never find the file without it.
void write_file(const std::string& path, std::uint32_t pid) {
  const std::filesystem::path target = ozk::text_to_path(path);
  std::filesystem::path partial = target;
  partial += ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file << pid;
    if (!file.flush())
      fail("cannot write " + path);
  }
  std::error_code error;
  std::filesystem::rename(partial, target, error);
  if (error)
    fail("cannot write " + path);
}

// The stream stays open on purpose: the file is held until the process ends.
void hold_open(const std::string& path) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  if (std::fopen(path.c_str(), "wx") == nullptr)
    fail("cannot create " + path);
}

void copy_input_to_output() {
  std::vector<char> buffer(std::size_t{64} * 1024);
  while (const std::size_t count = read_input(buffer.data(), buffer.size())) {
    write_all(Stream::out, std::string_view(buffer.data(), count));
  }
}

void fill(Stream stream, std::uint64_t count) {
  const std::string block(1 << 20, 'x');
  for (; count > block.size(); count -= block.size())
    write_all(stream, block);
  write_all(stream, std::string_view(block).substr(0, count));
}

void sleep_ms(std::uint64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Lets a test hold the fake back until it says so; the bound only keeps a forgotten fake
// from running on.
void wait_for_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline)
      fail("gave up waiting for " + ozk::path_to_text(path));
    sleep_ms(10);
  }
}

// ---- Scripted ------------------------------------------------------------------------------

// Runs one operation; false when the remaining arguments were consumed as data.
bool run_op(std::string_view op, std::vector<std::string>::const_iterator rest,
            std::vector<std::string>::const_iterator end) {
  const std::size_t colon = op.find(':');
  const std::string_view name = op.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? "" : op.substr(colon + 1);
  if (name == "out")
    write_all(Stream::out, unescape(value));
  else if (name == "err")
    write_all(Stream::err, unescape(value));
  else if (name == "exit")
    std::exit(static_cast<int>(number(value)));
  else if (name == "sleep")
    sleep_ms(number(value));
  else if (name == "wait-file")
    wait_for_file(ozk::text_to_path(value));
  else if (name == "ignore-term")
    ignore_term();
  else if (name == "exit0-on-term")
    exit0_on_term(std::string(value));
  else if (name == "pid-file")
    write_file(std::string(value), own_pid());
  else if (name == "hold-open")
    hold_open(std::string(value));
  else if (name == "grandchild")
    write_file(std::string(value), start_grandchild(false));
  else if (name == "escapee")
    write_file(std::string(value), start_grandchild(true));
  else if (name == "cat")
    copy_input_to_output();
  else if (name == "fill")
    fill(Stream::out, number(value));
  else if (name == "fill-err")
    fill(Stream::err, number(value));
  else if (name == "die")
    die();
  else if (name == "args") {
    for (; rest != end; ++rest)
      write_all(Stream::out, *rest + '\0');
    return false;
  } else
    fail("unknown operation: " + std::string(op));
  return true;
}

int run_script(const std::vector<std::string>& ops) {
  for (auto op = ops.begin(); op != ops.end(); ++op) {
    if (!run_op(*op, op + 1, ops.end()))
      break;
  }
  return 0;
}

// ---- Rules ---------------------------------------------------------------------------------

// Splits at each separator that no backslash escapes; the escapes stay for unescape().
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (separators.find(text[i]) != std::string_view::npos) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string_view subcommand(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 5> kWithValue = {"-C", "-c", "--git-dir",
                                                                 "--work-tree", "--namespace"};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::ranges::find(kWithValue, args[i]) != kWithValue.end()) {
      ++i;
    } else if (!args[i].starts_with('-')) {
      return args[i];
    }
  }
  return {};
}

bool matches(std::string_view pattern, const std::vector<std::string>& args) {
  if (pattern == "*")
    return true;
  if (!pattern.starts_with('-'))
    return subcommand(args) == pattern;
  return std::ranges::any_of(args, [pattern](std::string_view arg) {
    return arg == pattern || (arg.starts_with(pattern) && arg[pattern.size()] == '=');
  });
}

// Runs a matching rule's actions; returns only when the last of them is "real".
void apply(std::string_view actions) {
  for (const std::string_view action : split(actions, ",")) {
    const std::size_t equals = action.find('=');
    const std::string_view name = action.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? "" : action.substr(equals + 1);
    if (name == "stdout")
      write_all(Stream::out, unescape(value));
    else if (name == "stderr")
      write_all(Stream::err, unescape(value));
    else if (name == "sleep")
      sleep_ms(number(value));
    else if (name == "exit")
      std::exit(static_cast<int>(number(value)));
    else if (name == "real")
      return;
    else
      fail("unknown action: " + std::string(action));
  }
  std::exit(0);
}

void log_invocation(const std::vector<std::string>& args) {
  const std::optional<std::string> path = env("FAKE_GIT_LOG");
  if (!path)
    return;
  std::string line;
  for (const std::string& arg : args)
    line += (line.empty() ? "" : " ") + ozk::quote_escaped(arg);
  std::ofstream(ozk::text_to_path(*path), std::ios::binary | std::ios::app) << line << '\n';
}

int run_rules(const std::vector<std::string>& args) {
  log_invocation(args);
  const std::string rules = env("FAKE_GIT_RULES").value_or("");
  for (const std::string_view rule : split(rules, ";\n")) {
    const std::size_t colon = rule.find(':');
    if (rule.empty() || colon == std::string_view::npos)
      continue;
    if (matches(rule.substr(0, colon), args)) {
      apply(rule.substr(colon + 1));
      break;
    }
  }
  const std::optional<std::string> real = env("FAKE_GIT_REAL");
  if (!real) {
    write_all(Stream::err, "fake git: no rule ends this invocation and FAKE_GIT_REAL is unset\n");
    return 1;
  }
  run_real(*real, args);
}

int run(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == "ozk-fake") {
    return run_script(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return run_rules(args);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::wstring_view arg(argv[i]);
    args.push_back(ozk::detail::from_wide_lossy(arg));
  }
  const int code = run(args);
  return code;
}
#else
int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  return run(std::vector<std::string>(std::next(args.begin()), args.end()));
}
#endif
