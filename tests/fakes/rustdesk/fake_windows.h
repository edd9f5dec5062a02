// The fake's windows as the real program makes them: the main window that
// takes every --connect, the session windows it owns, and the incoming prompt
// of a separate connection-manager process.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakewin {

// Runs the roles whose windows this file owns (--connect and the link forms,
// --cm, the main window, --fake-list-windows). start: the journal line so
// far. Returns false when args name none of them.
bool Run(const std::vector<std::string>& args, nlohmann::json start, bool main_role, int* rc);

// Called on each tick of --server with the current switches: the first
// "prompt" starts the connection manager.
void ServerTick(const nlohmann::json& control);

}  // namespace fakewin
