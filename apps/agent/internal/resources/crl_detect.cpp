#include "internal/resources/crl_detect.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/resources/dir_entries.h"
#include "internal/resources/avest.h"
#include "internal/resources/facts.h"
#include "internal/resources/sos.h"
#include "internal/sys/files.h"
#include "internal/sys/env.h"

namespace orvid::resources {

namespace fs = std::filesystem;

namespace {

struct Finding {
  bool fresh = false, stale = false, root = false;
  std::string freshPath, stalePath;
  // The remembered stale list's own end of validity, when that decided.
  std::optional<base::WallTime> staleUntil;
};

bool IsRootCertName(const std::string& lower) {
  for (const char* f : {"nces", "нуц", "bel", "root", "ca", "uc"}) {
    if (base::Contains(lower, f)) return true;
  }
  return false;
}

// A list is current while the authority says so (its nextUpdate); a list
// without one, while our last check that found it the newest published (the
// file's time) is younger than the limit. A list dated ahead of our clock is
// not trusted to say anything.
bool Fresh(const fs::directory_entry& e, base::WallTime mod, base::WallTime now, base::WallTime limit,
           std::optional<base::WallTime>& until) {
  until.reset();
  if (auto data = sys::ReadFile(e.path())) {
    if (auto info = parseCRL(*data)) {
      if (info->thisUpdate > now + kSOSClockSkew) return false;
      if (info->nextUpdate) {
        until = *info->nextUpdate;
        return now < *info->nextUpdate;
      }
    }
  }
  return mod > limit;
}

void Walk(const fs::path& dir, base::WallTime now, base::WallTime limit, Finding& f) {
  WalkListFolder(dir, [&](const fs::directory_entry& e, const std::string& name, const std::string& ext,
                          const fs::path&) {
    if (ext == ".crl") {
      bool ok = false;
      base::WallTime mod = EntryModTime(e, ok);
      if (!ok) return;
      // An empty file is no list: it counts as one that needs replacing.
      std::error_code zec;
      const bool empty = e.file_size(zec) == 0 && !zec;
      std::optional<base::WallTime> until;
      if (!empty && Fresh(e, mod, now, limit, until)) {
        f.fresh = true;
        f.freshPath = base::PathU8(e.path());
      } else {
        f.stale = true;
        f.stalePath = base::PathU8(e.path());
        f.staleUntil = empty ? std::nullopt : until;
      }
    } else if (ext == ".crt" || ext == ".cer" || ext == ".der") {
      if (IsRootCertName(name)) f.root = true;
    }
  });
}

std::string BaseName(const std::string& path) { return base::PathU8(base::U8Path(path).filename()); }

}  // namespace

std::vector<std::string> crlFolders() {
  std::vector<std::string> out;
  auto add = [&](const std::string& root, const char* sub) {
    out.push_back(base::PathU8(base::U8Path(root) / sub));
  };
  if (auto pd = sys::GetEnv("ProgramData"); pd && !pd->empty()) {
    for (const char* sub : {"Avest", "NCES", "BelGIEcert"}) add(*pd, sub);
  }
  for (const auto& root : programRoots()) {
    for (const char* sub : {"Avest", "NCES"}) add(root, sub);
  }
  return out;
}

sosDetect DetectSOSUCDetailed() {
  const base::WallTime now = base::Now();
  const base::WallTime limit = now - kSOSFreshness;
  Finding f;
  for (const auto& dir : crlFolders()) Walk(base::U8Path(dir), now, limit, f);
  sosDetect r;
  if (f.fresh) {
    r.OK = true;
    r.Detail = "СОС свежий (" + BaseName(f.freshPath) + ")";
    if (f.root) r.Detail += " · УЦ ok";
    return r;
  }
  if (!f.stale) {
    if (DetectAvestCached().OK) {
      r.OK = true;
      r.Detail = "через Авест (при ошибках подписи — «Обновить СОС»)";
    } else {
      r.Detail = "не найдены СОС/корни УЦ";
    }
    return r;
  }
  r.OK = true;
  r.Warn = true;
  // The authority's own date when the list carries one; our 14 days otherwise.
  const std::string why = f.staleUntil ? "срок действия истёк " + base::FormatLocal(*f.staleUntil, "%d.%m.%Y")
                                       : std::string(">14 дн.");
  r.Detail = "СОС устарел (" + why + "): " + BaseName(f.stalePath) + " — нажмите «Обновить СОС»";
  return r;
}

}  // namespace orvid::resources
