// Package-private helpers shared by the files of the remote-desktop package.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

namespace orvid::rustdesk {

inline void SleepFor(std::chrono::nanoseconds d) {
  if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

// Non-empty and ASCII digits only.
inline bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The lock of the copy's two TOML files: held around each read-modify-write
// of either, so no writer undoes another's edit. Taken after the bundle lock
// when both are held; under it only leaf locks are taken (a value copied in
// or out, the log) and no process is started or waited on.
std::mutex& ConfigFilesLock();

// One of the copy's small files, read up to sys::kSmallFileCap. A larger one
// fails with kind base::kTooLarge and is noted at most once a minute.
[[nodiscard]] base::Result<std::string> readCopyFile(const std::filesystem::path& p);

// One of the copy's TOML files read for an edit: a missing file is empty
// text; a file over the cap or text that is not TOML is damaged (why it is,
// else empty), and the caller repairs it as it would a syntax error. Other
// read errors are returned, so nothing is written over a file that could
// not be read.
struct EditText {
  std::string text;
  std::string damaged;
};
[[nodiscard]] base::Result<EditText> readForEdit(const std::filesystem::path& p);
// The file's text after edit, for the caller to write while it holds
// ConfigFilesLock. A damaged file, or one the edit cannot take ("cannot take
// <what>"), is edited afresh, as the program itself would start it (it
// resets identity and password on a file it cannot read).
[[nodiscard]] base::Result<std::string> editedCopyText(
    const std::filesystem::path& p, std::string_view what,
    const std::function<base::Result<std::string>(std::string_view)>& edit);

void ResetBundleStateForTesting();
void ResetDetectStateForTesting();
// Whether the running copy answers with the platform ID id: asked of the copy
// once a run (and again after a ghost), since its file and the marker keep the
// platform's ID when the rendezvous server gave it one of its own.
bool copyAnswersWith(const std::filesystem::path& exe, const std::string& id);
void ResetIDStateForTesting();

}  // namespace orvid::rustdesk
