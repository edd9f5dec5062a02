/*
 * Keeps process-wide test state: the testing functions set faults and overrides, and the detail
 * functions read them back for the code under test. Faults read through a Take function fire once,
 * since reading clears them, while the full-disk state and the token overrides last until a test
 * changes them. Simple flags are atomics; the optional values are guarded by mutexes.
 */
#include "internal/sys/testing_hooks.h"

#ifdef ORVID_TEST_BUILD

#include <atomic>
#include <mutex>
#include <utility>

#include "internal/sys/files.h"
#include "internal/sys/registry.h"
#include "internal/sys/self_image.h"
#include "internal/sys/token.h"

namespace orvid::sys {
namespace {
std::atomic<bool> g_rename_fault{false};
std::atomic<bool> g_write_fault{false};
std::atomic<bool> g_disk_full{false};
std::atomic<bool> g_registry_fault{false};
std::mutex g_token_mu;
std::optional<bool> g_elevated;
std::optional<bool> g_local_system;
std::mutex g_image_mu;
std::optional<std::uint64_t> g_image_fault;
}  // namespace

namespace detail {
// The exchange reads and clears in one atomic step, so when threads race here only one of them
// gets the fault.
bool TakeRenameFault() { return g_rename_fault.exchange(false); }
bool TakeWriteFault() { return g_write_fault.exchange(false); }
bool DiskFull() { return g_disk_full.load(); }
bool TakeRegistryFault() { return g_registry_fault.exchange(false); }
std::optional<bool> ElevatedOverride() {
  std::lock_guard lock(g_token_mu);
  return g_elevated;
}
std::optional<bool> LocalSystemOverride() {
  std::lock_guard lock(g_token_mu);
  return g_local_system;
}
std::optional<std::uint64_t> TakeOwnImageReadFault() {
  std::lock_guard lock(g_image_mu);
  return std::exchange(g_image_fault, std::nullopt);
}
}  // namespace detail

namespace testing {
void FailNextRename() { g_rename_fault = true; }
void FailNextWrite() { g_write_fault = true; }
void FillDisk(bool full) { g_disk_full = full; }
// Also ends the full-disk state, but leaves registry, token and image settings as they are.
void ClearFileFaults() {
  g_rename_fault = false;
  g_write_fault = false;
  g_disk_full = false;
}
void FailNextRegistryWrite() { g_registry_fault = true; }
void ClearRegistryFaults() { g_registry_fault = false; }
void OverrideToken(std::optional<bool> elevated, std::optional<bool> local_system) {
  std::lock_guard lock(g_token_mu);
  g_elevated = elevated;
  g_local_system = local_system;
}
// A count of 0 still arms the fault, because only nullopt means none; a second call before the
// read replaces the count.
void FailOwnImageReadAfter(std::uint64_t after) {
  std::lock_guard lock(g_image_mu);
  g_image_fault = after;
}
}  // namespace testing

}  // namespace orvid::sys

#endif  // ORVID_TEST_BUILD
