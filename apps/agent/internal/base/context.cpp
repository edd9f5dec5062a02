/*
 * Implements a tree of contexts over shared states, each with a Signal that closes when the
 * context ends. A child registers a callback on its parent's signal, so cancellation runs down the
 * tree. Deadlines have no timer here: Done compares the clock and closes the signal, and
 * DoneSignal and Sleep go through it.
 */
#include "internal/base/context.h"

#include <mutex>

namespace orvid::base {

// A child owns its parent, while the parent's callback holds the child weakly, so the two form no
// cycle. The mutex guards the cancelled flag.
struct Context::State {
  Signal done;
  std::optional<TimePoint> deadline;
  std::mutex mu;
  bool cancelled = false;  // cancelled explicitly (or by the parent), not by the deadline
  std::shared_ptr<State> parent;
  uint64_t parent_cb = 0;
  Signal parent_signal = Signal::None();
  // WithStop's callback on a signal that usually outlives the context.
  uint64_t stop_cb = 0;
  Signal stop_signal = Signal::None();
  // Takes the callbacks off so a long-lived parent or stop signal does not collect entries for
  // dead children. An id of 0 means none was registered.
  ~State() {
    if (parent_cb) parent_signal.RemoveOnClose(parent_cb);
    if (stop_cb) stop_signal.RemoveOnClose(stop_cb);
  }
};

namespace {
bool DeadlinePassed(const Context::State& s) {
  return s.deadline && std::chrono::steady_clock::now() >= *s.deadline;
}
}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  child->parent = s_;
  std::weak_ptr<State> weak = child;
  child->parent_signal = s_->done;
  child->parent_cb = s_->done.OnClose([weak] {
    if (auto c = weak.lock()) {
      {
        std::lock_guard lk(c->mu);
        c->cancelled = true;
      }
      // Closed after the flag is set and the lock released, so whoever wakes on the signal already
      // reads "cancelled" from Err.
      c->done.Close();
    }
  });
  return Context(child);
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context c = WithCancel();
  // A child can only shorten the inherited deadline: with 5 s left on the parent, asking for 30 s
  // keeps the 5 s.
  if (!c.s_->deadline || deadline < *c.s_->deadline) c.s_->deadline = deadline;
  return c;
}

Context Context::WithTimeout(std::chrono::nanoseconds d) const {
  return WithDeadline(std::chrono::steady_clock::now() + d);
}

Context Context::WithStop(const Signal& stop) const {
  Context c = WithCancel();
  std::weak_ptr<State> weak = c.s_;
  // The stop signal may outlive the context: the weak reference keeps a late
  // call safe, and the state takes its callback off again when it goes.
  c.s_->stop_signal = stop;
  c.s_->stop_cb = stop.OnClose([weak] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard lk(s->mu);
        s->cancelled = true;
      }
      s->done.Close();
    }
  });
  return c;
}

void Context::Cancel() const {
  {
    std::lock_guard lk(s_->mu);
    s_->cancelled = true;
  }
  s_->done.Close();
}

bool Context::Done() const {
  if (s_->done.Closed()) return true;
  if (DeadlinePassed(*s_)) {
    s_->done.Close();
    return true;
  }
  return false;
}

Signal Context::DoneSignal() const {
  // Closes the signal first if the deadline has already passed, so the caller does not wait on a
  // context that is over.
  Done();
  return s_->done;
}

std::optional<Context::TimePoint> Context::Deadline() const { return s_->deadline; }

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) left = std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

// An explicit cancel wins over a passed deadline; with neither, the error is empty.
Error Context::Err() const {
  bool cancelled;
  {
    std::lock_guard lk(s_->mu);
    cancelled = s_->cancelled;
  }
  if (cancelled) return Error::Kind(std::string(kCancelled), "context canceled");
  if (DeadlinePassed(*s_)) return Error::Kind(std::string(kTimeout), "context deadline exceeded");
  return Error();
}

bool Context::Sleep(std::chrono::nanoseconds d) const {
  auto wait = d;
  // With 3 s left and d of 10 s, waits at most 3 s, lets Done close the signal and returns false,
  // as the full time could not pass.
  if (auto rem = Remaining(); rem && *rem < wait) {
    s_->done.Wait(*rem);
    Done();
    return false;
  }
  return !s_->done.Wait(wait);
}

}  // namespace orvid::base
