// The application's side of workplace resources: the inventory summary.
#include "app.h"
#include "internal/resources/compact.h"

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
