#include "internal/rustdesk/payload/payload.h"

#include "internal/base/utf.h"
#include "internal/sys/files.h"

namespace orvid::rustdesk::payload {

namespace {
constexpr std::size_t kMinBytes = 1000000;
}

bool Available() { return Bytes().size() >= kMinBytes; }
std::size_t Size() { return Bytes().size(); }

base::Status WriteSetup(const std::filesystem::path& target) {
  if (!Available()) return base::Fail("no embedded rustdesk setup (run sync-rd-bundle.ps1 before build)");
  return WriteSetupFrom(Bytes(), target);
}

base::Status WriteSetupFrom(std::string_view bytes, const std::filesystem::path& target) {
  if (bytes.size() < kMinBytes) return base::Fail("no embedded rustdesk setup (run sync-rd-bundle.ps1 before build)");
  if (auto st = sys::CreateDirs(target.parent_path(), 0755); !st) return st;
  const std::filesystem::path embed = base::U8Path(base::PathU8(target) + ".embed");
  (void)sys::Remove(embed);
  if (auto st = sys::WriteFileInPlace(embed, bytes, 0755); !st) return st;
  (void)sys::Remove(target);
  if (auto st = sys::Rename(embed, target); !st) {
    auto direct = sys::WriteFileInPlace(target, bytes, 0755);
    (void)sys::Remove(embed);
    return direct;
  }
  return base::Ok();
}

}  // namespace orvid::rustdesk::payload
