// One long run at a time in the whole process (the remote-desktop setup). The
// slot belongs to the run's own task: it is released when that task ends, never
// earlier, so a caller that stopped waiting at a time limit cannot let a second
// run start beside one that is still finishing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/context.h"

namespace orvid::base {

class RunSlot {
 public:
  enum class Outcome {
    Busy,     // another run holds the slot; fn did not run
    Done,     // fn returned in time
    TimedOut  // fn was still running at limit + grace; its context is cancelled and the slot stays held until it ends
  };

  RunSlot();

  // Claims the slot, runs fn(ctx) on a task named name and waits until it
  // returns or limit passes; then cancels ctx and waits up to grace more.
  // released (optional) runs on the task right after the slot is freed.
  Outcome Run(const std::string& name, std::function<void(const Context&)> fn, std::chrono::nanoseconds limit,
              std::chrono::nanoseconds grace, std::function<void()> released = {});
  // The same without waiting: false when busy.
  bool Start(const std::string& name, std::function<void(const Context&)> fn, std::function<void()> released = {});

  bool Running() const;
  // True when idle within d.
  bool WaitIdle(std::chrono::nanoseconds d) const;
  // Cancels the current run's context (the run ends at its next check).
  void Cancel() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace orvid::base
