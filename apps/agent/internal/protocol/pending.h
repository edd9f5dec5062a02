// The hand-over file "connect.pending": a starting process that cannot take
// the single-instance lock leaves its command line there for the running agent.
//
// A connect password never lies on disk in clear: the password segment of the
// written link is "~dpapi." + base64url(DPAPI blob, current user). Links without
// a password are written as plain text, and the reader takes both forms.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace orvid::protocol {

inline constexpr std::string_view kShowLink = "orvid://show";
// A show request does not replace a connect link younger than this.
inline constexpr base::Duration kShowKeepsConnectFor = std::chrono::seconds(8);

// <roaming>\Orvid\connect.pending; creates the folder.
[[nodiscard]] base::Result<std::filesystem::path> pendingPath();

// Hands a command line over. Returns the exact text written, empty when
// nothing was written (errors are ignored).
std::string WritePending(const std::vector<std::string>& list);

// Removes the file only while it still holds `written` (what WritePending
// returned), for a process that handed its link over and then became the agent
// itself. True when the file was removed.
bool TakeBackPending(std::string_view written);

// The trimmed content, with a protected password restored; empty when the file
// is missing, unreadable or empty. Leaves the file.
std::string readPendingPeek();
// Like readPendingPeek, and removes a file that had content (an empty file is
// left). A file that cannot be removed or emptied yields nothing, so that one
// request is never handled twice.
std::string ReadAndClearPending();
// The same at a path found before (pendingPath), for the watcher that polls
// it: a poll creates no folders. A file left empty for a while, or an empty
// folder in the file's place, is removed with a line in the log, so that the
// next hand-over can be written.
std::string ReadAndClearPendingAt(const std::filesystem::path& path);

// Time since the file was last modified; 0 when it does not exist.
base::Duration PendingAge();

}  // namespace orvid::protocol
