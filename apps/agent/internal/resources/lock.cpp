/*
 * Holds two independent pieces of shared state: an atomic flag that admits one workplace operation
 * at a time, and a progress record behind a mutex. The setters replace the whole record without
 * looking at the flag, so keeping writes to the operation that holds the lock is up to the
 * callers.
 */
#include "internal/resources/lock.h"

#include <atomic>
#include <mutex>

#include "internal/resources/facts.h"

namespace orvid::resources {

namespace {
std::atomic<bool> workplaceMu{false};
std::mutex progressMu;
InstallProgress workplaceProgress;
}  // namespace

bool TryLockWorkplace() {
  bool expected = false;
  return workplaceMu.compare_exchange_strong(expected, true);
}
void UnlockWorkplace() { workplaceMu.store(false); }
bool WorkplaceLocked() { return workplaceMu.load(); }

WorkplaceLease WorkplaceLease::TryTake() {
  WorkplaceLease l;
  l.held_ = TryLockWorkplace();
  return l;
}

WorkplaceLease& WorkplaceLease::operator=(WorkplaceLease&& o) noexcept {
  if (this != &o) {
    // Frees a lock already held before taking over the other's. Clearing o.held_ then keeps the
    // two from both unlocking.
    Release();
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

void WorkplaceLease::Release() {
  if (held_) {
    // Cleared so that a second call does nothing and cannot free a lock that another operation has
    // taken since.
    held_ = false;
    UnlockWorkplace();
  }
}

InstallProgress WorkplaceProgressSnapshot() {
  std::lock_guard lk(progressMu);
  return workplaceProgress;
}

void setInstallProgress(const InstallProgress& p) {
  std::lock_guard lk(progressMu);
  workplaceProgress = p;
}

void setWorkplaceBusy(const std::string& op, int percent, const std::string& stage, const std::string& message) {
  setInstallProgress(InstallProgress{true, op, op, percent, stage, message});
}

void setWorkplaceError(const std::string& op, const std::string& message) {
  setInstallProgress(InstallProgress{false, op, op, 0, "error", message});
}

void setWorkplaceDone(const std::string& op, const std::string& message) {
  setInstallProgress(InstallProgress{false, op, op, 100, "done", message});
  InvalidateAvestCache();
  InvalidateSOSDetectCache();
  InvalidateFactStore();
}

void reportProgress(const ProgressFunc& cb) {
  // The mutex is free again before the callback runs, so the callback may itself read or set the
  // record.
  if (cb) cb(WorkplaceProgressSnapshot());
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void ResetWorkplace() {
  UnlockWorkplace();
  setInstallProgress({});
}
}  // namespace testing
#endif

}  // namespace orvid::resources
