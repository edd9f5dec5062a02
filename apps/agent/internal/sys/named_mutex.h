// Named mutexes used as "is another copy running" markers; never owned, only
// held open. The stand-in is a lock file under sys::StandInRoot() held with
// flock: the name exists while some open description holds the lock.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvid::sys {

enum class MutexState { Created, AlreadyExists, AccessDenied, Failed };

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex() { Close(); }
  NamedMutex(NamedMutex&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  NamedMutex& operator=(NamedMutex&& o) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool valid() const noexcept { return handle_ != kNone; }
  void Close() noexcept;

  // HANDLE on Windows, a file descriptor natively.
  static constexpr std::intptr_t kNone = -1;
  explicit NamedMutex(std::intptr_t h) : handle_(h) {}

 private:
  std::intptr_t handle_ = kNone;
};

struct NamedMutexOpen {
  MutexState state = MutexState::Failed;
  std::uint32_t code = 0;  // the system error for AccessDenied and Failed
  // Open for Created; also for AlreadyExists on Windows (the caller closes it).
  NamedMutex mutex;
};

// Creates or opens the mutex without taking ownership. With
// allow_interactive_user the new mutex gets a security descriptor that lets the
// logged-on user open it too, so an elevated holder does not make a later
// unelevated start fail with access denied.
NamedMutexOpen OpenNamedMutex(std::string_view name, bool allow_interactive_user = false);

}  // namespace orvid::sys
