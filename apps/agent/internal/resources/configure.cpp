/*
 * Runs the workplace operations: configuring a resource in full or by a single step, applying
 * browser settings, updating the СОС lists, and opening pages. ConfigureResource,
 * applyBrowserWorkplace and StartSOSUpdate take the one workplace lease on the caller's thread and
 * hand the work to a background task, so Ok from them means started, not finished. Progress and
 * failures of the task go to the shared workplace state, followed by the progress callback. The
 * helpers ending in Locked take no lease themselves and rely on the task that calls them to hold
 * it.
 */
#include "internal/resources/configure.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/signal.h"
#include "internal/base/task.h"
#include "internal/base/try_go.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/resources/avest.h"
#include "internal/resources/compact.h"
#include "internal/resources/dir_entries.h"
#include "internal/resources/facts.h"
#include "internal/resources/kit.h"
#include "internal/resources/netcrypto.h"
#include "internal/resources/policies.h"
#include "internal/resources/protocols.h"
#include "internal/resources/readiness.h"
#include "internal/resources/sos.h"
#include "internal/sys/env.h"
#include "internal/sys/process.h"

namespace orvid::resources {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Guards urlOpener, which SetURLOpener may replace while another thread is opening a page.
std::mutex openerMu;
URLOpener urlOpener;

// The state is written before the callback runs, so a listener that reads it sees this stage and
// not the previous one.
void Busy(const ProgressFunc& cb, const std::string& op, int pct, const std::string& stage, const std::string& msg) {
  setWorkplaceBusy(op, pct, stage, msg);
  reportProgress(cb);
}
void Done(const ProgressFunc& cb, const std::string& op, const std::string& msg) {
  setWorkplaceDone(op, msg);
  reportProgress(cb);
}

// The readiness rules decide whether the kit is needed: the crypto step, or
// the plug-in or manager step of a resource that needs them, failing.
bool cryptoStepsFail(const Spec& spec, const AvestInfo& a) {
  // Only the Avest facts are filled in. Results that depend on other facts mean nothing here, so
  // just the crypto step and the two Avest requirements are read.
  MachineFacts f;
  f.Avest = a;
  for (const auto& s : CommonStepsFromFacts(f)) {
    if (s.ID == "crypto" && s.Status == "failed") return true;
  }
  // Covers a resource whose needs go beyond the common crypto step: the base kit may be present
  // while the plug-in or manager is absent.
  for (const auto& r : RequirementsFor(spec)) {
    if ((r.Fact == "avest_plugin" || r.Fact == "avest_pcm") && EvalRequirement(r, f, spec).Status == "failed")
      return true;
  }
  return false;
}

// Installs the kit only when the readiness rules miss it. With onlyStep this is the whole
// operation, so the early exits must publish a final message; in a full run they stay silent and
// the next step reports instead.
base::Status cryptoIfMissingLocked(const ProgressFunc& cb, const Spec& spec, bool onlyStep) {
  // The user may have finished the wizard since the last detection, and a cached "missing" would
  // start it again.
  InvalidateAvestCache();
  const AvestInfo a = DetectAvestCached();
  if (!cryptoStepsFail(spec, a)) {
    if (onlyStep) Done(cb, "configure", "Авест установлен — переустановка не нужна");
    return base::Ok();
  }
  const base::MonoTime last = lastKitLaunchAt();
  // A zero time means no launch is recorded. Otherwise the wizard may still be open, with Avest
  // not yet detectable, and a second copy must not start within the cool-down.
  if (last != base::MonoTime{} && base::MonoNow() - last < kKitCoolDown) {
    agentlog::Info("configure {}: the Avest wizard was started {} ago — not started again", spec.ID,
                   base::FormatDuration(base::MonoNow() - last));
    if (onlyStep) Done(cb, "configure", "Мастер Авест уже запущен — завершите установку в его окне");
    return base::Ok();
  }
  return installCryptoKitBody("avtoken", cb);
}

// Waits for the background check of the lists, but for a limited time. It returns Ok whatever the
// outcome: a failure or timeout appears only in the message, so a full run goes on to the browser.
base::Status sosQuietLocked(const ProgressFunc& cb) {
  Busy(cb, "configure-sos", 30, "sos", "Обновление СОС…");
  base::Signal done;
  // The callback owns a copy of the signal, because after a timeout it may fire when this function
  // has already returned.
  SOSBackgroundCheck(true, [done] { done.Close(); });
  const bool fired = done.Wait(scaledWait(90s));
  // The check may have replaced list files, so the next detection must read them afresh.
  InvalidateSOSDetectCache();
  const std::string msg = sosStepMessage(!fired);
  agentlog::Info("configure: {}", msg);
  Done(cb, "configure-sos", msg);
  return base::Ok();
}

// Stops at the first failure: the profile is not applied when IE mode could not be prepared, and
// the error then carries the prefix "IE mode".
base::Status browserApplyLocked(const ProgressFunc& cb, const Spec& spec) {
  Busy(cb, "configure-browser", 40, "browser", "IE mode + Trusted Sites…");
  if (auto st = EnsureIEModePrep(spec); !st) return base::FailWrap("IE mode", st.error());
  Busy(cb, "configure-browser", 70, "browser", "Профиль браузера…");
  if (auto st = ApplyWorkplaceProfile(spec); !st) return st;
  Done(cb, "configure-browser", "Браузер настроен");
  return base::Ok();
}

// Runs crypto, СОС, browser and then a fresh evaluation. An error from the crypto or browser step
// ends the run, while the СОС result is ignored because the rest can be configured without it.
base::Status configureFullLocked(const ProgressFunc& cb, const Spec& spec) {
  Busy(cb, "configure", 5, "configure", "Настройка " + spec.Title + "…");
  if (auto st = cryptoIfMissingLocked(cb, spec, false); !st) return st;
  Busy(cb, "configure", 50, "configure", "СОС…");
  (void)sosQuietLocked(cb);
  Busy(cb, "configure", 75, "configure", "Браузер / IE mode…");
  if (auto st = browserApplyLocked(cb, spec); !st) return st;
  // This extra applies to mns alone, and its result does not stop the run; what is still wrong
  // shows up in the evaluation below.
  if (spec.ID == "mns") (void)ensureRequireSignedAppInitOff();
  // Both caches were filled during this run, so they are dropped before the facts are collected;
  // otherwise the verdict could describe the machine as it was before the steps.
  InvalidateAvestCache();
  InvalidateSOSDetectCache();
  const PrepReport rep = Eval(spec.ID, collectMachineFacts());
  std::string verdict;
  // A resource that is not ready is still a completed run: the verdict names what is missing and
  // the status returned is Ok. With СОС and AvPCM failing, eschf reads "ЭСЧФ: частично — СОС,
  // AvPCM" plus the note about the signature.
  if (rep.Ready) {
    verdict = spec.Title + ": готово";
  } else {
    verdict = spec.Title + ": частично — " + joinIssueLabels(CompactStatus(rep)) + " · ЭЦП на носителе при входе";
  }
  agentlog::Info("configure {}: {}", spec.ID, verdict);
  Done(cb, "configure", verdict);
  return base::Ok();
}

// Every byte of a multi-byte UTF-8 character is 0x80 or above, so Cyrillic letters count as parts
// of a word without being decoded.
bool IsWordByte(unsigned char c) { return std::isalnum(c) || c >= 0x80; }

// Looks for w with no word byte on either side. "sos" is found in "sos_update", as the underscore
// is no word byte, but "сос" is not found in "сосна". The search goes on after a rejected hit,
// since a later one may stand alone.
bool HasWord(const std::string& s, std::string_view w) {
  for (size_t at = s.find(w); at != std::string::npos; at = s.find(w, at + 1)) {
    const bool left = at == 0 || !IsWordByte(static_cast<unsigned char>(s[at - 1]));
    const size_t end = at + w.size();
    const bool right = end >= s.size() || !IsWordByte(static_cast<unsigned char>(s[end]));
    if (left && right) return true;
  }
  return false;
}

// Serves as both the operation and the resource name in the progress row.
const std::string kSOSOp = "sos-update";

// An operation whose task could not start did nothing: the caller hears so,
// and the workplace lock is free again.
base::Status NotStarted(const base::Status& started, WorkplaceLease& held) {
  // A started task now owns the release, so the lease is left alone here.
  if (started) return base::Ok();
  held.Release();
  agentlog::Warn("workplace operation not started: {}", started.error().text());
  return base::Fail("операция не запущена: " + started.error().text());
}

// Writes the install progress directly, which lets a row carry its own stage, such as "error" with
// busy off.
void SOSRow(const ProgressFunc& cb, bool busy, int pct, const std::string& stage, const std::string& msg) {
  setInstallProgress(InstallProgress{busy, kSOSOp, kSOSOp, pct, stage, msg});
  reportProgress(cb);
}

// Finds the updater, starts it and waits for its end. Each way out leaves a final row or state
// behind, so the display does not stay busy after the task has gone.
void runSOSUpdate(const ProgressFunc& cb) {
  SOSRow(cb, true, 5, "sos", "Поиск get_crl / ярлыка СОС…");
  auto path = findSOSUpdater();
  if (!path) {
    SOSRow(cb, false, 0, "error", path.error().text() + " — откройте AvPCM: Сервис → Обновление СОС");
    return;
  }
  const fs::path p = base::U8Path(*path);
  SOSRow(cb, true, 20, "sos", "Запуск: " + base::PathU8(p.filename()));
  sys::Command cmd;
  cmd.program = *path;
  // The updater runs in its own folder, so a script that uses relative paths finds the files
  // beside it.
  cmd.workdir = p.parent_path();
  auto proc = sys::Start(cmd);
  if (!proc) {
    // A desktop entry may be a .lnk, which is not a program image; the shell can open it through
    // its association. No process is held on this path, so there is nothing to wait for and the
    // user is asked to refresh the status.
    if (auto o = shellExecuteOpen(*path); !o) {
      SOSRow(cb, false, 0, "error", "запуск: " + o.error().text());
      return;
    }
    Done(cb, kSOSOp, "Обновление СОС запущено — дождитесь окна Авест, затем обновите статус");
    return;
  }
  const auto waitFor = std::chrono::duration_cast<std::chrono::milliseconds>(scaledWait(300s));
  auto ended = proc->Wait(waitFor);
  // Three outcomes are kept apart: an error means the wait itself failed, false that the time ran
  // out, and true that the process ended.
  if (!ended) {
    setWorkplaceError(kSOSOp, "процесс завершился: ожидание не удалось: " + ended.error().text());
    reportProgress(cb);
    return;
  }
  if (!*ended) {
    (void)proc->Release();  // it keeps running; its end is no longer awaited
    SOSRow(cb, true, 90, "sos", "таймаут ожидания — проверьте окно Авест");
    Done(cb, kSOSOp, "Обновление СОС завершено или запущено — обновите статус");
    return;
  }
  // An exit code that cannot be read becomes -1 and is reported as a failure, not taken for
  // success.
  const int code = proc->ExitCode().value_or(-1);
  if (code != 0) {
    setWorkplaceError(kSOSOp, fmt::format("процесс завершился: exit status {}", code));
    reportProgress(cb);
    return;
  }
  Done(cb, kSOSOp, "Обновление СОС завершено или запущено — обновите статус");
}

}  // namespace

// Accepts the short and the "configure-" spelling, and an empty mode means full. An unknown word
// comes back trimmed and lower-cased, and ConfigureResource runs the full sequence for it.
std::string normalizeConfigureMode(const std::string& mode) {
  const std::string m = base::ToLower(base::TrimSpace(mode));
  if (m.empty() || m == "configure" || m == "full") return "full";
  if (m == "configure-crypto" || m == "crypto") return "crypto";
  if (m == "configure-sos" || m == "sos") return "sos";
  if (m == "configure-browser" || m == "browser") return "browser";
  return m;
}

// Builds the text from the latest check snapshot. A check still running wins over any result, then
// come updates and errors together, then the state of the files. Two updates and an error "x" give
// "СОС: обновлено 2; проверка не удалась — x".
std::string sosStepMessage(bool timedOut) {
  const SOSAutoSnapshot s = SOSCheckSnapshotRead();
  if (timedOut || s.Checking) return "СОС: проверка продолжается в фоне";
  std::string msg;
  if (s.UpdatedN > 0) msg = fmt::format("СОС: обновлено {}", s.UpdatedN);
  if (!s.Err.empty()) {
    msg += msg.empty() ? "СОС: проверка не удалась — " + s.Err : "; проверка не удалась — " + s.Err;
    return msg;
  }
  if (!msg.empty()) return msg;
  // Starts as false for an empty list, since a loop over no files would otherwise report them as
  // up to date.
  bool allOK = !s.Files.empty();
  for (const auto& f : s.Files) allOK = allOK && f.Status == "ok";
  if (allOK) return "СОС актуальны";
  return "СОС: локальных списков нет — сверить не с чем";
}

// Refuses an unknown resource or a busy workplace at once, on the caller's thread. Errors of the
// steps themselves come later, through the workplace state and the log.
base::Status ConfigureResource(const std::string& id, const std::string& modeIn, ProgressFunc progress) {
  const std::string mode = normalizeConfigureMode(modeIn);
  auto spec = Get(base::ToLower(base::TrimSpace(id)));
  if (!spec || spec->Stub) return base::Fail("ресурс не найден или ещё не подключён");
  auto lease = WorkplaceLease::TryTake();
  if (!lease) return base::Fail(errBusy());
  // Shared, because the task needs the lease while it runs and NotStarted needs it when the task
  // never does.
  auto held = std::make_shared<WorkplaceLease>(std::move(lease));
  // The spec is copied into the task, which outlives this call and its local optional.
  auto started = base::TryGo("configure " + spec->ID, [mode, spec = *spec, cb = std::move(progress), held] {
    base::Status st = base::Ok();
    {
      // Its destructor runs however the block is left. The facts are dropped before the lease is
      // released, so the next holder cannot start from facts gathered before this run.
      struct End {
        std::shared_ptr<WorkplaceLease> held;
        ~End() {
          InvalidateFactStore();
          held->Release();
        }
      } end{held};
      if (mode == "crypto") {
        st = cryptoIfMissingLocked(cb, spec, true);
      } else if (mode == "sos") {
        st = sosQuietLocked(cb);
      } else if (mode == "browser") {
        st = browserApplyLocked(cb, spec);
      } else {
        st = configureFullLocked(cb, spec);
      }
      // Written while the lease is still held; afterwards it could overwrite the progress of the
      // next operation.
      if (!st) {
        setWorkplaceError("configure", st.error().text());
        reportProgress(cb);
      }
    }
    // Said once the lease is free: whoever acts on this line may start the
    // next operation.
    if (!st) {
      agentlog::Warn("configure {} ({}): {}", spec.ID, mode, st.error().text());
    } else {
      agentlog::Info("configure {} ({}) finished", spec.ID, mode);
    }
  });
  return NotStarted(started, *held);
}

// Applies the browser part alone, under its own operation name and with the detailed IE mode
// preparation. A failure in either step is published as the final state and skips the rest.
base::Status applyBrowserWorkplace(const std::string& resourceID, ProgressFunc progress) {
  auto spec = Get(resourceID);
  if (!spec || spec->Stub) return base::Fail("ресурс не найден");
  auto lease = WorkplaceLease::TryTake();
  if (!lease) return base::Fail(errBusy().text());
  auto held = std::make_shared<WorkplaceLease>(std::move(lease));
  auto started = base::TryGo("browser apply " + spec->ID, [spec = *spec, cb = std::move(progress), held] {
    const std::string op = "browser-apply";
    Busy(cb, op, 20, "browser", "Применение IE mode + Trusted Sites…");
    if (auto st = EnsureIEModePrepDetailed(spec); !st) {
      setWorkplaceError(op, "IE mode: " + st.error().text());
      reportProgress(cb);
      return;
    }
    Busy(cb, op, 60, "browser", "ActiveX / зона надёжных узлов…");
    if (auto st = ApplyWorkplaceProfile(spec); !st) {
      setWorkplaceError(op, st.error().text());
      reportProgress(cb);
      return;
    }
    Done(cb, op, "Настройки браузера применены");
  });
  return NotStarted(started, *held);
}

// Maps an action word to its operation. Most start background work, so the status returned tells
// only whether the start succeeded. Unlike ConfigureResource, an unknown word is an error here and
// does not mean full.
base::Status RunWorkplaceAction(const std::string& resourceIn, const std::string& actionIn, ProgressFunc cb) {
  const std::string res = base::ToLower(base::TrimSpace(resourceIn));
  const std::string act = base::ToLower(base::TrimSpace(actionIn));
  base::Status st = base::Ok();
  if (act == "full" || act == "configure") {
    st = ConfigureResource(res, "full", cb);
  } else if (act == "crypto" || act == "configure-crypto") {
    st = ConfigureResource(res, "crypto", cb);
  } else if (act == "sos" || act == "configure-sos") {
    st = ConfigureResource(res, "sos", cb);
  } else if (act == "browser" || act == "configure-browser") {
    st = ConfigureResource(res, "browser", cb);
  } else if (act == "crypto-avtoken") {
    st = StartCryptoKitInstall("avtoken", cb);
  } else if (act == "crypto-avbign") {
    st = StartCryptoKitInstall("avbign", cb);
  } else if (act == "pcm-open") {
    st = OpenAvPCM();
  } else if (act == "sos-update") {
    st = StartSOSUpdate(cb);
  } else if (act == "manual-open") {
    auto spec = Get(res);
    // An unknown resource, a stub or a blank manual address all lead to the default manual, so
    // this action always has a page to open.
    std::string url = spec && !spec->Stub ? std::string(base::TrimSpace(spec->ManualURL)) : std::string();
    st = OpenURL(url.empty() ? defaultManualURL() : url);
  } else if (act == "browser-apply") {
    st = applyBrowserWorkplace(res, cb);
  } else {
    st = base::Fail("неизвестное действие: " + act);
  }
  // Runs after failures too. For a background operation this point comes right after the start; a
  // configure task drops the fact store itself when it ends.
  InvalidateReadinessCache();
  return st;
}

void SetURLOpener(URLOpener opener) {
  std::lock_guard lk(openerMu);
  urlOpener = std::move(opener);
}

base::Status OpenURL(const std::string& url) {
  if (base::TrimSpace(url).empty()) return base::Fail("empty url");
  URLOpener open;
  {
    // The opener is copied under the lock and called outside it, so a slow one blocks nobody and
    // one that calls SetURLOpener does not deadlock.
    std::lock_guard lk(openerMu);
    open = urlOpener;
  }
  if (!open) return base::Fail("no browser to open " + base::Quote(url));
  return open(url);
}

std::string defaultManualURL() { return "http://" + hosts::VATPortal() + "/mainPage/manual/"; }

// Tells by name whether a desktop entry starts the list update. It needs both a runnable extension
// and a telling word, so "get_crl.txt" fails on the first and "sosna.exe" on the second.
bool sosUpdaterName(const std::string& fileName) {
  const std::string n = base::ToLower(fileName);
  const bool program = n.ends_with(".lnk") || n.ends_with(".bat") || n.ends_with(".exe") || n.ends_with(".cmd");
  if (!program) return false;
  // One of the extensions above matched, so a dot exists and rfind cannot miss.
  const std::string stem = n.substr(0, n.rfind('.'));
  return HasWord(stem, "сос") || HasWord(stem, "sos") || HasWord(stem, "get_crl") ||
         (base::Contains(stem, "скачать") && base::Contains(stem, "crl"));
}

// Searches the desktops first, then the Avest folder under each program root, and returns the
// first match as a UTF-8 path. An elevated agent uses only the roots outside the user's own
// folder.
base::Result<std::string> findSOSUpdater() {
  // Desktop entries and the user's own program folder are the user's to
  // change: an elevated agent does not start them with its token.
  const bool elevated = elevate::IsElevated();
  if (!elevated) {
    std::vector<fs::path> desktops;
    if (auto up = sys::GetEnv("USERPROFILE"); up && !up->empty()) {
      desktops.push_back(base::U8Path(*up) / "Desktop");
      desktops.push_back(base::U8Path(*up) / "OneDrive" / "Desktop");
    }
    if (auto pub = sys::GetEnv("PUBLIC"); pub && !pub->empty()) desktops.push_back(base::U8Path(*pub) / "Desktop");
    for (const auto& d : desktops) {
      for (const auto& e : SortedDirEntries(d)) {
        if (sosUpdaterName(base::PathU8(e.path().filename()))) return base::PathU8(d / e.path().filename());
      }
    }
  }
  // Depth-first search in sorted order, so the same tree gives the same result. Links are skipped,
  // as one pointing to a parent folder would make the recursion endless. Unlike on the desktop,
  // only the exact get_crl names count here.
  std::function<std::optional<fs::path>(const fs::path&)> walk = [&](const fs::path& dir) -> std::optional<fs::path> {
    for (const auto& e : SortedDirEntries(dir)) {
      std::error_code ec;
      if (e.is_symlink(ec)) continue;
      if (e.is_directory(ec)) {
        if (auto r = walk(e.path())) return r;
        continue;
      }
      const std::string n = base::ToLower(base::PathU8(e.path().filename()));
      if (n == "get_crl.bat" || n == "get_crl.cmd" || n == "get_crl.exe") return e.path();
    }
    return std::nullopt;
  };
  const auto userRoot = sys::GetEnv("LOCALAPPDATA");
  for (const auto& root : programRoots()) {
    // LOCALAPPDATA is the root the user can write to; the comparison ignores case, as Windows
    // paths do.
    if (elevated && userRoot && base::EqualFold(base::TrimSpace(*userRoot), root)) continue;
    if (auto r = walk(base::U8Path(root) / "Avest")) return base::PathU8(*r);
  }
  return base::Fail("get_crl не найден");
}

// Only the lease is checked before returning. A missing updater or a failed start is found inside
// the task and reaches the user through the progress row.
base::Status StartSOSUpdate(ProgressFunc progress) {
  auto lease = WorkplaceLease::TryTake();
  if (!lease) return base::Fail(errBusy().text());
  auto held = std::make_shared<WorkplaceLease>(std::move(lease));
  auto started = base::TryGo("sos update", [cb = std::move(progress), held] {
    // Frees the lease on every return of runSOSUpdate and drops the cached list state, which the
    // updater may have changed.
    struct End {
      std::shared_ptr<WorkplaceLease> held;
      ~End() {
        held->Release();
        InvalidateSOSDetectCache();
      }
    } end{held};
    runSOSUpdate(cb);
  });
  return NotStarted(started, *held);
}

}  // namespace orvid::resources
