// Windows: CreateProcessW with CREATE_NO_WINDOW, a command line quoted by the C runtime's
// rules, only the child's own ends of its streams inheritable, both pipes read at once.

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process.hpp"
#include "common/base/utf16.hpp"
#include "common/runner/process.hpp"
#include "common/text.hpp"

namespace ozk::test {
namespace {

using detail::to_wide;

// Sole owner of a kernel handle, moved but never copied, so that CloseHandle runs once for it.
// Null is the one empty state.
class Handle {
 public:
  Handle() = default;
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, other calls with null; folding both
  // into null lets valid() test a single value.
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr)
      CloseHandle(handle_);
    // Nulling the member keeps a later reset() or the destructor from closing the same handle
    // value twice.
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::wstring command_line(const std::string& program, const std::vector<std::string>& args) {
  return to_wide(detail::windows_command_line(program, args));
}

// Ordinal and without regard to case, as Windows treats variable names: an override of "PATH"
// matches an existing "Path".
bool same_name(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool name_less(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// Names such as "=C:" begin with '=': the separator is the first '=' after the first
// character.
std::wstring_view entry_name(std::wstring_view entry) {
  // Searching from index 1 turns "=C:=C:\dir" into "=C:" and "A=1" into "A". An entry without a
  // further '=' is returned whole, since substr clamps npos.
  return entry.substr(0, entry.find(L'=', 1));
}

using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The current environment with the overrides applied, sorted by name without regard to
// case as CreateProcessW expects, each entry ended by a null and the block by another.
std::wstring environment_block(const Overrides& overrides) {
  std::vector<std::wstring> entries;
  wchar_t* current = GetEnvironmentStringsW();
  for (const wchar_t* entry = current; entry != nullptr && *entry != L'\0';
       entry += std::wcslen(entry) + 1) {
    const std::wstring_view name = entry_name(entry);
    const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](const auto& item) {
      return same_name(to_wide(item.first), name);
    });
    // Both replaced and removed variables are dropped here; the loop over the overrides adds back
    // only those that have a value.
    if (!overridden)
      entries.emplace_back(entry);
  }
  if (current != nullptr)
    FreeEnvironmentStringsW(current);
  for (const auto& [name, value] : overrides) {
    if (value)
      entries.push_back(to_wide(name) + L"=" + to_wide(*value));
  }
  // Compares names, not whole entries, so that neither '=' nor the value influences the order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return name_less(entry_name(a), entry_name(b));
  });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // For the entries A=1 and B=2 the block is A=1, null, B=2, null, null. With no entries there is
  // no entry terminator to precede this one, so a second null is added below. The result is
  // therefore never an empty string, which run_child relies on.
  block += L'\0';
  if (entries.empty())
    block += L'\0';
  return block;
}

// Opened inheritable and for both reading and writing, so that one function serves standard input
// and the outputs. On failure the returned Handle is not valid and the caller reads GetLastError.
Handle null_device() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr));
}

// An inheritable duplicate of this process's standard input, or the null device when it
// has none.
Handle inherited_stdin() {
  const HANDLE own = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE duplicate = nullptr;
  if (own != nullptr && own != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &duplicate, 0, TRUE,
                      DUPLICATE_SAME_ACCESS)) {
    return Handle(duplicate);
  }
  return null_device();
}

struct Pipe {
  Handle read;
  Handle write;  // the child's end, inheritable
};

// CreatePipe without security attributes makes both ends non-inheritable; only the write end is
// then marked for the child, and the read end stays with the parent.
std::expected<Pipe, DWORD> make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0))
    return std::unexpected(GetLastError());
  // Ownership is taken before the next call that can fail, so an early return closes both ends.
  // The error code is read before those destructors run.
  Pipe pipe{Handle(read), Handle(write)};
  if (!SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(GetLastError());
  }
  return pipe;
}

// Holds either two pipes or one null_output handle shared by both outputs, depending on
// capture_output. child_out() and child_err() hide that difference from run_child.
struct ChildStreams {
  Handle input;
  Handle null_output;
  Pipe out;
  Pipe err;

  [[nodiscard]] HANDLE child_out() const {
    return out.write.valid() ? out.write.get() : null_output.get();
  }
  [[nodiscard]] HANDLE child_err() const {
    return err.write.valid() ? err.write.get() : null_output.get();
  }
};

// Builds every handle the child needs before it is started. On an error the handles made so far
// are closed as the local ChildStreams goes away.
std::expected<ChildStreams, DWORD> make_streams(const ChildOptions& options) {
  ChildStreams streams;
  streams.input = options.inherit_stdin ? inherited_stdin() : null_device();
  if (!streams.input.valid())
    return std::unexpected(GetLastError());
  if (!options.capture_output) {
    streams.null_output = null_device();
    if (!streams.null_output.valid())
      return std::unexpected(GetLastError());
    return streams;
  }
  for (Pipe* pipe : {&streams.out, &streams.err}) {
    auto made = make_pipe();
    if (!made)
      return std::unexpected(made.error());
    *pipe = std::move(*made);
  }
  return streams;
}

// Limits what the child inherits to its three streams, so that a child started by another
// thread at the same moment does not keep these pipes open.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    // Without capture, standard output and standard error are the same null-device handle, so
    // three handles come in and two remain. Sorting puts equal ones side by side for std::unique.
    std::sort(handles_.begin(), handles_.end());
    handles_.erase(std::unique(handles_.begin(), handles_.end()), handles_.end());
    SIZE_T size = 0;
    // This first call is expected to fail: with a null list it only reports the number of bytes
    // needed, which sizes storage_ for the real call.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      // A null list_ marks failure for get() and tells the destructor that there is nothing to
      // delete.
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritList() {
    if (list_ != nullptr)
      DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  // The attribute list keeps a pointer to this array instead of a copy, so the array must stay
  // unchanged and alive until the list is deleted. Copying the class is disabled for the same
  // reason.
  std::vector<HANDLE> handles_;
  std::vector<std::byte> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Reads the pipe to its end; 0 or the error that stopped it.
DWORD read_all(HANDLE pipe, std::string& sink) {
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      const DWORD error = GetLastError();
      // A broken pipe is the normal end: the last write end has been closed.
      return error == ERROR_BROKEN_PIPE ? 0 : error;
    }
    if (got == 0)
      return 0;
    sink.append(buffer.data(), got);
  }
}

// Reads both pipes at once (standard error on a thread of its own) so that a child that
// fills one of them while nobody reads it cannot block. 0 or the first error.
DWORD drain(Pipe& out, Pipe& err, ChildResult& result) {
  // make_streams creates both pipes or neither, so an invalid read end means that nothing is
  // captured.
  if (!out.read.valid())
    return 0;
  // Written by the reader thread and read only after join(), which makes a lock unnecessary. The
  // two threads also append to different strings of the result.
  DWORD err_error = 0;
  std::thread reader([&] { err_error = read_all(err.read.get(), result.stderr_bytes); });
  const DWORD out_error = read_all(out.read.get(), result.stdout_bytes);
  // If reading standard output failed, the child could block on that full pipe and never close
  // standard error, and join() would wait forever. With the read end closed, its writes fail
  // instead.
  if (out_error != 0)
    out.read.reset();
  reader.join();
  return out_error != 0 ? out_error : err_error;
}

DWORD wait_for_exit(HANDLE process, ChildResult& result) {
  if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED)
    return GetLastError();
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code))
    return GetLastError();
  // An unhandled exception also arrives as an exit code here: 0xC0000005 becomes -1073741819.
  // Unlike on POSIX, exit_code is therefore set whenever this function returns 0.
  result.exit_code = static_cast<int>(code);
  return 0;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& program) {
  const std::wstring name = to_wide(program);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    // On success the result is the length without the terminating null; when the buffer is too
    // small it is the size needed including it. A path of 299 characters first yields 300, the
    // buffer grows to 300, and the second call returns 299, which is below the size and ends the
    // loop.
    const DWORD length = SearchPathW(nullptr, name.c_str(), L".exe",
                                     static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0)
      return std::nullopt;
    if (length < found.size()) {
      found.resize(length);
      return std::filesystem::path(found);
    }
    found.resize(length);
  }
}

std::expected<ChildResult, IoError> run_child(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const ChildOptions& options) {
  auto streams = make_streams(options);
  if (!streams)
    return std::unexpected(IoError::from_os_code(static_cast<std::int32_t>(streams.error())));
  // The list refers to handles that streams owns, so they must stay open until CreateProcessW has
  // returned.
  const InheritList inherit({streams->input.get(), streams->child_out(), streams->child_err()});
  if (inherit.get() == nullptr)
    return std::unexpected(IoError::last_os_error());

  STARTUPINFOEXW startup{};
  // The size of the extended structure, not of the StartupInfo part, goes with
  // EXTENDED_STARTUPINFO_PRESENT and makes lpAttributeList count.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams->input.get();
  startup.StartupInfo.hStdOutput = streams->child_out();
  startup.StartupInfo.hStdError = streams->child_err();
  startup.lpAttributeList = inherit.get();

  // Kept in a local, writable string because CreateProcessW may modify the command line in place.
  std::wstring line = command_line(program, args);
  std::wstring environment;
  // An empty string later becomes a null pointer, which makes the child inherit the parent's
  // environment. Removing every variable still gives a non-empty block and so is not mistaken for
  // that case.
  if (!options.environment.empty())
    environment = environment_block(options.environment);
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION info{};
  // Handle inheritance must be TRUE for the handle list to take effect; the list then narrows it
  // to the child's streams. With no application name given, the program is taken from the start of
  // the command line.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                      environment.empty() ? nullptr : environment.data(),
                      options.working_directory ? options.working_directory->c_str() : nullptr,
                      &startup.StartupInfo, &info)) {
    return std::unexpected(IoError::last_os_error());
  }
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  // The child has its own copies now. If the parent kept a write end open, its pipe would never
  // report its end and drain() would not return.
  streams->input.reset();
  streams->null_output.reset();
  streams->out.write.reset();
  streams->err.write.reset();

  ChildResult result;
  DWORD drain_error = 0;
  try {
    drain_error = drain(streams->out, streams->err, result);
  } catch (...) {  // the reader thread could not be started: let the child end first
    // Closed before the wait, since a child blocked on a full pipe would otherwise never exit.
    streams->out.read.reset();
    streams->err.read.reset();
    WaitForSingleObject(process.get(), INFINITE);
    throw;
  }
  // After a failed drain the child may still be writing; closing the read ends first makes those
  // writes fail, so that the wait below can finish.
  streams->out.read.reset();
  streams->err.read.reset();
  const DWORD wait_error = wait_for_exit(process.get(), result);
  // The child has already run, so failures from here on are thrown and not returned as a start
  // error. The drain error wins because it came first.
  if (drain_error != 0 || wait_error != 0) {
    throw std::system_error(static_cast<int>(drain_error != 0 ? drain_error : wait_error),
                            std::system_category(), "collecting " + program);
  }
  return result;
}

}  // namespace ozk::test
