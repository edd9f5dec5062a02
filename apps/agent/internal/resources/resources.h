// Workplace resources: the government portals, their readiness and logs.
//
// Minimal stand-in until the workplace-resources subsystem lands: the
// catalogue is empty, so the summary is empty and no resource can be
// configured; the per-resource logs are read for real. Replace this package
// when that subsystem is built.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace orvid::resources {

// One progress snapshot of the running workplace operation.
struct InstallProgress {
  std::string ResourceID;
  std::string Step;
  std::string Message;
  int Percent = 0;
  bool Done = false;
  std::string Error;
};

// A list of {id, title, ready, status, issues} maps, one per live resource.
nlohmann::json ResourcesPrepSummary();
[[nodiscard]] base::Status ConfigureResource(const std::string& id, const std::string& mode,
                                             std::function<void(const InstallProgress&)> progress);
void InvalidateFactStore();

// The resource log folder.
std::string ResourceLogDir();
std::vector<std::string> ListResourceLogIDs();
struct ResourceLog {
  std::string text;
  std::string path;
};
// At most the last limit bytes (never above 512 KiB); a missing file is an
// empty text. The path is set also on error (in the error's text).
[[nodiscard]] base::Result<ResourceLog> ReadResourceLog(const std::string& id, std::size_t limit);

}  // namespace orvid::resources
