// A mutex and its scoped lock that the thread-safety analysis understands
// (std::mutex and std::lock_guard carry no annotations in libstdc++).
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/base/thread_annotations.h"

namespace orvid::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it taken.
  void AssertHeld() const ORVID_TSA(assert_capability(this)) {}

  // For a condition variable's wait only.
  std::mutex& native() RETURN_CAPABILITY(this) { return m_; }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace orvid::base
