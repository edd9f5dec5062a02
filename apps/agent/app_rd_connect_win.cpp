// The hand-over folder's watch on Windows: a change notification for names
// (the hand-over file is written through a sibling and renamed into place, so
// appends to other files of the folder wake nothing).
#include <windows.h>

#include <filesystem>
#include <memory>

#include "internal/base/clock.h"
#include "internal/base/signal.h"

namespace orvid::agent {

struct PendingFolderWatch {
  HANDLE change = INVALID_HANDLE_VALUE;
  HANDLE quit = nullptr;
  base::Signal done = base::Signal::None();
  uint64_t onClose = 0;
  ~PendingFolderWatch() {
    if (onClose) done.RemoveOnClose(onClose);
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
    if (quit) CloseHandle(quit);
  }
};

std::shared_ptr<PendingFolderWatch> openPendingFolderWatch(const std::filesystem::path& dir, const base::Signal& done) {
  auto w = std::make_shared<PendingFolderWatch>();
  w->change = FindFirstChangeNotificationW(dir.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  w->quit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (w->change == INVALID_HANDLE_VALUE || !w->quit) return nullptr;
  w->done = done;
  HANDLE quit = w->quit;
  w->onClose = done.OnClose([quit] { SetEvent(quit); });
  return w;
}

// True when done closed; false on a change in the folder or when timeout passed.
bool waitPendingFolder(PendingFolderWatch& w, base::Duration timeout) {
  HANDLE hs[2] = {w.quit, w.change};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  DWORD r = WaitForMultipleObjects(2, hs, FALSE, static_cast<DWORD>(ms));
  if (r == WAIT_OBJECT_0 || w.done.Closed()) return true;
  if (r == WAIT_OBJECT_0 + 1 && !FindNextChangeNotification(w.change)) {
    // The folder went: the caller opens the watch again.
    FindCloseChangeNotification(w.change);
    w.change = INVALID_HANDLE_VALUE;
  }
  return false;
}

bool pendingFolderWatchBroken(const PendingFolderWatch& w) { return w.change == INVALID_HANDLE_VALUE; }

}  // namespace orvid::agent
