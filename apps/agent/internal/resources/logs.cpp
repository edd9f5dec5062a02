/*
 * Keeps one text log per resource, in a folder taken from ORVID_AGENTLOG_DIR or the user's roaming
 * data. ResourceLogPath turns an id into a checked file name for writers and readers alike.
 * BeginResourceLog empties a log, and ResourceLogLine appends to it and then trims it, both under
 * one mutex. The writers return nothing and swallow failures, so a log that cannot be written does
 * not stop the work it describes.
 */
#include "internal/resources/logs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "internal/base/rfc3339.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"

namespace orvid::resources {

namespace fs = std::filesystem;

namespace {

std::mutex resourceLogMu;

// A blank id becomes "unknown", so such lines share unknown.log.
std::string NormID(std::string_view id) {
  std::string s = base::ToLower(base::TrimSpace(id));
  return s.empty() ? std::string("unknown") : s;
}

// Windows treats these names as devices even with an extension, so con.log would not be an
// ordinary file. The name must already be in lower case. "com1" is refused, while "com10" has five
// characters and passes.
bool IsDeviceName(std::string_view lower) {
  static const char* const kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"};
  for (const char* d : kDevices) {
    if (lower == d) return true;
  }
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' && lower[3] <= '9') {
    return true;
  }
  return false;
}

void Append(const std::string& path, std::string_view line) {
  const fs::path p = base::U8Path(path);
  // Asked before opening, because opening creates the file; the mode is set only on a file that is
  // new.
  const bool existed = sys::Exists(p);
  {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    if (!out) return;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  if (!existed) (void)sys::SetMode(p, 0600);
}

std::string Line(std::string_view text) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  std::string s = LocalRFC3339(now);
  s += ' ';
  s += text;
  s += '\n';
  return s;
}

}  // namespace

// With no dot, slash or colon allowed, an id stays a single file name inside the log folder.
bool IsPlainResourceID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return !IsDeviceName(base::ToLower(id));
}

std::string ResourceLogDir() {
  fs::path dir;
  // A blank variable counts as unset. The folder is created on the way, and an empty result means
  // that none could be had.
  if (auto env = sys::GetEnv("ORVID_AGENTLOG_DIR"); env && !base::TrimSpace(*env).empty()) {
    dir = base::U8Path(std::string(base::TrimSpace(*env))) / "resources";
  } else {
    auto roaming = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
    if (!roaming) return {};
    dir = *roaming / "Orvid" / "logs" / "resources";
  }
  if (!sys::CreateDirs(dir, 0755)) return {};
  return base::PathU8(dir);
}

base::Result<std::string> ResourceLogPath(std::string_view raw) {
  const std::string id = NormID(raw);
  if (!IsPlainResourceID(id)) {
    return base::Fail("resource log: invalid resource id " + base::Quote(base::SanitizeUtf8(id)) +
                      " (letters, digits, '-' and '_' only)");
  }
  const std::string dir = ResourceLogDir();
  if (dir.empty()) return base::Fail("resource log: folder cannot be created");
  return base::PathU8(base::U8Path(dir) / (id + ".log"));
}

// The BEGIN line shows the id as given, while the file name uses the trimmed, lower-case form.
void BeginResourceLog(std::string_view id) {
  std::lock_guard lk(resourceLogMu);
  auto path = ResourceLogPath(id);
  if (!path) return;
  const fs::path p = base::U8Path(*path);
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) return;
    std::string line = Line("BEGIN resource=" + std::string(id));
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  (void)sys::SetMode(p, 0600);
}

void ResourceLogLine(std::string_view id, std::string_view text) {
  std::lock_guard lk(resourceLogMu);
  auto path = ResourceLogPath(id);
  if (!path) return;
  Append(*path, Line(text));
  trimResourceLog(*path, kResourceLogLimit);
}

// ResourceLogLine calls this with resourceLogMu held, so it must not lock that mutex itself.
void trimResourceLog(const std::string& path, std::uint64_t limit) {
  const fs::path p = base::U8Path(path);
  auto size = sys::FileSize(p);
  if (!size || *size <= limit) return;
  auto data = sys::ReadFile(p);
  if (!data) return;
  // Cutting to four fifths of the limit leaves room, so later lines do not each rewrite the file.
  // With a limit of 1000 and 1200 bytes, keep is 800 and cut is 400; what follows the first line
  // feed from there on is kept, so the log begins with a whole line.
  const auto keep = static_cast<std::size_t>(static_cast<double>(limit) * 0.8);
  const std::size_t cut = data->size() > keep ? data->size() - keep : 0;
  const std::size_t nl = data->find('\n', cut);
  std::string_view kept;
  if (nl != std::string::npos) kept = std::string_view(*data).substr(nl + 1);
  (void)sys::WriteFileInPlace(p, kept, 0600);
}

base::Result<ResourceLog> ReadResourceLog(std::string_view id, std::int64_t limit) {
  auto path = ResourceLogPath(id);
  if (!path) return base::Fail(path.error());
  ResourceLog out;
  out.path = *path;
  auto data = sys::ReadFile(base::U8Path(out.path));
  if (!data) {
    // A log not written yet is no error: the caller gets its path with empty text.
    if (data.error().Is(base::kNotFound)) return out;
    return base::FailWrap(out.path, data.error());
  }
  // Zero, negative and too large limits all mean the maximum.
  const std::int64_t n = (limit >= 1 && limit <= kResourceLogReadMax) ? limit : kResourceLogReadMax;
  // Whole characters only, so the text stays valid UTF-8 in the upload.
  out.text = std::string(base::CutUtf8Suffix(*data, static_cast<std::size_t>(n)));
  return out;
}

std::vector<std::string> ListResourceLogIDs() {
  std::vector<std::string> ids;
  const std::string dir = ResourceLogDir();
  if (dir.empty()) return ids;
  std::error_code ec;
  fs::directory_iterator it(base::U8Path(dir), ec);
  if (ec) return ids;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failure midway gives an empty list and not a partial one.
    if (ec) return {};
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    const std::string name = base::PathU8(it->path().filename());
    if (!base::EndsWith(base::ToLower(name), ".log")) continue;
    std::string id = name.substr(0, name.rfind('.'));
    // Applies the same rule as the writers, so a file whose name could not come from a resource id
    // is left out.
    if (IsPlainResourceID(id)) ids.push_back(std::move(id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Finds the offset by formatting one instant as local time and as UTC and subtracting the two as
// plain seconds, dates included. Local 01:30 on the 2nd against 22:30 UTC on the 1st gives 10800,
// written "+03:00".
std::string LocalRFC3339(std::int64_t secs) {
  const base::WallTime t{std::chrono::seconds(secs)};
  auto parts = [](const std::string& s) {
    long long y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    std::sscanf(s.c_str(), "%lld %lld %lld %lld %lld %lld", &y, &mo, &d, &h, &mi, &se);
    return base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se;
  };
  const long long off = parts(base::FormatLocal(t, "%Y %m %d %H %M %S")) - parts(base::FormatUTC(t, "%Y %m %d %H %M %S"));
  std::string out = base::FormatLocal(t, "%Y-%m-%dT%H:%M:%S");
  if (off == 0) return out + "Z";
  // The sign is taken off first, because dividing a negative number would put a minus into both
  // parts: -12600 becomes 12600 and is written "-03:30".
  const long long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

}  // namespace orvid::resources
