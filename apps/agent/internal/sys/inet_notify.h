// Tells running browsers that the Internet Settings changed (WinINet's
// settings-changed and refresh options). The stand-in counts the calls.
#pragma once

namespace orvid::sys {

void NotifyInternetSettingsChanged() noexcept;

#ifdef ORVID_TEST_BUILD
namespace testing {
int InternetSettingsNotices();
}  // namespace testing
#endif

}  // namespace orvid::sys
