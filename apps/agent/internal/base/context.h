// Cancellation with deadlines, passed to every call that may block on the
// network or a process. Copies share one state; children end with their parent.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/signal.h"

namespace orvid::base {

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static Context Background();
  Context WithCancel() const;
  Context WithTimeout(std::chrono::nanoseconds d) const;
  Context WithDeadline(TimePoint deadline) const;
  // A child that also ends when stop closes.
  Context WithStop(const Signal& stop) const;

  void Cancel() const;
  bool Done() const;
  // Closed when cancelled or the deadline passes (the deadline is armed lazily
  // by Wait*, so check Done() before long work).
  Signal DoneSignal() const;
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline (nullopt when none); never negative.
  std::optional<std::chrono::nanoseconds> Remaining() const;
  // Error text "context canceled" (kind cancelled) or "context deadline exceeded" (kind timeout).
  Error Err() const;
  // Waits d or until done; true when the full time passed.
  bool Sleep(std::chrono::nanoseconds d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace orvid::base
