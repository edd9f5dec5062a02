// The user-quit marker "agent.user-quit": while it exists, a start caused by
// an orvid: link does not bring the agent back. Errors are ignored.
#pragma once

namespace orvid::protocol {

void MarkUserQuit();
void ClearUserQuit();
bool UserQuitActive();

}  // namespace orvid::protocol
