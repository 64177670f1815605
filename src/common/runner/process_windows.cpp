// Windows children: CreateProcessW inside a job object, so that ending the job ends every
// process the child started; standard input and both outputs moved by one thread through
// overlapped named pipes.

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <string_view>
#include <utility>

#include "common/base/utf16.hpp"
#include "common/base/windows_env.hpp"
#include "common/runner/output_buffer.hpp"
#include "common/runner/process.hpp"
#include "common/text.hpp"

namespace ozk::detail {
namespace {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~UniqueHandle() { reset(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool is_open() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
    }
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// git.exe in the first directory of PATH that holds one. Searching PATH alone, unlike
// CreateProcessW's own search, never runs a git.exe that lies in the current directory.
// The program's environment block without the variables that `variables` sets, then
// `variables`: "NAME=value\0" each, ended by one more NUL. Names compare without regard to
// case, as Windows looks them up.
std::wstring environment_with(const std::vector<std::string>& variables) {
  std::vector<std::wstring> added;
  for (const std::string& variable : variables) {
    added.push_back(to_wide(variable));
  }
  const auto name_of = [](std::wstring_view entry) { return entry.substr(0, entry.find(L'=', 1)); };
  const auto same_name = [](std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  std::wstring block;
  if (wchar_t* inherited = GetEnvironmentStringsW(); inherited != nullptr) {
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring_view name = name_of(entry);
      const bool replaced = std::ranges::any_of(
          added, [&](const std::wstring& variable) { return same_name(name_of(variable), name); });
      if (!replaced) {
        block.append(entry).push_back(L'\0');
      }
    }
    FreeEnvironmentStringsW(inherited);
  }
  for (const std::wstring& variable : added) {
    block.append(variable).push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

std::optional<std::wstring> find_git() {
  const std::wstring path = read_wide_env(L"PATH").value_or(std::wstring());
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L';', start), path.size());
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    std::erase(dir, L'"');
    if (dir.empty()) {
      continue;
    }
    if (dir.back() != L'\\' && dir.back() != L'/') {
      dir += L'\\';
    }
    const std::wstring candidate = dir + L"git.exe";
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Our end is opened for overlapped I/O, so that one thread can move all three streams; the
// child's end is an ordinary handle, the only inheritable one, and only until it is handed on.
struct Pipe {
  UniqueHandle ours;
  UniqueHandle childs;
};

std::optional<Pipe> make_pipe(bool we_read) {
  static std::atomic<unsigned long> counter{0};
  constexpr DWORD kBufferSize = 64 * 1024;
  const std::wstring name = L"\\\\.\\pipe\\ozk-git-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter++);
  const DWORD direction = we_read ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
  UniqueHandle ours(CreateNamedPipeW(
      name.c_str(), direction | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kBufferSize,
      kBufferSize, 0, nullptr));
  if (!ours.is_open()) {
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD access =
      we_read ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
  UniqueHandle childs(
      CreateFileW(name.c_str(), access, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!childs.is_open()) {
    return std::nullopt;
  }
  return Pipe{std::move(ours), std::move(childs)};
}

std::optional<Pipe> null_device_input() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle device(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!device.is_open()) {
    return std::nullopt;
  }
  return Pipe{UniqueHandle(), std::move(device)};
}

// Restricts inheritance to the three standard handles, so that a child started by another
// thread at the same moment does not receive them, nor ours theirs.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return;
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~InheritedHandles() {
    if (list_ != nullptr) {
      DeleteProcThreadAttributeList(list_);
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::array<HANDLE, 3> handles_;  // read by CreateProcessW through the list
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends all of its processes when ended, and when its last handle closes (also
// when this process dies), so that no descendant of git outlives an abandoned call. The
// handle is not inheritable and git inherits only the handles of its standard streams, so
// this process alone holds it: git ends with the program, however the program ends.
UniqueHandle make_job() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.is_open() || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                                 &limits, sizeof limits)) {
    return UniqueHandle();
  }
  return job;
}

// One pipe end with at most one overlapped read or write in flight.
class Transfer {
 public:
  explicit Transfer(UniqueHandle pipe)
      : pipe_(std::move(pipe)), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    overlapped_.hEvent = event_.get();
  }
  ~Transfer() { close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] bool is_open() const { return pipe_.is_open(); }
  [[nodiscard]] bool is_pending() const { return pending_; }
  [[nodiscard]] bool has_completed() const {
    return pending_ && HasOverlappedIoCompleted(&overlapped_);
  }
  [[nodiscard]] HANDLE event() const { return event_.get(); }
  [[nodiscard]] bool usable() const { return !pipe_.is_open() || event_.is_open(); }

  // Starts a read or write of `bytes`; false with the error if it could not start.
  bool start(bool read, char* bytes, std::size_t size, DWORD& error) {
    const auto count = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
    const BOOL started = read ? ReadFile(pipe_.get(), bytes, count, nullptr, &overlapped_)
                              : WriteFile(pipe_.get(), bytes, count, nullptr, &overlapped_);
    error = started ? ERROR_SUCCESS : GetLastError();
    // Also a transfer that finished at once reports through the event and finish().
    pending_ = started || error == ERROR_IO_PENDING;
    return pending_;
  }

  // The bytes moved by the completed transfer, or false with the error.
  bool finish(DWORD& count, DWORD& error) {
    pending_ = false;
    count = 0;
    if (!GetOverlappedResult(pipe_.get(), &overlapped_, &count, FALSE)) {
      error = GetLastError();
      return false;
    }
    return true;
  }

  // Abandons a transfer in flight (its buffer must stay valid until then) and closes.
  void close() {
    if (pending_) {
      CancelIoEx(pipe_.get(), &overlapped_);
      DWORD ignored = 0;
      GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
      pending_ = false;
    }
    pipe_.reset();
  }

 private:
  UniqueHandle pipe_;
  UniqueHandle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

bool is_end_of_file(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF;
}

// Keeps a read going on `from` into `into`: finishes a completed one and starts the next.
// Closes the transfer at end of file.
std::optional<IoError> advance_read(Transfer& from, OutputBuffer& into) {
  DWORD count = 0;
  DWORD error = ERROR_SUCCESS;
  if (from.is_pending()) {
    if (!from.finish(count, error)) {
      if (is_end_of_file(error)) {
        from.close();
        return std::nullopt;
      }
      return IoError::from_os_code(static_cast<std::int32_t>(error));
    }
    into.commit(count);
  }
  const std::span<char> room = into.writable();
  if (!from.start(true, room.data(), room.size(), error)) {
    if (is_end_of_file(error)) {
      from.close();
      return std::nullopt;
    }
    return IoError::from_os_code(static_cast<std::int32_t>(error));
  }
  return std::nullopt;
}

// Keeps a write going; closes the transfer (so that the child sees end of file) once all of
// `input` is written, or at the first failure, which is ignored: the child stopped reading.
void advance_write(Transfer& to, std::string_view& input) {
  DWORD count = 0;
  DWORD error = ERROR_SUCCESS;
  if (to.is_pending()) {
    if (!to.finish(count, error)) {
      input = {};
    }
    input.remove_prefix(std::min<std::size_t>(count, input.size()));
  }
  if (input.empty() || !to.start(false, const_cast<char*>(input.data()), input.size(), error)) {
    to.close();
  }
}

}  // namespace

struct ChildProcess::Impl {
  std::uint32_t pid = 0;
  bool exited = false;
  UniqueHandle process;
  UniqueHandle job;
  UniqueHandle input;
  UniqueHandle out;
  UniqueHandle err;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (!exited) {
      end_all();
      WaitForSingleObject(process.get(), INFINITE);
    } else if (job.is_open()) {
      // After a normal exit, what git left running on purpose (a background maintenance
      // task, a credential cache) may stay when the job's handle closes.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
  }

  void end_all() const {
    if (job.is_open()) {
      TerminateJobObject(job.get(), 1);
    }
    TerminateProcess(process.get(), 1);
  }

  std::optional<IoError> pump(std::string_view input_left, OutputBuffer& out_bytes,
                              OutputBuffer& err_bytes);
  std::expected<int, IoError> wait_for_exit();
};

// Moves input and both outputs until both outputs have ended.
std::optional<IoError> ChildProcess::Impl::pump(std::string_view input_left,
                                                OutputBuffer& out_bytes, OutputBuffer& err_bytes) {
  Transfer writer(std::move(input));
  Transfer readers[] = {Transfer(std::move(out)), Transfer(std::move(err))};
  OutputBuffer* const sinks[] = {&out_bytes, &err_bytes};
  if (!writer.usable() || !readers[0].usable() || !readers[1].usable()) {
    return IoError::last_os_error();
  }
  if (writer.is_open()) {
    advance_write(writer, input_left);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (auto error = advance_read(readers[i], *sinks[i])) {
      return error;
    }
  }
  while (readers[0].is_open() || readers[1].is_open()) {
    std::array<HANDLE, 3> events{};
    DWORD count = 0;
    for (const Transfer* transfer : {&readers[0], &readers[1], &writer}) {
      if (transfer->is_pending()) {
        events[count++] = transfer->event();
      }
    }
    if (WaitForMultipleObjects(count, events.data(), FALSE, INFINITE) == WAIT_FAILED) {
      return IoError::last_os_error();
    }
    // Serve every transfer that is done, not only the first, so that none starves.
    for (std::size_t i = 0; i < 2; ++i) {
      if (readers[i].has_completed()) {
        if (auto error = advance_read(readers[i], *sinks[i])) {
          return error;
        }
      }
    }
    if (writer.has_completed()) {
      advance_write(writer, input_left);
    }
  }
  return std::nullopt;
}

std::expected<int, IoError> ChildProcess::Impl::wait_for_exit() {
  DWORD code = 1;
  if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED ||
      !GetExitCodeProcess(process.get(), &code)) {
    return std::unexpected(IoError::last_os_error());
  }
  exited = true;
  return static_cast<int>(code);
}

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

// GitTerminal::foreground is the same as detached here. A console is shared by every process
// attached to it: there is no foreground group to hand to git for its life and take back, and
// a git attached to the program's console would get each Ctrl-C together with the program
// rather than instead of it. So git runs without a console (CREATE_NO_WINDOW), as always.
std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& args,
                                                bool piped_input, GitTerminal /*terminal*/,
                                                const std::vector<std::string>& environment) {
  const std::optional<std::wstring> program = find_git();
  if (!program) {
    return std::nullopt;
  }
  std::optional<Pipe> in = piped_input ? make_pipe(false) : null_device_input();
  std::optional<Pipe> out = make_pipe(true);
  std::optional<Pipe> err = make_pipe(true);
  if (!in || !out || !err) {
    return std::nullopt;
  }
  const InheritedHandles inherited({in->childs.get(), out->childs.get(), err->childs.get()});
  if (inherited.get() == nullptr) {
    return std::nullopt;
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in->childs.get();
  startup.StartupInfo.hStdOutput = out->childs.get();
  startup.StartupInfo.hStdError = err->childs.get();
  startup.lpAttributeList = inherited.get();
  std::wstring command_line = to_wide(windows_command_line("git", args));

  // Suspended until it is in the job, so that nothing it starts can escape the job.
  constexpr DWORD kFlags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                           CREATE_UNICODE_ENVIRONMENT;
  std::wstring environment_block = environment_with(environment);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, kFlags,
                      environment.empty() ? nullptr : environment_block.data(), nullptr,
                      &startup.StartupInfo, &info)) {
    return std::nullopt;
  }
  auto impl = std::make_unique<Impl>();
  impl->pid = info.dwProcessId;
  impl->process.reset(info.hProcess);
  const UniqueHandle thread(info.hThread);
  impl->job = make_job();
  if (impl->job.is_open() && !AssignProcessToJobObject(impl->job.get(), impl->process.get())) {
    impl->job.reset();  // runs without: only the child itself can be ended at the limit
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    return std::nullopt;  // the destructor ends and waits for the suspended child
  }
  impl->input = std::move(in->ours);
  impl->out = std::move(out->ours);
  impl->err = std::move(err->ours);
  return ChildProcess(std::move(impl));
}

std::expected<ChildOutput, IoError> ChildProcess::collect(std::string_view input) {
  OutputBuffer out_bytes;
  OutputBuffer err_bytes;
  if (auto error = impl_->pump(input, out_bytes, err_bytes)) {
    return std::unexpected(std::move(*error));
  }
  const std::expected<int, IoError> exit_code = impl_->wait_for_exit();
  if (!exit_code) {
    return std::unexpected(exit_code.error());
  }
  return ChildOutput{*exit_code == 0, *exit_code, std::move(out_bytes), std::move(err_bytes)};
}

void ChildProcess::request_stop() const noexcept {
  // By process id, with a handle of our own, as Windows programs end others.
  if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, impl_->pid)) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
  // And everything the child started, which would otherwise keep the pipes open.
  if (impl_->job.is_open()) {
    TerminateJobObject(impl_->job.get(), 1);
  }
}

void ChildProcess::force_stop() const noexcept {
  request_stop();
}

// Without the terminal lent (see start), Ctrl-C reaches the program's own handler directly.
void ChildProcess::pass_on_interrupt() const noexcept {}

// A killed program's job objects end its gits as its handles close (KILL_ON_JOB_CLOSE), at
// the same moment as the lock's handle: there is nothing to keep.
std::uint64_t keep_lock_while_gits_run(std::intptr_t /*handle*/) noexcept {
  return 0;
}

void stop_keeping_lock(std::uint64_t /*token*/) noexcept {}

// Large pages on Windows need a privilege that ordinary accounts lack; nothing to ask for.
void prefer_large_pages(char* /*data*/, std::size_t /*size*/) noexcept {}

}  // namespace ozk::detail
