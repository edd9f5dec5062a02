#include "internal/singleinstance/singleinstance.h"

#include <memory>
#include <mutex>

#include "internal/sys/named_mutex.h"

namespace orvid::singleinstance {
namespace {

std::mutex mu;
// The held handle; its identity tells a release function whether the handle
// it was given is still the one held.
std::shared_ptr<sys::NamedMutex> held;

}  // namespace

std::pair<ReleaseFunc, bool> Acquire() {
  // Readable by the interactive user, so an elevated holder is seen as a
  // holder by an unelevated start instead of refusing it access.
  sys::NamedMutexOpen r = sys::OpenNamedMutex(kMutexName, /*allow_interactive_user=*/true);
  switch (r.state) {
    case sys::MutexState::AlreadyExists:
      r.mutex.Close();
      return {ReleaseFunc(), false};
    case sys::MutexState::AccessDenied:
      // Only another process can own a mutex we may not open.
      return {ReleaseFunc(), false};
    case sys::MutexState::Failed:
      // An unusable mutex must not keep the agent from starting.
      return {[] {}, true};
    case sys::MutexState::Created: break;
  }
  auto handle = std::make_shared<sys::NamedMutex>(std::move(r.mutex));
  {
    std::lock_guard lock(mu);
    held = handle;
  }
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<sys::NamedMutex> mine = handle;
  ReleaseFunc release = [mine, once] {
    std::call_once(*once, [&] {
      std::shared_ptr<sys::NamedMutex> take;
      {
        std::lock_guard lock(mu);
        auto h = mine.lock();
        if (h && held == h) take = std::move(held);
      }
      if (take) take->Close();
    });
  };
  return {std::move(release), true};
}

void ReleaseNow() {
  std::shared_ptr<sys::NamedMutex> take;
  {
    std::lock_guard lock(mu);
    take = std::move(held);
    held.reset();
  }
  if (take) take->Close();
}

bool Running() {
  sys::NamedMutexOpen r = sys::OpenNamedMutex(kMutexName, /*allow_interactive_user=*/true);
  bool running = r.state == sys::MutexState::AlreadyExists || r.state == sys::MutexState::AccessDenied;
  r.mutex.Close();
  return running;
}

}  // namespace orvid::singleinstance
