#include "internal/resources/reboot.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/resources/protocols.h"
#include "internal/resources/stamps.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"

namespace orvid::resources {

namespace {

constexpr const char kRebootComment[] = "Orvid Agent: перезагрузка для завершения настройки Авест/TLS";

std::mutex runnerMu;
std::function<base::Result<int>(const std::vector<std::string>&)> runnerOverride;
// When the restart shutdown accepted from us takes place; nullopt when none.
// Past that moment it has happened or someone (shutdown /a by hand) has
// cancelled it, so a later "Later" has nothing of ours to cancel.
std::mutex ourMu;
std::optional<base::MonoTime> ourRestartAt;
constexpr auto kRestartSlack = std::chrono::seconds(5);

base::Result<int> RunShutdown(const std::vector<std::string>& args) {
  {
    std::lock_guard lk(runnerMu);
    if (runnerOverride) {
      auto fn = runnerOverride;
      return fn(args);
    }
  }
  sys::Command cmd = sys::ToolCommand("shutdown", args);
  cmd.hidden = true;
  cmd.creation_flags = sys::kCreateNoWindow;
  // shutdown answers at once; its exit code says whether the restart was taken.
  auto r = sys::RunCapture(cmd, std::chrono::seconds(20));
  if (!r) return base::Fail(r.error());
  if (r->timed_out) return base::Fail("shutdown: нет ответа");
  return r->exit_code;
}

std::string ExitText(int code, const std::string& what) {
  return fmt::format("shutdown {}: код {}", what, code);
}

// The user's own answer "later": the stamps may be another account's (the
// Schannel one is the service's), so the dismissal lives in the user's folder.
std::optional<std::filesystem::path> DismissalPath() {
  auto local = sys::GetEnv("LOCALAPPDATA");
  if (!local || base::TrimSpace(*local).empty()) return std::nullopt;
  return base::U8Path(*local) / "Orvid" / "reboot-prompt.dismissed";
}

std::int64_t DismissedAt() {
  auto p = DismissalPath();
  if (!p) return 0;
  auto text = readStateFile(*p);
  if (!text) return 0;
  return parseStampUnixTime(*text).value_or(0);
}

std::int64_t StampTime(const std::optional<std::filesystem::path>& p) {
  if (!p) return 0;
  auto text = readStateFile(*p);
  if (!text) return 0;
  return parseStampUnixTime(*text).value_or(0);
}

// A pending reason the user has not dismissed since its stamp was written.
bool Undismissed(bool pending, const std::optional<std::filesystem::path>& stamp) {
  return pending && StampTime(stamp) >= DismissedAt();
}

bool CryptoPrompt() { return Undismissed(CryptoNeedsReboot(), cryptoRebootStampPath()); }
bool SchannelPrompt() {
  auto p = stampPath(kStampSchannelEnabledAt);
  return Undismissed(SchannelNeedsReboot(), p ? std::optional(*p) : std::nullopt);
}

}  // namespace

std::optional<std::filesystem::path> cryptoRebootStampPath() {
  auto pd = sys::GetEnv("ProgramData");
  if (!pd || base::TrimSpace(*pd).empty()) return std::nullopt;
  // Created (locked) by the service or an elevated agent only.
  if (auto dir = machineSubfolder(kMachineCryptoFolder)) return *dir / "pending.reboot";
  return base::U8Path(*pd) / "Orvid" / kMachineCryptoFolder / "pending.reboot";
}

void NoteCryptoRebootNeeded() {
  auto p = cryptoRebootStampPath();
  if (!p) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  (void)sys::WriteFileAtomic(*p, std::to_string(secs) + "\n", 0644);
}

void ClearCryptoRebootNeeded() {
  if (auto p = cryptoRebootStampPath()) (void)sys::Remove(*p);
}

bool CryptoNeedsReboot() {
  auto p = cryptoRebootStampPath();
  if (!p) return false;
  auto text = readStateFile(*p);
  if (!text) return false;
  auto at = parseStampUnixTime(*text);
  if (!at) return false;
  if (systemBootTime() > base::WallTime(std::chrono::seconds(*at))) {
    (void)sys::Remove(*p);
    return false;
  }
  return true;
}

bool NeedsRebootPrompt() { return CryptoPrompt() || SchannelPrompt(); }

std::string RebootPromptText() {
  const bool crypto = CryptoPrompt();
  const bool tls = SchannelPrompt();
  // shutdown /t 30 closes programs by force: the question says so.
  const std::string forced = " «Сейчас» — через 30 с программы закроются без сохранения.";
  if (crypto && tls) return "Нужна перезагрузка (Авест / TLS). Сейчас или позже?" + forced;
  if (crypto) return "После Авест нужна перезагрузка. Сейчас или позже?" + forced;
  if (tls) return "После настроек TLS нужна перезагрузка. Сейчас или позже?" + forced;
  return "";
}

base::Status RequestSystemReboot(int delaySeconds) {
  const int delay = std::clamp(delaySeconds, 0, 600);
  auto r = RunShutdown({"/r", "/t", std::to_string(delay), "/c", kRebootComment});
  if (!r) return base::FailWrap("shutdown", r.error());
  if (*r != 0) return base::Fail(ExitText(*r, "/r"));
  {
    std::lock_guard lk(ourMu);
    ourRestartAt = base::MonoNow() + std::chrono::seconds(delay) + kRestartSlack;
  }
  ClearCryptoRebootNeeded();
  clearSchannelEnabledStamp();
  return base::Ok();
}

void DismissRebootQuestion() {
  // A standard user cannot remove the service's stamp: the dismissal is
  // recorded where the user may write, and the removals are best effort.
  if (auto p = DismissalPath()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
    if (auto st = sys::CreateDirs(p->parent_path(), 0755); st) (void)sys::WriteFileAtomic(*p, std::to_string(secs) + "\n", 0644);
  }
  ClearCryptoRebootNeeded();
  clearSchannelEnabledStamp();
}

void DismissRebootPrompt() {
  DismissRebootQuestion();
  CancelPendingReboot();
}

void CancelPendingReboot() {
  {
    std::lock_guard lk(ourMu);
    const bool ours = ourRestartAt && base::MonoNow() < *ourRestartAt;
    ourRestartAt.reset();
    if (!ours) return;
  }
  (void)RunShutdown({"/a"});
}

bool RebootScheduledByUs() {
  std::lock_guard lk(ourMu);
  return ourRestartAt && base::MonoNow() < *ourRestartAt;
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetShutdownRunner(std::function<base::Result<int>(const std::vector<std::string>&)> fn) {
  std::lock_guard lk(runnerMu);
  runnerOverride = std::move(fn);
}
void ResetRebootState() {
  std::lock_guard lk(ourMu);
  ourRestartAt.reset();
}
}  // namespace testing
#endif

}  // namespace orvid::resources
