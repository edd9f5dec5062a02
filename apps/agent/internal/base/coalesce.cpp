/*
 * Merges requests with two flags under one mutex. Request starts a task, marks a run as queued or
 * counts a merge; the task loops until it finds nothing queued. Both sides decide under the same
 * lock, so a request either is seen by the ending task or finds it stopped and starts another.
 */
#include "internal/base/coalesce.h"

#include <mutex>

#include "internal/base/try_go.h"

namespace orvid::base {

struct Coalescer::State {
  std::string name;
  std::function<void()> fn;
  std::mutex mu;
  bool running = false;
  bool queued = false;
  long runs = 0;
  long merged = 0;
};

Coalescer::Coalescer(std::string name, std::function<void()> fn) : s_(std::make_shared<State>()) {
  s_->name = std::move(name);
  s_->fn = std::move(fn);
}

bool Coalescer::Request() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->running) {
      if (s_->queued) {
        ++s_->merged;
        return false;
      }
      s_->queued = true;
      return true;
    }
    s_->running = true;
    ++s_->runs;
  }
  // The task holds its own reference, so the state outlives a Coalescer destroyed during a run.
  auto s = s_;
  auto st = TryGo(s->name, [s] {
    for (;;) {
      try {
        s->fn();
      } catch (...) {
        // The task's own handler reports it; the next request runs again.
        std::lock_guard lk(s->mu);
        s->running = false;
        s->queued = false;
        throw;
      }
      std::lock_guard lk(s->mu);
      if (!s->queued) {
        s->running = false;
        return;
      }
      // Cleared before fn runs again, so a request made during that run queues another.
      s->queued = false;
      ++s->runs;
    }
  });
  if (!st) {
    // No task: the next request may try again.
    std::lock_guard lk(s_->mu);
    s_->running = false;
    s_->queued = false;
    return false;
  }
  return true;
}

long Coalescer::runs() const {
  std::lock_guard lk(s_->mu);
  return s_->runs;
}

long Coalescer::merged() const {
  std::lock_guard lk(s_->mu);
  return s_->merged;
}

}  // namespace orvid::base
