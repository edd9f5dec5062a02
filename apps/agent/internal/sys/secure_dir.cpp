#include "internal/sys/secure_dir.h"

#include <atomic>

#include "internal/base/utf.h"

namespace orvid::sys {
namespace securedir {
namespace {

base::Error NotPlain(const std::filesystem::path& p, const char* why) {
  return base::Error::Kind(std::string(kNotPlainFile), base::PathU8(p) + ": " + why);
}

struct Closer {
  Ops& ops;
  int h;
  ~Closer() { ops.Close(h); }
};

}  // namespace

base::Status LockWith(Ops& ops, const std::filesystem::path& dir) {
  if (auto st = ops.Create(dir); !st) return st;
  auto h = ops.Open(dir);
  if (!h) return std::unexpected(h.error());
  Closer close{ops, *h};
  auto info = ops.Info(*h);
  if (!info) return std::unexpected(info.error());
  if (info->reparse) return base::Fail(NotPlain(dir, "folder is a reparse point"));
  if (!info->is_dir) return base::Fail(NotPlain(dir, "not a folder"));
  if (auto st = ops.Lock(*h); !st) return st;
  // The handle held the folder itself; the name must still lead to it, or
  // it was swapped between the creation and the open.
  auto again = ops.Open(dir);
  if (!again) return std::unexpected(again.error());
  Closer close_again{ops, *again};
  auto now = ops.Info(*again);
  if (!now) return std::unexpected(now.error());
  if (now->reparse || now->volume != info->volume || now->id != info->id)
    return base::Fail(NotPlain(dir, "folder was replaced while it was locked"));
  return base::Ok();
}

}  // namespace securedir

namespace {
std::atomic<securedir::Ops*> opsOverride{nullptr};
}

base::Status LockDownSharedFolder(const std::filesystem::path& dir) {
  securedir::Ops* o = opsOverride.load();
  return securedir::LockWith(o ? *o : securedir::PlatformOps(), dir);
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetSecureDirOps(securedir::Ops* ops) { opsOverride.store(ops); }
}  // namespace testing
#endif

}  // namespace orvid::sys
