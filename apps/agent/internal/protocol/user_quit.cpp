/*
 * Stores the user's quit as the mere existence of a small file, so it outlasts the process; its
 * content is not looked at here.
 */
#include "internal/protocol/user_quit.h"

#include "internal/protocol/roaming.h"
#include "internal/sys/files.h"

namespace orvid::protocol {
namespace {

constexpr const char* kMarkerName = "agent.user-quit";

}  // namespace

void MarkUserQuit() {
  auto dir = roamingOrvidDir();
  if (!dir) return;
  (void)sys::WriteFileInPlace(*dir / kMarkerName, "1\n", 0600);
}

void ClearUserQuit() {
  auto dir = roamingOrvidDir();
  if (!dir) return;
  (void)sys::Remove(*dir / kMarkerName);
}

bool UserQuitActive() {
  auto dir = roamingOrvidDir();
  // A folder that cannot be had counts as not marked.
  return dir && sys::Exists(*dir / kMarkerName);
}

}  // namespace orvid::protocol
