// Files that an elevated process writes and then runs or hands to a tool
// (a script for cmd, a task definition for schtasks, a staged executable)
// live in a folder that only SYSTEM and Administrators can write, under a
// name nobody could have planted, and are deleted after use.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

// %ProgramData%\Orvid\staging: created when missing, owned by Administrators
// with a protected ACL of SYSTEM and Administrators alone. A folder that is a
// reparse point (or whose parent is) is refused (kNotPlainFile). The
// stand-in makes it under the stand-in's ProgramData with mode 0700 and
// refuses a symbolic link.
[[nodiscard]] base::Result<std::filesystem::path> AdminOnlyDir();

// A new file "<stem>-<16 random hex><ext>" in dir holding data (created, never
// reopened: WriteFileNew); its path.
[[nodiscard]] base::Result<std::filesystem::path> WriteNewFileIn(const std::filesystem::path& dir,
                                                               std::string_view stem, std::string_view ext,
                                                               std::string_view data, int mode = 0600);

}  // namespace orvid::sys
