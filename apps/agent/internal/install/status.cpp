/*
 * Works out how the agent is installed and running, words it for the user and caches the answer
 * for under 20 seconds. CurrentStatus reads the clock, tries the cache and on a miss calls Fresh,
 * which probes the system into a ModeFacts and lets modeFor choose the texts. g_cache_mu guards
 * the cached value, its time, its valid flag and the clock, but is not held during the probes, so
 * threads that miss together each run their own. Code that changes the installation calls
 * InvalidateStatusCache, or the old answer may be served until it expires.
 */
#include <chrono>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/utf.h"
#include "internal/install/install.h"
#include "internal/install/seams.h"

namespace orvid::install {

namespace fs = std::filesystem;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The flags are always written, the texts only when not empty, so a reader must take a missing
// text key as empty.
void to_json(nlohmann::json& j, const Status& s) {
  j = nlohmann::json::object();
  j["portable"] = s.Portable;
  j["installed"] = s.Installed;
  j["elevated"] = s.Elevated;
  j["autostart_ok"] = s.AutostartOK;
  j["service_ok"] = s.ServiceOK;
  j["service_running"] = s.ServiceRunning;
  j["from_program_files"] = s.FromProgramFiles;
  j["needs_install_cta"] = s.NeedsInstallCTA;
  j["in_programs_list"] = s.InARP;
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  text("stable_path", s.StablePath);
  text("running_path", s.RunningPath);
  text("mode_title", s.ModeTitle);
  text("mode_detail", s.ModeDetail);
  text("mode_level", s.ModeLevel);
  text("message", s.Message);
}

namespace {

std::mutex g_cache_mu;
Status g_cached;
std::chrono::steady_clock::time_point g_cached_at{};
bool g_have = false;
SteadyNow g_now;

// Takes g_cache_mu itself, and std::mutex is not recursive: call it before locking, never inside a
// locked block. A test clock runs under that lock too, so it must not call back into the status
// functions.
std::chrono::steady_clock::time_point NowSteady() {
  std::lock_guard lk(g_cache_mu);
  return g_now ? g_now() : std::chrono::steady_clock::now();
}

// An empty path or an unknown running executable counts as "not from there". When the path cannot
// be made absolute, it is compared as given.
bool runningFrom(const fs::path& copy) {
  if (copy.empty()) return false;
  auto exe = RunningExeAbs();
  if (!exe) return false;
  std::error_code ec;
  fs::path abs = fs::absolute(copy, ec);
  return equalFold(*exe, ec ? copy : abs);
}

}  // namespace

bool runningFromProgramFiles() { return runningFrom(ProgramFilesExePath()); }
bool runningFromStable() { return runningFrom(StableExePath()); }

// The Program Files copy is enough alone; the stable copy counts only together with a readable
// marker.
bool IsInstalled() {
  if (IsRegularFile(ProgramFilesExePath())) return true;
  return ReadMarker().has_value() && IsRegularFile(StableExePath());
}

// Portable is the fallback: if the running executable cannot be found out, both location checks
// are false and the result is true.
bool IsPortableLaunch() {
  if (runningFromProgramFiles()) return false;
  if (IsInstalled() && runningFromStable()) return false;
  return true;
}

// Uses the facts alone, and the first match wins, so the order runs from the most specific case
// down. Example: fromProgramFiles and installed true with no service stops at the third test,
// "warn", and never reaches the installed branch.
Mode modeFor(const ModeFacts& f) {
  if (f.fromProgramFiles && f.serviceInstalled && f.serviceRunning) {
    return {"Установлен на этом ПК", "Program Files · служба OrvidAgent (LocalSystem) · автозапуск", "ok"};
  }
  if (f.fromProgramFiles && f.serviceInstalled) {
    return {"Установка есть, служба остановлена",
            "Агент в Program Files, но OrvidAgent не работает — нажмите «Установить на ПК» (UAC)", "warn"};
  }
  if (f.fromProgramFiles) {
    return {"Запущен из Program Files без службы",
            "Нет Windows-службы — после выхода агент не поднимется сам. Установите службу.", "warn"};
  }
  if (f.installed) {
    // Installed by an older version's marker only: there is no Program Files
    // copy to point the user at.
    if (!f.programFilesCopy) {
      return {"Портативный запуск",
              "Найдена прежняя установка (отметка в %LOCALAPPDATA%\\Orvid), но копии в Program Files и службы нет. "
              "Установите — чтобы не пропадал из трея.",
              "warn"};
    }
    return {"Портативный запуск",
            "На ПК есть установка в Program Files, но сейчас работает копия без службы. Установите — чтобы не "
            "пропадал из трея.",
            "warn"};
  }
  if (f.portable) {
    return {"Портативный режим",
            "Без Windows-службы: закрыли / вылетел — сам не вернётся. Рекомендуем «Установить на ПК».", "warn"};
  }
  return {"Не установлен", "Нажмите «Установить на ПК» → Program Files + служба (один UAC)", "bad"};
}

namespace {

Status Fresh(bool elevated) {
  Status s;
  s.Elevated = elevated;
  if (auto exe = RunningExeAbs()) s.RunningPath = base::PathU8(*exe);
  ModeFacts f;
  f.serviceInstalled = seams().serviceInstalled();
  f.serviceRunning = seams().serviceRunning();
  f.fromProgramFiles = runningFromProgramFiles();
  f.portable = IsPortableLaunch();
  f.installed = IsInstalled();
  f.programFilesCopy = IsRegularFile(ProgramFilesExePath());
  s.ServiceOK = f.serviceInstalled;
  s.ServiceRunning = f.serviceRunning;
  s.FromProgramFiles = f.fromProgramFiles;
  s.Portable = f.portable;
  s.Installed = f.installed;
  // The same three facts as the "ok" branch of modeFor, so the install prompt is absent exactly
  // when that mode is shown.
  s.NeedsInstallCTA = !(f.fromProgramFiles && f.serviceInstalled && f.serviceRunning);
  // A stopped service does not count: installed but not running, with no logon task, gives false.
  s.AutostartOK = (f.serviceInstalled && f.serviceRunning) || AutostartTaskExists();
  s.InARP = ARPRegistered();
  s.StablePath = base::PathU8(InstalledExePath());
  Mode m = modeFor(f);
  s.ModeTitle = m.title;
  s.ModeDetail = m.detail;
  s.ModeLevel = m.level;
  s.Message = m.detail;
  if (!elevated && s.NeedsInstallCTA) s.Message += " · нужен UAC";
  return s;
}

}  // namespace

Status CurrentStatus(bool elevated) {
  // Read before the lock because NowSteady locks the same mutex. It also becomes the stamp below,
  // so the time spent probing counts towards the age.
  auto now = NowSteady();
  {
    std::lock_guard lk(g_cache_mu);
    // An entry 19 seconds old is served, one of exactly 20 is not. The single slot also depends on
    // elevated, so a call with the other value probes again and replaces it.
    if (g_have && now - g_cached_at < std::chrono::seconds(20) && g_cached.Elevated == elevated) return g_cached;
  }
  Status s = Fresh(elevated);
  std::lock_guard lk(g_cache_mu);
  g_cached = s;
  g_cached_at = now;
  g_have = true;
  return s;
}

void InvalidateStatusCache() {
  std::lock_guard lk(g_cache_mu);
  g_have = false;
  g_cached_at = {};
}

#ifdef ORVID_TEST_BUILD
namespace testing {
// An empty function brings the real steady clock back.
void SetStatusClock(SteadyNow now) {
  std::lock_guard lk(g_cache_mu);
  g_now = std::move(now);
}
}  // namespace testing
#endif

}  // namespace orvid::install
