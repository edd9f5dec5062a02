// Folders that a privileged process shares with ordinary users: locked to
// SYSTEM and Administrators, users may add files and read; and reads that
// refuse links planted by someone else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "internal/base/error.h"

namespace orvid::sys {

// Error kind of a file or folder that is a reparse point (symbolic link,
// junction) or a file with more than one hard link.
inline constexpr std::string_view kNotPlainFile = "not_plain_file";

// Creates the folder when missing and sets its owner to Administrators and a
// protected ACL: SYSTEM and Administrators full control, users may list it,
// create files in it and read files; a file's creator has full control of
// it. A folder that is itself a reparse point is refused (kNotPlainFile).
// The stand-in creates the folder with mode 0755 and refuses a symbolic link.
[[nodiscard]] base::Status LockDownSharedFolder(const std::filesystem::path& dir);

// Reads at most max_bytes of a file that is neither a reparse point nor
// hard-linked elsewhere (kNotPlainFile otherwise; kNotFound when missing).
[[nodiscard]] base::Result<std::string> ReadPlainFile(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace orvid::sys
