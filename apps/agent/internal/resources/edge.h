// Microsoft Edge: where it is, a user-data folder (profile) per resource, and
// opening a portal in that profile so that Internet Explorer mode stays
// usable (no remote-debugging port; stale windowless instances of the
// profile ended first), then waiting for a new window of that profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvid::resources {

struct EdgeLocation {
  std::string path;
  int major = 0;
};

// The fixed paths, %ProgramFiles(x86)%, %ProgramFiles%, the App Paths entry,
// then PATH; "msedge.exe not found" otherwise.
[[nodiscard]] base::Result<EdgeLocation> FindEdge();
// From "\Application\<major>." in the path, else the largest "<n>." version
// folder beside the executable; 0 when none.
int edgeMajorNear(const std::string& path);

// <LocalAppData>\Orvid\edge-profiles\<name> (roaming when LocalAppData is
// unknown), created 0700.
[[nodiscard]] base::Result<std::filesystem::path> ProfileDir(const std::string& name);
// Writes "Local State" once; an existing file is never touched.
[[nodiscard]] base::Status ensureManagedProfilePrefs(const std::filesystem::path& profileDir, const std::string& displayName);

using EdgeLogFn = std::function<void(const std::string& line)>;

[[nodiscard]] base::Status LaunchEdgeProfile(const std::string& edgePath, const std::string& profileDir,
                                             const std::string& portalURL, const std::string& displayName,
                                             const EdgeLogFn& logFn);

std::vector<std::string> edgeArgs(const std::string& profileDir, const std::string& portalURL);
// Lower case, backslashes as slashes.
std::string normPath(std::string_view p);
// The command line names this user-data folder (the folder itself, not a
// longer name beginning with it).
bool cmdlineNamesProfile(std::string_view cmdline, std::string_view profileDir);
// msedge.exe processes of the profile: pid to command line.
std::map<int, std::string> profileEdgePIDs(const std::string& profileDir);
std::vector<int> sortedPIDs(const std::map<int, std::string>& procs);
// "[1 2 3]".
std::string formatPIDs(const std::vector<int>& pids);

// A visible top-level window of Edge's class family.
struct EdgeWindow {
  std::uintptr_t handle = 0;
  int pid = 0;
};
std::vector<EdgeWindow> visibleEdgeWindows();
std::set<int> visibleWindowPIDs();

#ifdef ORVID_TEST_BUILD
namespace testing {
// Replaces the window list (nullptr: the system's).
void SetEdgeWindowSource(std::function<std::vector<EdgeWindow>()> source);
// Scales the launch's pauses and its window wait.
void SetEdgeTimeScale(double scale);
}  // namespace testing
#endif

}  // namespace orvid::resources
