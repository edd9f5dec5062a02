// A value with a fixed lifetime, loaded on demand by one caller at a time.
//
// Unlike a cache that holds its lock while loading, the lock here guards only
// the fields: a load runs unlocked while a "loading" flag keeps other get()
// callers waiting for its result, so a reader that must not wait (peek) is
// never stuck behind a disk walk. invalidate() during a load makes that load's
// result go to its waiters but not into the cache, so a value measured before
// a change is never handed out after it.
//
// Waiting order between caches: a loader may get() another cache (the
// revocation-list loader reads the Avest cache), never its own; the order is
// sosDetectCache, then avestCache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"

namespace orvid::resources {

template <class V>
class ttlCache {
 public:
  explicit ttlCache(base::Duration ttl) : ttl(ttl) {}

  // The cached value when younger than the lifetime, else the loader's result
  // (one load at a time; callers arriving during a load get its result).
  V get(const std::function<V()>& loader) {
    std::unique_lock lk(mu);
    for (;;) {
      if (has && base::MonoNow() - at < ttl) return val;
      if (!loading) break;
      const std::uint64_t seen = loads;
      cv.wait(lk, [&] { return loads != seen; });
      if (lastOK && lastGen == gen) return lastVal;  // the load we waited for
    }
    loading = true;
    const std::uint64_t myGen = gen;
    lk.unlock();
    std::optional<V> got;
    struct Done {
      ttlCache* c;
      std::optional<V>* got;
      std::uint64_t myGen;
      ~Done() {
        std::lock_guard g(c->mu);
        c->loading = false;
        c->lastOK = got->has_value();
        c->lastGen = myGen;
        if (got->has_value()) {
          c->lastVal = **got;
          if (myGen == c->gen) {
            c->val = **got;
            c->at = base::MonoNow();
            c->has = true;
          }
        }
        ++c->loads;
        c->cv.notify_all();
      }
    } done{this, &got, myGen};
    got = loader();
    return *got;
  }

  // The last stored value, whatever its age, without loading or waiting.
  std::optional<V> peek() {
    std::lock_guard lk(mu);
    if (!has) return std::nullopt;
    return val;
  }

  void invalidate() {
    std::lock_guard lk(mu);
    has = false;
    ++gen;
  }

 private:
  std::mutex mu;
  base::Duration ttl;
  base::MonoTime at{};  // cache ages run on the monotonic clock
  V val{};
  bool has = false;
  // load bookkeeping
  std::condition_variable cv;
  bool loading = false;
  std::uint64_t gen = 0, loads = 0, lastGen = 0;
  bool lastOK = false;
  V lastVal{};
};

}  // namespace orvid::resources
