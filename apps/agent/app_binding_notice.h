// What of the binding is on disk: the notice while a confirmed binding is not
// (a full %APPDATA%), and the backup, which only a binding the platform
// accepted may replace.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace orvid::agent {

class App;

inline constexpr std::string_view kUnsavedBindingNotice = "Привязка не сохранена: ";
inline constexpr std::string_view kBindingSavedNotice = "Привязка сохранена.";

inline std::string UnsavedBindingNotice(const base::Error& why) {
  if (why.Is(base::kDiskFull))
    return std::string(kUnsavedBindingNotice) + "на диске нет места. Освободите место — агент сохранит её сам.";
  return std::string(kUnsavedBindingNotice) + why.text() + ". Агент повторяет сохранение.";
}

// The binding in agent.json as last read or written, the bindings a beat or
// a probe succeeded with, and whether the window was told the binding is not
// saved. Its lock is taken last, after saveConfigMu and mu.
class BindingDisk {
 public:
  using Pair = std::pair<std::string, std::string>;  // device ID, device token; empty: none

  // agent.json now holds this binding (read from it, or written to it).
  void OnDisk(Pair b) {
    base::MutexLock lk(mu_);
    disk_ = std::move(b);
  }
  // Whether the given binding (in memory) is missing from agent.json.
  bool Missing(const Pair& b) const {
    base::MutexLock lk(mu_);
    return !b.first.empty() && !b.second.empty() && b != disk_;
  }
  // A beat or probe with b succeeded; true the first time for b.
  bool Confirm(const Pair& b) {
    base::MutexLock lk(mu_);
    if (b.first.empty() || b.second.empty() || confirmed_ == b) return false;
    confirmed_ = b;
    return true;
  }
  bool Confirmed(const Pair& b) const {
    base::MutexLock lk(mu_);
    return !b.first.empty() && confirmed_ == b;
  }
  // The window said the binding is not saved; TakeWarned answers once.
  void Warned() {
    base::MutexLock lk(mu_);
    warned_ = true;
  }
  bool TakeWarned() {
    base::MutexLock lk(mu_);
    return std::exchange(warned_, false);
  }

  // Where this computer's identity for its entry in a roaming agent.json
  // comes from (the system's MachineGuid unless set): a rename keeps it, two
  // computers of one name differ in it.
  void SetMachineGuidSource(std::function<base::Result<std::string>()> source) {
    base::MutexLock lk(mu_);
    guid_source_ = std::move(source);
    guid_.clear();
  }
  // "guid:<machine GUID>" in lower case; empty while it cannot be read.
  std::string MachineKey();

 private:
  mutable base::Mutex mu_;
  Pair disk_ GUARDED_BY(mu_), confirmed_ GUARDED_BY(mu_);
  bool warned_ GUARDED_BY(mu_) = false;
  std::function<base::Result<std::string>()> guid_source_ GUARDED_BY(mu_);
  std::string guid_ GUARDED_BY(mu_);
};

// A beat or probe with this binding succeeded: the backup may now hold it
// (written at once when agent.json already does).
void NoteBindingConfirmed(App& app, const std::string& device_id, const std::string& device_token);

}  // namespace orvid::agent
