// A Signal is closed once and waited on by anyone holding a copy (a shared
// handle, like a channel that is only ever closed). WaitAny combines several.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

namespace orvid::base {

class Signal {
 public:
  Signal();                      // a fresh, open signal
  static Signal None();          // the empty handle ("none"): never closes, !valid()
  bool valid() const noexcept { return state_ != nullptr; }

  // Closes the signal; later calls do nothing. Returns true for the call that closed it.
  bool Close() const;
  bool Closed() const;
  // Waits until closed or the timeout passes; true when closed.
  bool Wait(std::chrono::nanoseconds timeout) const;
  void Wait() const;

  // Runs fn once when the signal closes (at once when already closed). The id
  // removes the callback again; 0 means it ran already.
  uint64_t OnClose(std::function<void()> fn) const;
  void RemoveOnClose(uint64_t id) const;
  // Callbacks still waiting for the close (what a leak would grow).
  size_t PendingCallbacks() const;

  bool operator==(const Signal& o) const noexcept { return state_ == o.state_; }

  struct State;

 private:
  explicit Signal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Waits until one of the signals closes or the timeout passes. Returns the index
// of a closed signal, or nullopt on time-out. Invalid signals never fire.
std::optional<size_t> WaitAny(const std::vector<Signal>& signals, std::chrono::nanoseconds timeout);

// Sleeps for d unless stop closes first; true when the full time passed.
bool SleepOrStop(const Signal& stop, std::chrono::nanoseconds d);

}  // namespace orvid::base
