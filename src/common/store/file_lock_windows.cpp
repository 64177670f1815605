// Windows: LockFileEx on a handle that others may open too (every share mode), waited for as
// overlapped I/O with WaitForSingleObject and withdrawn with CancelIoEx when the wait ends.
// The wait is cut into growing slices, each followed by a fresh request: where a pending
// lock request is never completed (Wine), the wait becomes polling instead of hanging, and
// a wait gives up soon after terminate_running_git, like the git runs that it ends.

#include <windows.h>

#include <algorithm>
#include <limits>

#include "common/runner/termination.hpp"
#include "common/store/file_lock.hpp"

namespace ozk::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFirstSlice = 1ms;
constexpr std::chrono::milliseconds kLongestSlice = 50ms;

// The lock covers the first byte; a lock may lie beyond the end of the file.
constexpr DWORD kLockedBytes = 1;

class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (handle_ != nullptr)
      CloseHandle(handle_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

bool is_signalled(HANDLE event, DWORD wait_ms) {
  return WaitForSingleObject(event, wait_ms) == WAIT_OBJECT_0;
}

// Whether the pending request ended with the lock granted.
bool completed_with_lock(HANDLE file, OVERLAPPED& request) {
  DWORD transferred = 0;
  return GetOverlappedResult(file, &request, &transferred, FALSE) != 0;
}

enum class Attempt { Locked, Busy };

// One lock request, waited for up to `slice`. A request still pending then is withdrawn;
// one granted in the meantime counts as granted.
std::expected<Attempt, IoError> request_lock(HANDLE file, HANDLE event, DWORD slice_ms) {
  ResetEvent(event);
  OVERLAPPED request{};
  request.hEvent = event;
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, kLockedBytes, 0, &request))
    return Attempt::Locked;
  if (GetLastError() != ERROR_IO_PENDING)
    return std::unexpected(IoError::last_os_error());
  if (is_signalled(event, slice_ms))
    return completed_with_lock(file, request) ? Attempt::Locked : Attempt::Busy;
  if (CancelIoEx(file, &request)) {
    // A cancelled request completes, aborted or granted; it must not outlive `request`.
    DWORD transferred = 0;
    return GetOverlappedResult(file, &request, &transferred, TRUE) ? Attempt::Locked
                                                                   : Attempt::Busy;
  }
  // Nothing left to cancel: the request completed meanwhile, or was never queued.
  return is_signalled(event, 0) && completed_with_lock(file, request) ? Attempt::Locked
                                                                      : Attempt::Busy;
}

DWORD milliseconds_up_to(std::chrono::nanoseconds wait) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<DWORD>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<DWORD>::max() - 1));
}

std::expected<void, LockError> lock_within(HANDLE file, std::chrono::nanoseconds bound) {
  const Event event;
  if (event.get() == nullptr)
    return std::unexpected(IoError::last_os_error());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (std::chrono::milliseconds slice = kFirstSlice;; slice = std::min(slice * 2, kLongestSlice)) {
    const auto left =
        std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), 0ns);
    const auto attempt = request_lock(
        file, event.get(), milliseconds_up_to(std::min<std::chrono::nanoseconds>(slice, left)));
    if (!attempt)
      return std::unexpected(attempt.error());
    if (*attempt == Attempt::Locked)
      return {};
    if (std::chrono::steady_clock::now() >= deadline || termination_requested())
      return std::unexpected(LockTimedOut{});
  }
}

HANDLE open_lock_file(const std::filesystem::path& file, DWORD access) {
  return CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

}  // namespace

// The new file takes the access rules that its folder passes on, whatever `sharing` says.
std::expected<FileLock, LockError> FileLock::acquire(const std::filesystem::path& file,
                                                     std::chrono::nanoseconds bound,
                                                     LockSharing /*sharing*/) {
  HANDLE handle = open_lock_file(file, GENERIC_READ | GENERIC_WRITE);
  if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
    handle = open_lock_file(file, GENERIC_READ);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(IoError::last_os_error());
  if (auto locked = lock_within(handle, bound); !locked) {
    CloseHandle(handle);
    return std::unexpected(locked.error());
  }
  return FileLock(reinterpret_cast<Native>(handle));
}

void FileLock::release(Native native) noexcept {
  const auto handle = reinterpret_cast<HANDLE>(native);  // NOLINT(performance-no-int-to-ptr)
  OVERLAPPED region{};
  UnlockFileEx(handle, 0, kLockedBytes, 0, &region);
  CloseHandle(handle);
}

}  // namespace ozk::detail
