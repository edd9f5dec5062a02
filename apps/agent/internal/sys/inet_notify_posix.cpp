#include <atomic>

#include "internal/sys/inet_notify.h"

namespace orvid::sys {
namespace {
std::atomic<int> g_notices{0};
}  // namespace

// No browser to tell natively; the count lets tests see the notice was sent.
void NotifyInternetSettingsChanged() noexcept { g_notices.fetch_add(1); }

#ifdef ORVID_TEST_BUILD
namespace testing {
int InternetSettingsNotices() { return g_notices.load(); }
}  // namespace testing
#endif

}  // namespace orvid::sys
