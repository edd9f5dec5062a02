/*
 * Implements a one-time event that threads can wait on and that callbacks can be hung on. Copies
 * of a handle share one state, whose mutex guards the flag and the callbacks; an empty handle has
 * no state and never closes. Waiting on several signals is built from callbacks that report to one
 * shared waiter.
 */
#include "internal/base/signal.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvid::base {

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Starts at 1 because OnClose returns 0 when there is nothing to remove.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

Signal::Signal() : state_(std::make_shared<State>()) {}
Signal Signal::None() { return Signal(std::shared_ptr<State>()); }

bool Signal::Close() const {
  if (!state_) return false;
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return false;
    state_->closed = true;
    // Callbacks are moved out and run after the lock is dropped, so that one may call back into
    // this signal without deadlock.
    cbs.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : cbs) fn();
  return true;
}

bool Signal::Closed() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

bool Signal::Wait(std::chrono::nanoseconds timeout) const {
  if (!state_) {
    if (timeout > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->closed; });
}

void Signal::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->closed; });
}

uint64_t Signal::OnClose(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->closed) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::RemoveOnClose(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::lock_guard lk(state_->mu);
  state_->callbacks.erase(id);
}

size_t Signal::PendingCallbacks() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->mu);
  return state_->callbacks.size();
}

namespace {
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<size_t> fired;
};
}  // namespace

std::optional<size_t> WaitAny(const std::vector<Signal>& signals, std::chrono::nanoseconds timeout) {
  for (size_t i = 0; i < signals.size(); ++i) {
    if (signals[i].Closed()) return i;
  }
  // Shared with the callbacks, because one that Close has already taken out can still run after
  // WaitAny has returned.
  auto w = std::make_shared<Waiter>();
  std::vector<uint64_t> ids(signals.size(), 0);
  // A signal that closes after the scan above is not missed: OnClose then runs the callback at
  // once. w->mu must not be held here, since that callback locks it.
  for (size_t i = 0; i < signals.size(); ++i) {
    ids[i] = signals[i].OnClose([w, i] {
      {
        std::lock_guard lk(w->mu);
        if (!w->fired) w->fired = i;
      }
      w->cv.notify_all();
    });
  }
  std::optional<size_t> result;
  {
    std::unique_lock lk(w->mu);
    w->cv.wait_for(lk, timeout, [&] { return w->fired.has_value(); });
    result = w->fired;
  }
  for (size_t i = 0; i < signals.size(); ++i) signals[i].RemoveOnClose(ids[i]);
  return result;
}

// With an empty stop this sleeps for all of d and returns true.
bool SleepOrStop(const Signal& stop, std::chrono::nanoseconds d) { return !stop.Wait(d); }

}  // namespace orvid::base
