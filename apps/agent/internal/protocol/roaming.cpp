/*
 * Finds the agent's per-user folder and makes sure it exists before returning it, so callers can
 * write into it at once; in test builds a mutex-guarded override can take its place.
 */
#include "internal/protocol/roaming.h"

#include <mutex>

#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"

namespace orvid::protocol {
namespace {

#ifdef ORVID_TEST_BUILD
std::mutex g_override_mu;
std::filesystem::path g_override;
#endif

}  // namespace

base::Result<std::filesystem::path> roamingOrvidDir() {
  std::filesystem::path dir;
#ifdef ORVID_TEST_BUILD
  {
    std::lock_guard lk(g_override_mu);
    dir = g_override;
  }
#endif
  if (dir.empty()) {
    auto roaming = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
    if (!roaming) return base::FailWrap("roaming folder", roaming.error());
    dir = *roaming / "Orvid";
  }
  // Done for the override as well, so a test folder need not exist beforehand.
  if (auto st = sys::CreateDirs(dir, 0755); !st) return base::FailWrap("create folder", st.error());
  return dir;
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetRoamingDirForTesting(const std::filesystem::path& dir) {
  std::lock_guard lk(g_override_mu);
  g_override = dir;
}
}  // namespace testing
#endif

}  // namespace orvid::protocol
