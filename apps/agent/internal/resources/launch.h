// Opening a resource: the portal in an Edge window of its own profile, after
// checking and repairing what the portal needs; the first missing thing stops
// it with a Russian message and, where useful, a help address.
#pragma once

#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvid::resources {

struct LaunchOutcome {
  std::string id;      // as passed; a stub's catalogue id
  bool opened = false;
  std::string status;  // "ok" when opened
  std::string help;    // an address for the user, or empty
  std::optional<base::Error> err;
};

// The revocation-list check that a launch of fszn or eschf starts may always
// download: a portal that is being opened needs current lists, whatever the
// automatic-update setting says.
LaunchOutcome Launch(const std::string& id);

// The help addresses.
std::string edgeDownloadURL();
std::string taxEdgeInstructionsURL();
std::string ccSoftwareURL();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Scales the 12 s wait for the machine policies (nullopt: as built).
void SetLaunchPolicyWait(std::optional<base::Duration> d);
}  // namespace testing
#endif

}  // namespace orvid::resources
