/*
 * Holds the keys of the queries now running, process-wide and under one mutex, so that a key has
 * one query at most.
 */
#include "internal/sys/sysinfo_bounded.h"

#include <set>

namespace orvid::sys::detail {

namespace {
std::mutex g_bounded_mu;
std::set<std::string> g_bounded_running;
}  // namespace

bool BeginBoundedQuery(const std::string& key) {
  std::lock_guard lk(g_bounded_mu);
  return g_bounded_running.insert(key).second;
}

void EndBoundedQuery(const std::string& key) {
  std::lock_guard lk(g_bounded_mu);
  g_bounded_running.erase(key);
}

}  // namespace orvid::sys::detail
