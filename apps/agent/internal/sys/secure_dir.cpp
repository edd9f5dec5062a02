/*
 * Turns a folder name into a locked folder of ours, or into an error. The three public calls
 * differ only in the Access they pass: each takes the override or the platform's Ops and runs
 * LockWith. That creates, opens and inspects the folder, sets a foreign entry aside and makes the
 * folder once more, then locks it and checks the name again. LockWith hands the inspected handle
 * itself to the move or lock that follows, so neither depends on a second lookup here.
 */
#include "internal/sys/secure_dir.h"

#include <atomic>
#include <memory>

#include "internal/base/utf.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"

namespace orvid::sys {
namespace securedir {
namespace {

base::Error NotPlain(const std::filesystem::path& p, const char* why) {
  return base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": " + why);
}

// Closes the handle on every return path. LockWith keeps the first one in a unique_ptr so that it
// can be released early and replaced.
struct Closer {
  Closer(Ops& o, int handle) : ops(o), h(handle) {}
  ~Closer() { ops.Close(h); }
  Ops& ops;
  int h;
};

}  // namespace

base::Status LockWith(Ops& ops, const std::filesystem::path& dir, Access access) {
  auto made = ops.Create(dir, access);
  if (!made) return std::unexpected(made.error());
  auto h = ops.Open(dir);
  if (!h && h.error().Is(base::kAccessDenied)) {
    // Shut to administrators by whoever made it: never theirs to lock.
    auto to_move = ops.OpenToMove(dir);
    if (!to_move) {
      return base::Fail(base::Error::Kind(std::string(kNotPlainFile),
                                          base::PathU8(dir) + ": someone else's, shut to administrators (" +
                                              h.error().text() + "), and it cannot be opened to move it aside (" +
                                              to_move.error().text() + "); nothing is written there"));
    }
    // Info reports such a handle as not trusted, so it goes to the move branch below and does not
    // reach Lock, for which it has no rights.
    h = to_move;
  }
  if (!h) return std::unexpected(h.error());
  auto close = std::make_unique<Closer>(ops, *h);
  auto info = ops.Info(*h);
  if (!info) return std::unexpected(info.error());
  const auto ours = [](const DirInfo& i) { return !i.reparse && i.is_dir && i.trusted_owner; };
  if (!ours(*info)) {
    // Create returned true but the opened object is not ours, so the name changed hands between
    // the two calls. This ends in an error, not in a move.
    if (*made) return base::Fail(NotPlain(dir, "folder made here is not ours"));
    // Someone else's: set aside as it is, whatever its owner still holds.
    auto rnd = RandomBytes(8);
    if (!rnd) return std::unexpected(rnd.error());
    std::filesystem::path aside = dir;
    aside += ".moved-" + detail::HexLower(*rnd);
    const char* what = info->reparse ? "a reparse point" : !info->is_dir ? "not a folder" : "owned by someone else";
    if (auto st = ops.MoveAside(*h, aside); !st)
      return base::Fail(base::Error::Kind(std::string(kNotPlainFile),
                                          base::PathU8(dir) + ": " + what + ", and it cannot be moved aside (" +
                                              st.error().text() + "); nothing is written there"));
    // Releases the entry just moved before the name is made and opened again.
    close.reset();
    made = ops.Create(dir, access);
    if (!made) return std::unexpected(made.error());
    // False means another entry took the name after the move. The replacement is tried once, with
    // no loop.
    if (!*made) return base::Fail(NotPlain(dir, "made again by someone else while it was replaced"));
    h = ops.Open(dir);
    if (!h) return std::unexpected(h.error());
    close = std::make_unique<Closer>(ops, *h);
    info = ops.Info(*h);
    if (!info) return std::unexpected(info.error());
    if (!ours(*info)) return base::Fail(NotPlain(dir, "folder made here is not ours"));
  }
  // A folder of ours that was already there is locked too, so it ends up with the access asked for
  // now.
  if (auto st = ops.Lock(*h, access); !st) return st;
  // The handle held the folder itself; the name must still lead to it, or
  // it was swapped between the creation and the open.
  auto again = ops.Open(dir);
  if (!again) return std::unexpected(again.error());
  Closer close_again{ops, *again};
  auto now = ops.Info(*again);
  if (!now) return std::unexpected(now.error());
  // The first handle is still open, so its id stays taken during the comparison. If it holds id 5
  // and the name now gives id 9, the call fails although the lock on 5 succeeded.
  if (now->reparse || now->volume != info->volume || now->id != info->id)
    return base::Fail(NotPlain(dir, "folder was replaced while it was locked"));
  return base::Ok();
}

}  // namespace securedir

namespace {
std::atomic<securedir::Ops*> opsOverride{nullptr};
}

// The override is loaded once, so the null test and the use see the same pointer.
base::Status LockDownSharedFolder(const std::filesystem::path& dir) {
  securedir::Ops* o = opsOverride.load();
  return securedir::LockWith(o ? *o : securedir::PlatformOps(), dir, securedir::Access::kShared);
}

base::Status LockDownAdminFolder(const std::filesystem::path& dir) {
  securedir::Ops* o = opsOverride.load();
  return securedir::LockWith(o ? *o : securedir::PlatformOps(), dir, securedir::Access::kAdminOnly);
}

base::Status LockDownMachineFolder(const std::filesystem::path& dir) {
  securedir::Ops* o = opsOverride.load();
  return securedir::LockWith(o ? *o : securedir::PlatformOps(), dir, securedir::Access::kMachineRoot);
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetSecureDirOps(securedir::Ops* ops) { opsOverride.store(ops); }
}  // namespace testing
#endif

}  // namespace orvid::sys
