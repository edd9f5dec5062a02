// Minimal stand-in until the workplace-resources subsystem lands.
#include "internal/resources/resources.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"

namespace orvid::resources {

namespace fs = std::filesystem;

nlohmann::json ResourcesPrepSummary() { return nlohmann::json::array(); }

// Fails for every id and never calls the progress callback, so a caller must not wait for progress
// before looking at the returned status.
base::Status ConfigureResource(const std::string& id, const std::string&,
                               std::function<void(const InstallProgress&)>) {
  // No resource of the catalogue is live yet.
  (void)id;
  return base::Fail("ресурс не найден или ещё не подключён");
}

void InvalidateFactStore() {}

// The environment variable wins over the roaming profile folder, but a value of blanks only counts
// as unset. An empty result means that no folder could be determined, and both log functions below
// check for it. The folder is not created here, so it may not exist yet.
std::string ResourceLogDir() {
  if (auto env = sys::GetEnv("ORVID_AGENTLOG_DIR")) {
    std::string dir(base::TrimSpace(*env));
    if (!dir.empty()) return base::PathU8(base::U8Path(dir) / "resources");
  }
  auto roaming = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
  if (!roaming) return {};
  return base::PathU8(*roaming / "Orvid" / "logs" / "resources");
}

std::vector<std::string> ListResourceLogIDs() {
  std::vector<std::string> ids;
  std::string dir = ResourceLogDir();
  if (dir.empty()) return ids;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable folder from throwing: the loop ends and
  // the names gathered so far, perhaps none, are returned.
  for (fs::directory_iterator it(base::U8Path(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = base::PathU8(it->path().filename());
    // The size test drops a file named just ".log", which would give an empty id. The suffix
    // matches in either case while the id keeps its own: "FSZN.LOG" is listed as "FSZN".
    if (name.size() > 4 && base::EndsWithFold(name, ".log")) ids.push_back(name.substr(0, name.size() - 4));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

base::Result<ResourceLog> ReadResourceLog(const std::string& raw_id, std::size_t limit) {
  constexpr std::size_t kMax = 524288;
  std::string id = base::ToLower(base::TrimSpace(raw_id));
  if (id.empty()) id = "unknown";
  std::string dir = ResourceLogDir();
  if (dir.empty()) return base::Fail("resource log folder not found");
  // The id comes from the caller, so the finished name is checked before it touches the disk. The
  // NUL needle is given its length of 1 because a plain "\0" literal would convert to an empty
  // view.
  std::string name = id + ".log";
  // Only a plain file name inside the folder.
  if (base::Contains(name, "/") || base::Contains(name, "\\") || base::Contains(name, std::string_view("\0", 1)) ||
      !base::IsWithin(dir, base::WinJoin(dir, name))) {
    return base::Fail("invalid resource id");
  }
  ResourceLog out;
  out.path = base::PathU8(base::U8Path(dir) / name);
  auto data = sys::ReadFile(base::U8Path(out.path));
  if (!data) {
    // A log not written yet is no error: the caller gets the path with empty text. Other read
    // failures are returned with the path in front.
    if (data.error().Is(base::kNotFound)) return out;
    return base::FailWrap(out.path, data.error());
  }
  // A limit of 0 means the maximum, and a larger one is clamped to it: 1000000 becomes 524288. The
  // cap shortens only the returned text, since the file has been read whole by then.
  std::size_t cap = std::min(limit == 0 ? kMax : limit, kMax);
  out.text = std::string(base::CutUtf8Suffix(*data, cap));
  return out;
}

}  // namespace orvid::resources
