// A machine query that may hang far longer than its caller can wait: a mapped
// drive whose server is gone holds GetVolumeInformation and GetDiskFreeSpaceEx
// for the redirector's time-out. The query runs on a task of its own and the
// caller waits only until its deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/task.h"

namespace orvid::sys {

namespace detail {
// False while an earlier query of the key still runs: a hanging share gets
// one task, not one more on every beat.
bool BeginBoundedQuery(const std::string& key);
void EndBoundedQuery(const std::string& key);
}  // namespace detail

// fn started on a task of its own (unless an earlier query of the key still
// runs); Await gives its result, or an error of kind kTimeout when it has not
// answered by the deadline, and fn then goes on alone, its result dropped.
// Several started first and awaited with one deadline take that time once.
template <class T>
class BoundedQuery {
 public:
  BoundedQuery(std::string key, std::function<base::Result<T>()> fn) : key_(std::move(key)) {
    if (!detail::BeginBoundedQuery(key_)) return;
    shared_ = std::make_shared<Shared>();
    base::Go("bounded query " + key_, [shared = shared_, key = key_, fn = std::move(fn)] {
      auto r = fn();
      {
        std::lock_guard lk(shared->mu);
        shared->result = std::move(r);
      }
      shared->cv.notify_all();
      detail::EndBoundedQuery(key);
    });
  }

  base::Result<T> Await(std::chrono::steady_clock::time_point deadline) {
    if (!shared_) {
      return base::FailKind(std::string(base::kTimeout), fmt::format("{}: an earlier query has not answered yet", key_));
    }
    std::unique_lock lk(shared_->mu);
    if (!shared_->cv.wait_until(lk, deadline, [&] { return shared_->result.has_value(); })) {
      return base::FailKind(std::string(base::kTimeout), fmt::format("{}: no answer in time", key_));
    }
    return std::move(*shared_->result);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<T>> result;
  };
  std::string key_;
  std::shared_ptr<Shared> shared_;
};

template <class T>
base::Result<T> QueryBounded(const std::string& key, std::chrono::steady_clock::time_point deadline,
                             std::function<base::Result<T>()> fn) {
  return BoundedQuery<T>(key, std::move(fn)).Await(deadline);
}

}  // namespace orvid::sys
