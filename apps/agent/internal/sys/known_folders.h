// Well-known folders. The stand-in reads the usual environment variables and
// falls back to folders under the stand-in root.
#pragma once

#include <filesystem>

#include "internal/base/error.h"

namespace orvid::sys {

enum class KnownFolder {
  RoamingAppData,
  LocalAppData,
  ProgramFiles,
  ProgramData,
  Temp,
  Desktop,
  StartMenuPrograms,
  System32,
};

// The folder's absolute path; it is not created.
[[nodiscard]] base::Result<std::filesystem::path> KnownFolderPath(KnownFolder folder) noexcept;

// Where the native stand-ins keep their state (registry file, lock files,
// default folders): ORVID_STANDIN_ROOT, else $HOME/.orvid-standin. Created on
// first use. Empty on Windows.
std::filesystem::path StandInRoot();

}  // namespace orvid::sys
