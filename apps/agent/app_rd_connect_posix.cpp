// The hand-over folder's watch in the native build: inotify for names coming
// into the folder (the hand-over file is renamed into place), an eventfd for
// the quit.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "internal/base/clock.h"
#include "internal/base/signal.h"

namespace orvid::agent {

struct PendingFolderWatch {
  int notify = -1, quit = -1;
  base::Signal done = base::Signal::None();
  uint64_t onClose = 0;
  ~PendingFolderWatch() {
    if (onClose) done.RemoveOnClose(onClose);
    if (notify >= 0) close(notify);
    if (quit >= 0) close(quit);
  }
};

std::shared_ptr<PendingFolderWatch> openPendingFolderWatch(const std::filesystem::path& dir, const base::Signal& done) {
  auto w = std::make_shared<PendingFolderWatch>();
  w->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  w->quit = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->notify < 0 || w->quit < 0) return nullptr;
  if (inotify_add_watch(w->notify, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0)
    return nullptr;
  w->done = done;
  const int quit = w->quit;
  w->onClose = done.OnClose([quit] {
    const uint64_t one = 1;
    (void)!write(quit, &one, sizeof one);
  });
  return w;
}

// True when done closed; false on a change in the folder or when timeout passed.
bool waitPendingFolder(PendingFolderWatch& w, base::Duration timeout) {
  pollfd fds[2] = {{w.quit, POLLIN, 0}, {w.notify, POLLIN, 0}};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  (void)poll(fds, 2, static_cast<int>(ms));
  if (w.done.Closed()) return true;
  if (fds[1].revents & POLLIN) {
    alignas(inotify_event) char buf[4096];
    bool gone = false;
    for (ssize_t n; (n = read(w.notify, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        gone = gone || (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED));
        p += sizeof(inotify_event) + e->len;
      }
    }
    if (gone) {
      close(w.notify);
      w.notify = -1;
    }
  }
  return false;
}

bool pendingFolderWatchBroken(const PendingFolderWatch& w) { return w.notify < 0; }

}  // namespace orvid::agent
