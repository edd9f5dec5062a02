// A burst of requests for the same work becomes one run in flight and at most
// one queued behind it, which sees everything the burst announced: a flood of
// notices neither starts a thread each nor keeps the caller's thread busy.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvid::base {

class Coalescer {
 public:
  Coalescer(std::string name, std::function<void()> fn);

  // Asks for a run and returns at once. True when this request started or
  // queued a run; false when one was already queued (it covers this one).
  bool Request();
  // Requests that led to a run, and requests merged into one already queued.
  long runs() const;
  long merged() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace orvid::base
