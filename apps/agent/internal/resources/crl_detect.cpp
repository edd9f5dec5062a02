#include "internal/resources/crl_detect.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/resources/dir_entries.h"
#include "internal/resources/avest.h"
#include "internal/resources/facts.h"
#include "internal/sys/env.h"

namespace orvid::resources {

namespace fs = std::filesystem;

namespace {

struct Finding {
  bool fresh = false, stale = false, root = false;
  std::string freshPath, stalePath;
};

bool IsRootCertName(const std::string& lower) {
  for (const char* f : {"nces", "нуц", "bel", "root", "ca", "uc"}) {
    if (base::Contains(lower, f)) return true;
  }
  return false;
}

base::WallTime ModTime(const fs::directory_entry& e, bool& ok) {
  std::error_code ec;
  auto ft = e.last_write_time(ec);
  ok = !ec;
  if (ec) return {};
  return std::chrono::time_point_cast<base::WallTime::duration>(std::chrono::file_clock::to_sys(ft));
}

// depth: how many folders below the walked CRL folder `dir` lies (0 for itself).
void Walk(const fs::path& dir, int depth, base::WallTime limit, Finding& f) {
  for (const auto& e : SortedDirEntries(dir)) {
    std::error_code sec;
    const bool isDir = e.is_directory(sec);
    if (sec) continue;
    if (isDir) {
      // A folder four levels below is read; five levels below is not.
      if (depth + 1 <= 4 && !e.is_symlink(sec)) Walk(e.path(), depth + 1, limit, f);
      continue;
    }
    const std::string name = base::ToLower(base::PathU8(e.path().filename()));
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = name.substr(dot);
    if (ext == ".crl") {
      bool ok = false;
      base::WallTime mod = ModTime(e, ok);
      if (!ok) continue;
      // An empty file is no list: it counts as one that needs replacing.
      std::error_code zec;
      const bool empty = e.file_size(zec) == 0 && !zec;
      if (mod > limit && !empty) {
        f.fresh = true;
        f.freshPath = base::PathU8(e.path());
      } else {
        f.stale = true;
        f.stalePath = base::PathU8(e.path());
      }
    } else if (ext == ".crt" || ext == ".cer" || ext == ".der") {
      if (IsRootCertName(name)) f.root = true;
    }
  }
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
  const base::WallTime limit = base::Now() - kSOSFreshness;
  Finding f;
  for (const auto& dir : crlFolders()) Walk(base::U8Path(dir), 0, limit, f);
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
  r.Detail = "СОС устарел (>14 дн.): " + BaseName(f.stalePath) + " — нажмите «Обновить СОС»";
  return r;
}

}  // namespace orvid::resources
