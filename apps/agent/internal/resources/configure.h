// Resource configuration (the crypto software when missing, the revocation
// lists, the browser), the workplace actions that the status window starts,
// and the revocation-list updater of the certification authority.
#pragma once

#include <functional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/resources/catalog.h"
#include "internal/resources/lock.h"

namespace orvid::resources {

// full, crypto, sos, browser; anything else passes through (and runs as full).
std::string normalizeConfigureMode(const std::string& mode);

// Returns at once; no error means the work was accepted.
[[nodiscard]] base::Status ConfigureResource(const std::string& id, const std::string& mode, ProgressFunc progress);

// The revocation-list step's closing text, built from the check's snapshot
// (timedOut: the wait ended before the check).
std::string sosStepMessage(bool timedOut);

// A kit wizard started less than this ago is not started again by a configuration.
inline constexpr base::Duration kKitCoolDown = std::chrono::minutes(10);

[[nodiscard]] base::Status RunWorkplaceAction(const std::string& resourceID, const std::string& actionID,
                                              ProgressFunc progress);
[[nodiscard]] base::Status applyBrowserWorkplace(const std::string& resourceID, ProgressFunc progress);

// Addresses go to the desktop interface's browser opener, never through a
// command interpreter; until one is set, OpenURL refuses.
using URLOpener = std::function<base::Status(const std::string& url)>;
void SetURLOpener(URLOpener opener);
[[nodiscard]] base::Status OpenURL(const std::string& url);
// The e-invoice portal's manual page, for resources without a manual.
std::string defaultManualURL();

// The certification authority's own list updater.
[[nodiscard]] base::Status StartSOSUpdate(ProgressFunc progress);
[[nodiscard]] base::Result<std::string> findSOSUpdater();
// A desktop entry that names the updater: "сос", "sos" or "get_crl" as a word
// of its name, or "скачать" with "crl"; and a program, script or shortcut.
bool sosUpdaterName(const std::string& fileName);

}  // namespace orvid::resources
