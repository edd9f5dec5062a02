// The workplace lock (one workplace operation at a time) and the progress
// record of the running or last operation.
//
// The lock is a flag taken by compare-and-swap, never waited for: the caller
// that wins it starts a background task, and that task releases it when the
// operation ends, on every way out (WorkplaceLease does that).
#pragma once

#include <functional>
#include <string>

namespace orvid::resources {

struct InstallProgress {
  bool Busy = false;
  std::string Kit;     // kit id (avtoken, avbign) or operation id (configure, browser-apply, sos-update, ...)
  std::string Action;  // = Kit, except a kit installation's action id (crypto-avtoken, crypto-avbign)
  int Percent = 0;     // 0..100
  std::string Stage;   // configure, sos, browser, download, ..., done, error
  std::string Message; // Russian, shown by the status window
};

// Every workplace operation takes one; called after each write of the record
// with a fresh snapshot, on the operation's own task.
using ProgressFunc = std::function<void(const InstallProgress&)>;

// True when the caller took the lock; false when an operation holds it.
[[nodiscard]] bool TryLockWorkplace();
void UnlockWorkplace();
bool WorkplaceLocked();

// Owns a taken workplace lock and releases it once: on Release() or when
// destroyed (also when the operation's task ends by an exception).
class WorkplaceLease {
 public:
  // Empty when the lock is held by another operation.
  static WorkplaceLease TryTake();
  WorkplaceLease() = default;
  WorkplaceLease(WorkplaceLease&& o) noexcept : held_(o.held_) { o.held_ = false; }
  WorkplaceLease& operator=(WorkplaceLease&& o) noexcept;
  WorkplaceLease(const WorkplaceLease&) = delete;
  WorkplaceLease& operator=(const WorkplaceLease&) = delete;
  ~WorkplaceLease() { Release(); }
  explicit operator bool() const { return held_; }
  void Release();

 private:
  bool held_ = false;
};

InstallProgress WorkplaceProgressSnapshot();
void setInstallProgress(const InstallProgress& p);
void setWorkplaceBusy(const std::string& op, int percent, const std::string& stage, const std::string& message);
void setWorkplaceError(const std::string& op, const std::string& message);
// Also drops the Avest and revocation-list caches and the fact store, so
// readiness is judged afresh after any finished operation.
void setWorkplaceDone(const std::string& op, const std::string& message);
// Calls the callback, when given, with a fresh snapshot.
void reportProgress(const ProgressFunc& cb);

#ifdef ORVID_TEST_BUILD
namespace testing {
void ResetWorkplace();
}
#endif

}  // namespace orvid::resources
