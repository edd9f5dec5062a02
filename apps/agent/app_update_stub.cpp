// The application's side of installation and self-update.
//
// Minimal stand-in until the installation and self-update subsystem lands:
// no update is ever offered, so the coordinator and the supervisor only wait;
// the small queue and flag helpers are real. Replace the stand-in parts when
// that subsystem is built.
#include "app.h"
#include "internal/agentlog/agentlog.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/platform/client.h"

namespace orvid::agent {

void App::runBackgroundUpdateCoordinator() {}

void App::runFleetUpdateSupervisor() {
  base::Signal done = base::Signal::None();
  {
    std::lock_guard lk(mu);
    if (fleetUpdateStarted) return;
    fleetUpdateStarted = true;
    done = doneCh;
  }
  if (done.valid()) done.Wait();
}

void App::noteUpdateAvailable(const std::string&, std::int64_t, const std::string&) {}

void App::maybePeriodicUpdateCheck() {}

base::Result<ResultMap> App::CheckForUpdate(bool) {
  {
    std::lock_guard lk(mu);
    updateRunning = true;
    lastUpdateCheckAt = base::Now();
  }
  ResultMap r = ResultMap::object();
  r["current"] = platform::Version();
  r["latest"] = "";
  r["update"] = false;
  {
    std::lock_guard lk(mu);
    updateRunning = false;
  }
  return r;
}

void App::withUpdateElevationAllowed(const std::function<void()>& fn) {
  struct Reset {
    App* app;
    ~Reset() {
      std::lock_guard lk(app->mu);
      app->updateAllowElevation = false;
    }
  };
  {
    std::lock_guard lk(mu);
    updateAllowElevation = true;
  }
  Reset reset{this};
  fn();
}

void App::clearUpdateQueue() {
  std::lock_guard lk(mu);
  pendingLatest.clear();
  applyAt = Time{};
}

bool App::updateBlocksRDPipeline(const std::string& reason) {
  {
    std::lock_guard lk(mu);
    lastUpdateCheckAt = base::Now();
  }
  auto r = CheckForUpdate(true);
  if (!r) {
    agentlog::Warn("update check ({}): {}", reason, r.error().text());
    return false;
  }
  if (r->value("applied", false)) {
    agentlog::Info("self-update applied ({})", reason);
    clearUpdateQueue();
    return true;
  }
  if (r->value("elevation_pending", false)) {
    agentlog::Info("self-update elevation pending ({})", reason);
    return true;
  }
  return false;
}

}  // namespace orvid::agent
