// The application's side of workplace resources: the inventory summary, the
// automatic revocation-list check, the status window's actions, the reboot
// prompt's answers, opening a resource and the warmer of the detection caches.
#include <thread>

#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/resources/resources.h"

namespace orvid::agent {

using namespace std::chrono_literals;

nlohmann::json App::resourcesPrepForInventory() { return resources::ResourcesPrepSummary(); }

// The summary is built before mu is taken, so a slow one doesn't hold up other users of the lock.
// An inv that isn't an object is replaced by an empty one, because assigning by key would throw on
// an array, for example.
void App::pushInventoryResourcesPrep() {
  nlohmann::json list = resourcesPrepForInventory();
  {
    std::lock_guard lk(mu);
    if (!inv.is_object()) inv = nlohmann::json::object();
    inv["resources_prep"] = std::move(list);
  }
  notifyStatusUIForce(false);
}

bool App::AutoUpdateCRLEnabled() {
  std::lock_guard lk(mu);
  return cfg.AutoUpdateCRL;
}

void App::SetAutoUpdateCRL(bool on) {
  {
    std::lock_guard lk(mu);
    // Setting the value already held stops here, so a repeated press neither saves, logs nor
    // starts a check.
    if (cfg.AutoUpdateCRL == on) return;
    cfg.AutoUpdateCRL = on;
  }
  uiRunBackground("save-config", [this] { (void)saveConfig(); });
  if (on) {
    agentlog::Info("СОС: включена автопроверка/автообновление");
    uiRunBackground("sos-check", [this] { SOSCheckMaybe(); });
  } else {
    agentlog::Info("СОС: автопроверка выключена");
  }
}

// Does nothing while the last check is still fresh, so LaunchResource can call it at every launch.
// The callback takes its result from the stored snapshot.
void App::SOSCheckMaybe() {
  if (!resources::SOSCheckStale()) return;
  // The check may outlive a short-lived App (tests): the report only
  // refreshes the window while the App is there.
  std::weak_ptr<int> life = resourcesLife;
  resources::SOSBackgroundCheck(AutoUpdateCRLEnabled(), [this, life] {
    const resources::SOSAutoSnapshot s = resources::SOSCheckSnapshotRead();
    // One line is logged per check and the first match wins: with UpdatedN at 2 and one list still
    // outdated, only the 2 updated files are reported.
    if (s.UpdatedN > 0) {
      agentlog::Info("СОС: обновлено файлов — {}", s.UpdatedN);
    } else if (auto old = s.Outdated(); !old.empty()) {
      agentlog::Warn("СОС: устарели — {}", base::Join(old, ", "));
    } else if (!s.Err.empty()) {
      agentlog::Warn("СОС: проверка не удалась — {}", s.Err);
    } else {
      agentlog::Info("СОС: актуальны");
    }
    if (auto alive = life.lock()) notifyStatusUIForce(false);
  });
}

void App::ensureResourceURLOpener() {
  resources::SetURLOpener([this](const std::string& url) { return launchBrowser(url); });
}

void App::RunWorkplaceAction(const std::string& resourceID, const std::string& actionID) {
  ensureResourceURLOpener();
  // The contents of a progress report are ignored here; it merely asks for a redraw. A failure
  // becomes the notice, while success leaves the previous notice in place.
  auto st = resources::RunWorkplaceAction(resourceID, actionID,
                                          [this](const resources::InstallProgress&) { notifyStatusUIForce(false); });
  if (!st) setUserNotice("Настройка: " + st.error().text());
  notifyStatusUIForce(true);
}

void App::RebootNowFromStatus() {
  setUserNotice("Перезагрузка через 30 сек… (отмена: shutdown /a)");
  notifyStatusUIForce(true);
  // A failed request overwrites the notice shown above, so the window doesn't go on promising a
  // restart.
  if (auto st = resources::RequestSystemReboot(30); !st) {
    agentlog::Warn("reboot: {}", st.error().text());
    setUserNotice("Перезагрузка: " + st.error().text());
    notifyStatusUIForce(true);
  }
}

void App::RebootLaterFromStatus() {
  // Runs on the window thread: shutdown /a is waited for elsewhere.
  resources::DismissRebootQuestion();
  setUserNotice("Перезагрузку можно сделать позже");
  notifyStatusUIForce(true);
  // The dismissal above keeps the record of our own restart, which this test needs. Without the
  // test, shutdown /a could call off a restart that someone else scheduled.
  if (resources::RebootScheduledByUs()) uiRunBackground("reboot-cancel", [] { resources::CancelPendingReboot(); });
}

void App::LaunchResource(const std::string& idIn) {
  const std::string id = base::ToLower(base::TrimSpace(idIn));
  if (id.empty()) return;
  ensureResourceURLOpener();
  uiRunBackground("sos-check", [this] { SOSCheckMaybe(); });
  const resources::PrepReport rep = resources::CheckReadiness(id);
  if (rep.Ready) {
    resources::LaunchOutcome o = resources::Launch(id);
    // Cached readiness is dropped after a failed launch as well as a successful one.
    resources::InvalidateReadinessCache();
    if (o.err) {
      agentlog::Warn("resource {}: {}", id, o.err->text());
      if (!o.help.empty()) {
        if (auto b = launchBrowser(o.help); b) {
          setUserNotice(o.err->text() + " — открываю инструкцию");
        } else {
          agentlog::Warn("{}", b.error().text());
          setUserNotice(o.err->text() + " — инструкция: " + o.help);
        }
      } else {
        setUserNotice(o.err->text());
      }
    } else {
      agentlog::Info("resource {}: opened", id);
      setUserNotice(rep.Title + ": открыт в Edge (IE mode)");
    }
  } else {
    // This text stays if no step blocks. Otherwise the first step that is neither "done" nor
    // "warn" replaces it: statuses done, warn, then a third give "Title: Label — Detail" of the
    // third.
    std::string notice = rep.Title + ": ресурс ещё не готов";
    for (const auto& s : rep.Steps) {
      if (s.Status == "done" || s.Status == "warn") continue;
      notice = rep.Title + ": " + s.Label;
      if (!s.Detail.empty()) notice += " — " + s.Detail;
      break;
    }
    setUserNotice(notice);
    // toggleResource flips the row, so calling it on an open one would hide the steps the notice
    // refers to.
    if (!resourceExpanded(id)) toggleResource(id);
  }
  notifyStatusUIForce(true);
}

void App::runResourcesWarmer() {
  auto warm = [] {
    (void)resources::DetectAvestCached();
    (void)resources::DetectSOSUCDetailedCached();
    (void)resources::FindEdgeCached();
  };
  warm();
  const base::Signal done = quitSignal();
  // Only copies from here on: the loop also ends once the App is gone.
  const Duration tick = resourcesWarmerTick;
  std::weak_ptr<int> life = resourcesLife;
  for (int n = 1; !life.expired(); ++n) {
    // A closed quit signal ends the loop at once. Without a valid signal the comma expression
    // sleeps one tick and yields false, leaving the life checks to end the loop.
    if (done.valid() ? done.Wait(tick) : (std::this_thread::sleep_for(tick), false)) return;
    if (life.expired()) return;
    (void)install::CurrentStatus(elevate::IsElevated());
    if (n % 6 == 0) warm();  // the 90 s warm-up on every sixth 15 s tick
  }
}

}  // namespace orvid::agent
