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
// Set once shutdown accepted our restart; cleared by a cancel.
std::atomic<bool> scheduledByUs{false};

base::Result<int> RunShutdown(const std::vector<std::string>& args) {
  {
    std::lock_guard lk(runnerMu);
    if (runnerOverride) {
      auto fn = runnerOverride;
      return fn(args);
    }
  }
  sys::Command cmd;
  cmd.program = "shutdown";
  cmd.args = args;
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

}  // namespace

std::optional<std::filesystem::path> cryptoRebootStampPath() {
  auto pd = sys::GetEnv("ProgramData");
  if (!pd || base::TrimSpace(*pd).empty()) return std::nullopt;
  auto dir = base::U8Path(*pd) / "Orvid" / "avest";
  (void)sys::CreateDirs(dir, 0755);
  return dir / "pending.reboot";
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
  auto text = sys::ReadFile(*p);
  if (!text) return false;
  auto at = parseStampUnixTime(*text);
  if (!at) return false;
  if (systemBootTime() > base::WallTime(std::chrono::seconds(*at))) {
    (void)sys::Remove(*p);
    return false;
  }
  return true;
}

bool NeedsRebootPrompt() { return CryptoNeedsReboot() || SchannelNeedsReboot(); }

std::string RebootPromptText() {
  const bool crypto = CryptoNeedsReboot();
  const bool tls = SchannelNeedsReboot();
  if (crypto && tls) return "Нужна перезагрузка (Авест / TLS). Сейчас или позже?";
  if (crypto) return "После Авест нужна перезагрузка. Сейчас или позже?";
  if (tls) return "После настроек TLS нужна перезагрузка. Сейчас или позже?";
  return "";
}

base::Status RequestSystemReboot(int delaySeconds) {
  const int delay = std::clamp(delaySeconds, 0, 600);
  auto r = RunShutdown({"/r", "/t", std::to_string(delay), "/c", kRebootComment});
  if (!r) return base::FailWrap("shutdown", r.error());
  if (*r != 0) return base::Fail(ExitText(*r, "/r"));
  scheduledByUs.store(true);
  ClearCryptoRebootNeeded();
  clearSchannelEnabledStamp();
  return base::Ok();
}

void DismissRebootPrompt() {
  ClearCryptoRebootNeeded();
  clearSchannelEnabledStamp();
  CancelPendingReboot();
}

void CancelPendingReboot() {
  if (!scheduledByUs.exchange(false)) return;
  (void)RunShutdown({"/a"});
}

bool RebootScheduledByUs() { return scheduledByUs.load(); }

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetShutdownRunner(std::function<base::Result<int>(const std::vector<std::string>&)> fn) {
  std::lock_guard lk(runnerMu);
  runnerOverride = std::move(fn);
}
void ResetRebootState() { scheduledByUs.store(false); }
}  // namespace testing
#endif

}  // namespace orvid::resources
