// Temporary until app_heartbeat.cpp lands (delete this file then): the login
// calls startHeartbeat, which only notes the call here.
#include "app.h"
#include "internal/agentlog/agentlog.h"

namespace orvid::agent {

void App::startHeartbeat(const std::string&, const std::string& device_id) {
  agentlog::Info("heartbeat not built yet: device={} stays without heartbeat", device_id);
}

}  // namespace orvid::agent
