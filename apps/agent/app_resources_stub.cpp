// The application's side of workplace resources.
//
// Minimal stand-in until the workplace-resources subsystem lands: the summary
// comes from the resources package's stand-in. Replace when that subsystem is
// built.
#include "app.h"
#include "internal/resources/resources.h"

namespace orvid::agent {

nlohmann::json App::resourcesPrepForInventory() { return resources::ResourcesPrepSummary(); }

void App::pushInventoryResourcesPrep() {
  nlohmann::json list = resourcesPrepForInventory();
  {
    std::lock_guard lk(mu);
    if (!inv.is_object()) inv = nlohmann::json::object();
    inv["resources_prep"] = std::move(list);
  }
  notifyStatusUIForce(false);
}

}  // namespace orvid::agent
