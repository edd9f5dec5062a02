/*
 * Turns machine facts into a readiness report for a resource: a list of steps with statuses and
 * actions, a Ready flag and an overall status. Eval does this from the facts it is handed, joining
 * the common steps with those of the resource's requirements. CheckReadinessCached puts a
 * short-lived cache in front of it, and CheckReadinessForView answers from what is already at hand
 * while a background task refreshes the cache. The cache and the running refreshes have a mutex
 * each, and neither is held while facts are gathered or callbacks run. A generation counter keeps
 * a report begun before an invalidation out of the emptied cache.
 */
#include "internal/resources/readiness.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/base/rfc3339.h"
#include "internal/base/task.h"
#include "internal/base/text.h"

namespace orvid::resources {

using namespace std::chrono_literals;

namespace {

const PrepAction kAvToken{"crypto-avtoken", "AvToken"};
const PrepAction kAvBign{"crypto-avbign", "AvBign"};
const PrepAction kPCMOpen{"pcm-open", "Менеджер"};
const PrepAction kSOSUpdate{"sos-update", "Обновить СОС"};
const PrepAction kBrowserApply{"browser-apply", "Применить"};
const PrepAction kManualPDF{"manual-open", "EDGE.pdf"};
const PrepAction kManualOpen{"manual-open", "Открыть"};

constexpr const char kNotConnected[] = "не проверено — проверка ещё не подключена";

std::string Hex(std::uint32_t v) { return fmt::format("0x{:X}", v); }

struct CacheEntry {
  base::MonoTime at;
  PrepReport report;
};
// Guards readinessCache and readinessGen. It is released during an evaluation, so two callers may
// evaluate the same resource at once, and the later store wins.
std::mutex readinessMu;
std::map<std::string, CacheEntry> readinessCache;
// Bumped when the cache is emptied: an evaluation that began before is
// returned to its caller but not stored.
std::uint64_t readinessGen = 0;

// Guards refreshing and refreshSeq. It is not taken together with readinessMu, so the two need no
// lock order.
std::mutex refreshMu;
// The refreshes running, each with whom to tell when it ends.
// The running refresh of each report, and who waits for it; id tells a
// refresh its own entry from a newer one's.
struct Refresh {
  std::uint64_t id = 0;
  std::vector<std::function<void()>> waiters;
};
// Keyed by normalised id. An entry means a refresh is running, and later callers join it instead
// of starting another.
std::map<std::string, Refresh> refreshing;
std::uint64_t refreshSeq = 0;

PrepStep Step(std::string id, std::string label, std::string status, std::string detail,
              std::vector<PrepAction> actions = {}) {
  return PrepStep{std::move(id), std::move(label), std::move(status), std::move(detail), std::move(actions)};
}

// Steps whose fact this build cannot measure: they wait, and they keep the
// resource from being reported ready.
bool StepUnmeasured(const PrepStep& s, const MachineFacts& f) {
  if (s.Status != "pending") return false;
  // This step rests on two facts, so either one missing leaves it unmeasured.
  if (s.ID == "browser") return f.IsUnavailable(fact::kEdge) || f.IsUnavailable(fact::kIEMode);
  if (s.ID == "secure_boot") return f.IsUnavailable(fact::kSecureBoot);
  if (s.ID == "appinit") return f.IsUnavailable(fact::kAppInit);
  if (s.ID == "require_signed") return f.IsUnavailable(fact::kRequireSigned);
  return false;
}

// These steps are shown but count towards neither Ready nor the overall status. The certificate
// step, for one, never gets beyond "warn" because the user has to look for themselves; counting it
// would hold a fully prepared machine at "warn".
bool Skipped(const std::string& id) {
  return id == "os" || id == "cert" || id == "manual" || id == "secure_protocols";
}

}  // namespace

// The ID becomes the step's ID, through which computeReady finds the severity again; the Fact
// chooses the branch in EvalRequirement. The order here is the order of the steps in the report.
std::vector<Requirement> RequirementsFor(const Spec& spec) {
  std::vector<Requirement> out;
  if (spec.RequireAvest) {
    out.push_back({"plugin", "avest_plugin", "block", "resource", "Плагин AvCMXWebP", {kAvToken, kAvBign}, 0});
    out.push_back({"pcm", "avest_pcm", "block", "resource", "Менеджер AvPCM", {kPCMOpen}, 0});
  }
  if (spec.Browser.SecureProtocols != 0) {
    out.push_back({"secure_protocols", "secure_protocols", "info", "resource", "Профиль TLS (при Открыть)",
                   {kBrowserApply}, spec.Browser.SecureProtocols});
  }
  if (spec.ID == "mns") {
    out.push_back({"secure_boot", "secure_boot", "block", "resource", "Secure Boot / avcng", {kManualPDF}, 0});
    out.push_back({"appinit", "appinit", "block", "resource", "AppInit AvCNG", {kManualPDF}, 0});
    out.push_back({"require_signed", "require_signed", "block", "resource", "RequireSignedAppInit", {}, 0});
  }
  return out;
}

// Starts as "pending" with the requirement's actions, and each branch then overwrites what its
// fact decides. An early return for an unavailable fact leaves the step pending, which
// StepUnmeasured relies on.
PrepStep EvalRequirement(const Requirement& req, const MachineFacts& f, const Spec& spec) {
  PrepStep s = Step(req.ID, req.Label, "pending", "", req.Actions);
  const AvestInfo& a = f.Avest;
  if (req.Fact == "avest_plugin") {
    if (!a.OK) {
      s.Status = "failed";
      s.Detail = "сначала установите Авест";
      s.Actions = {kAvToken, kAvBign};
    } else if (a.HasPlugin) {
      s.Status = "done";
      std::string v(base::TrimSpace(a.PluginVer));
      s.Detail = "plugin " + (v.empty() ? std::string("ok") : v);
      s.Actions.clear();
    } else {
      s.Status = "failed";
      s.Detail = "нет AvCMXWebP — портал не увидит ЭЦП (" + hosts::CCSite() + ")";
    }
  } else if (req.Fact == "avest_pcm") {
    if (!a.OK) {
      s.Status = "failed";
      s.Detail = "сначала установите Авест";
    } else if (a.HasPCM) {
      s.Status = "done";
      std::string v(base::TrimSpace(a.PCMVersion));
      s.Detail = "PCM " + (v.empty() ? std::string("ok") : v);
    } else {
      s.Status = "failed";
      s.Detail = "AvPCM не найден — установите полный комплект";
    }
  } else if (req.Fact == "secure_protocols") {
    if (f.IsUnavailable(fact::kSecureProtocols)) {
      s.Detail = kNotConnected;
      return s;
    }
    // The mask in the requirement wins over the one in the spec. With 0xA80 wanted and 0x800
    // present, the AND gives 0x800, so the step warns.
    const std::uint32_t want = req.SecureProtocolsWant != 0 ? req.SecureProtocolsWant : spec.Browser.SecureProtocols;
    const std::uint32_t have = f.SecureProtocols;
    if ((have & want) == want) {
      s.Status = "done";
      s.Detail = fmt::format("сейчас {} ({}) · профиль ресурса {}", Hex(have), f.SecureProtocolsSrc, Hex(want));
    } else {
      s.Status = "warn";
      s.Detail = fmt::format("сейчас {} ({}), нужно {} — применится при «Открыть»/«Применить»", Hex(have),
                             f.SecureProtocolsSrc, Hex(want));
    }
  } else if (req.Fact == "secure_boot") {
    if (f.IsUnavailable(fact::kSecureBoot)) {
      s.Detail = kNotConnected;
      return s;
    }
    s.Detail = f.SecureBoot.Detail;
    // Secure Boot must be off for this step to pass. An unknown state gives only a warning, which
    // does not block the resource.
    s.Status = !f.SecureBoot.Known ? "warn" : (f.SecureBoot.Enabled ? "failed" : "done");
  } else if (req.Fact == "appinit") {
    if (f.IsUnavailable(fact::kAppInit)) {
      s.Detail = kNotConnected;
      return s;
    }
    s.Detail = f.AppInit.Detail;
    if (f.AppInit.OK) {
      s.Status = "done";
      s.Actions.clear();
    } else {
      s.Status = "failed";
    }
  } else if (req.Fact == "require_signed") {
    if (f.IsUnavailable(fact::kRequireSigned)) {
      s.Detail = kNotConnected;
      return s;
    }
    s.Actions.clear();
    // Only a value known to be set fails. An unknown one passes as done, and the detail text says
    // so.
    if (f.RequireSignedKnown && f.RequireSigned) {
      s.Status = "failed";
      s.Detail = "RequireSignedAppInit_DLLs=1 — AvCNG может не грузиться (служба сбросит в 0)";
    } else {
      s.Status = "done";
      s.Detail = "RequireSignedAppInit OK / неизвестно";
    }
  } else {
    // The step stays "pending", which neither computeReady nor aggregatePrepStatus counts against
    // the resource.
    s.Detail = "неизвестный fact " + req.Fact;
  }
  return s;
}

std::vector<PrepStep> CommonStepsFromFacts(const MachineFacts& f, std::string_view resource_id) {
  std::vector<PrepStep> out;
  out.push_back(f.IsWindows ? Step("os", "ОС Windows", "done", "Windows (Win10/11 целевые)")
                            : Step("os", "ОС Windows", "failed", "нужен Windows"));

  const AvestInfo& a = f.Avest;
  PrepStep crypto = Step("crypto", "КриптоПО (Авест)", "", "", {kAvToken, kAvBign});
  // The first match decides: an outdated installation warns even when it is complete. After that,
  // both PCM and the plugin are needed for "done", except when FromReg is set without HasCSP,
  // which passes as it is.
  if (!a.OK) {
    crypto.Status = "failed";
    crypto.Detail = "не найдено — установите AvToken или AvBign (" + hosts::CCDownload() + ")";
  } else if (a.Outdated) {
    crypto.Status = "warn";
    crypto.Detail = a.Detail + " — можно обновить";
  } else if ((!a.HasCSP && a.FromReg) || (a.HasPCM && a.HasPlugin)) {
    crypto.Status = "done";
    crypto.Detail = a.Detail;
  } else {
    crypto.Status = "warn";
    crypto.Detail = a.Detail + " — желателен полный комплект (PCM + plugin)";
  }
  out.push_back(std::move(crypto));

  if (!a.OK) {
    out.push_back(Step("cert", "Сертификат ЭЦП", "pending", "сначала установите Авест"));
  } else if (!a.HasPCM) {
    out.push_back(
        Step("cert", "Сертификат ЭЦП", "warn", "AvPCM не найден по стандартному пути — откройте менеджер из меню Пуск"));
  } else {
    out.push_back(Step("cert", "Сертификат ЭЦП", "warn", "проверьте в AvPCM (действующий, с ключом)", {kPCMOpen}));
  }

  PrepStep sos = Step("sos_uc", "Актуальные СОС и УЦ", "", f.SOSDetail, {kSOSUpdate});
  sos.Status = f.SOSOK ? (f.SOSWarn ? "warn" : "done") : "failed";
  const SOSAutoSnapshot& snap = f.SOSSnap;
  // A finished check overrides the status derived from the SOS facts above. A default CheckedAt
  // means no check has been made, and one still running is not consulted.
  if (snap.CheckedAt != base::WallTime{} && !snap.Checking) {
    std::vector<std::string> old = snap.Outdated();
    if (!old.empty()) {
      sos.Status = "warn";
      sos.Detail = "устарели: " + base::Join(old, ", ");
    } else if (snap.Err.empty() && snap.UpdatedN > 0) {
      sos.Detail = fmt::format("актуальны (обновлено {}, {})", snap.UpdatedN, base::FormatLocal(snap.LastUpdate, "%H:%M"));
    }
    // Tested last on purpose: missing crypto software replaces the outcome of the tests above,
    // including a list of outdated items.
    if (snap.NeedsCrypto) {
      sos.Status = "pending";
      sos.Detail = kSOSNeedsCrypto;
    }
  }
  out.push_back(std::move(sos));

  PrepStep br = Step("browser", "Браузер (Edge ≥112 + IE mode)", "", "", {kBrowserApply});
  const IEModeFact ie = f.IEModeFor(resource_id);
  int minMajor = 0;
  // The minimum version is taken from the eschf entry whichever resource is asked about. Without
  // that entry it stays 0 and the version test below is skipped.
  if (auto e = Get("eschf")) minMajor = e->MinEdgeMajor;
  // The order runs from the browser to its mode: Edge not looked for, not found, too old, mode not
  // measured, and only then the mode itself. With a minimum of 112, Edge 109 fails before IE mode
  // is considered, while an unknown version (Major 0) passes on.
  if (f.IsUnavailable(fact::kEdge)) {
    br.Status = "pending";
    br.Detail = "не проверено — поиск Edge ещё не подключён";
    br.Actions.clear();
  } else if (f.EdgeErr || f.Edge.Path.empty()) {
    br.Status = "failed";
    br.Detail = "Microsoft Edge не найден";
    br.Actions.clear();
  } else if (minMajor > 0 && f.Edge.Major > 0 && f.Edge.Major < minMajor) {
    br.Status = "failed";
    br.Detail = fmt::format("нужен Edge ≥{} (сейчас {})", minMajor, f.Edge.Major);
  } else if (f.IsUnavailable(fact::kIEMode)) {
    br.Status = "pending";
    br.Detail = f.Edge.Major > 0 ? fmt::format("Edge {} · IE mode не проверен — проверка ещё не подключена", f.Edge.Major)
                                 : std::string("Edge найден · IE mode не проверен — проверка ещё не подключена");
  } else if (ie.ok) {
    br.Status = "done";
    br.Detail = f.Edge.Major > 0 ? fmt::format("Edge {} · IE mode OK", f.Edge.Major) : std::string("Edge найден · IE mode OK");
  } else if (!ie.advice.empty()) {
    // «Применить» cannot mend a company's list; one we could not read may
    // well serve the portals, so it does not stop them. A portal host the
    // user's own zone map leaves outside Trusted sites fails too.
    br.Status = ie.unchecked ? "warn" : "failed";
    br.Detail = ie.advice;
    // The apply button is dropped when pressing it could not cure the cause.
    if (!ie.fixable) br.Actions.clear();
  } else {
    br.Status = "warn";
    br.Detail = "IE mode не применён — нажмите «Применить» или откройте ресурс";
  }
  out.push_back(std::move(br));
  return out;
}

// Only failures stop a resource here; "warn" and "pending" let it through. Eval adds the stricter
// rule for steps that could not be measured.
bool computeReady(const std::vector<PrepStep>& steps, const std::vector<Requirement>& reqs) {
  std::map<std::string, std::string> severity;
  for (const auto& r : reqs) severity[r.ID] = r.Severity;
  for (const auto& s : steps) {
    if (Skipped(s.ID)) continue;
    if (s.Status == "done" || s.Status == "warn" || s.Status == "pending") continue;
    // For a requirement's step the severity decides, so a failed "info" one does not stop the
    // resource. A common step has no severity and stops it by failing.
    if (auto it = severity.find(s.ID); it != severity.end()) {
      if (it->second == "block") return false;
    } else if (s.Status == "failed") {
      return false;
    }
  }
  return true;
}

// One failed step makes the whole "bad" at once, and otherwise any warning gives "warn". Pending
// steps leave the result as it is, so a report made only of done and pending steps comes out as
// "ok".
std::string aggregatePrepStatus(const std::vector<PrepStep>& steps) {
  std::string out = "ok";
  for (const auto& s : steps) {
    if (Skipped(s.ID)) continue;
    if (s.Status == "failed") return "bad";
    if (s.Status == "warn") out = "warn";
  }
  return out;
}

PrepReport Eval(std::string_view raw, const MachineFacts& facts) {
  const std::string id = NormalizeID(raw);
  std::optional<Spec> spec = Get(id);
  if (!spec) {
    // When Get finds nothing the whole catalogue is searched by id, so an entry that Get does not
    // return is still reported under its own title.
    for (const auto& s : Catalog()) {
      if (s.ID == id) {
        spec = s;
        break;
      }
    }
  }
  PrepReport r;
  if (!spec) {
    r.ID = r.Title = id;
    r.Status = "bad";
    r.Steps.push_back(Step("unknown", "Неизвестный ресурс", "failed", ""));
    return r;
  }
  r.ID = spec->ID;
  r.Title = spec->Title;
  r.Stub = spec->Stub;
  // A stub gets fixed steps and no evaluation, and Ready is not set for it.
  if (spec->Stub) {
    r.Status = "pending";
    r.Steps = {Step("crypto", "КриптоПО (Авест)", "pending", "скоро"),
               Step("sos_uc", "Актуальные СОС и УЦ", "pending", "скоро"),
               Step("browser", "Браузер (Edge IE mode)", "pending", "скоро")};
    return r;
  }
  const auto reqs = RequirementsFor(*spec);
  r.Steps = CommonStepsFromFacts(facts, spec->ID);
  for (const auto& req : reqs) r.Steps.push_back(EvalRequirement(req, facts, *spec));
  std::string detail = spec->ManualURL;
  detail = std::string(base::TrimPrefix(detail, "https://"));
  detail = std::string(base::TrimPrefix(detail, "http://"));
  // Without a manual the resource's own address is shown, and the open action below is left out.
  if (detail.empty()) detail = spec->URL;
  PrepStep manual = Step("manual", "Мануал " + spec->Title, "done", detail);
  if (!base::TrimSpace(spec->ManualURL).empty()) manual.Actions.push_back(kManualOpen);
  r.Steps.push_back(std::move(manual));

  r.Ready = computeReady(r.Steps, reqs);
  // Must follow computeReady, which lets pending steps pass. This takes Ready back when a step is
  // pending only because its fact was unavailable.
  for (const auto& s : r.Steps) {
    if (StepUnmeasured(s, facts)) r.Ready = false;
  }
  r.Status = aggregatePrepStatus(r.Steps);
  // Example: Secure Boot not measured and all else done. The step is pending, so the status comes
  // out "ok" while Ready is false; the two would contradict each other, and the status becomes
  // "bad".
  if (!r.Ready && r.Status == "ok") r.Status = "bad";
  return r;
}

PrepReport CheckReadiness(std::string_view id) { return Eval(id, SnapshotFacts()); }

// A fresh request accepts a report up to 15 s old, any other up to 45 s. A 30 s old entry thus
// serves a normal request and is evaluated again for a fresh one.
PrepReport CheckReadinessCached(std::string_view raw, bool fresh) {
  const std::string key = NormalizeID(raw);
  const base::Duration maxAge = fresh ? base::Duration(15s) : base::Duration(45s);
  std::uint64_t gen = 0;
  {
    std::lock_guard lk(readinessMu);
    if (auto it = readinessCache.find(key); it != readinessCache.end() && base::MonoNow() - it->second.at < maxAge) {
      return it->second.report;
    }
    // Remembered before the evaluation. If it starts at generation 3 and the cache is emptied
    // meanwhile, the counter is 4 at the end, and the report goes to the caller without being
    // stored.
    gen = readinessGen;
  }
  PrepReport r = CheckReadiness(key);
  std::lock_guard lk(readinessMu);
  // The age counts from the end of the evaluation, not from its start.
  if (gen == readinessGen) readinessCache[key] = CacheEntry{base::MonoNow(), r};
  return r;
}

// Does not wait for an evaluation from newly gathered facts: it returns the cached report even
// when stale, else one made from stored facts, else a placeholder. The refreshed callback is used
// only when the answer is stale or absent; with a current entry it is dropped without being
// called.
PrepReport CheckReadinessForView(std::string_view raw, bool fresh, std::function<void()> refreshed) {
  const std::string key = NormalizeID(raw);
  const base::Duration maxAge = fresh ? base::Duration(15s) : base::Duration(45s);
  std::optional<PrepReport> cached;
  bool stale = true;
  {
    std::lock_guard lk(readinessMu);
    if (auto it = readinessCache.find(key); it != readinessCache.end()) {
      cached = it->second.report;
      stale = base::MonoNow() - it->second.at >= maxAge;
    }
  }
  if (stale) {
    bool start = false;
    std::uint64_t id = 0;
    {
      std::lock_guard lk(refreshMu);
      // Insertion and the test for a running refresh are one step under the lock, so only one
      // caller gets added == true and starts the task. The others just add their callback to the
      // entry.
      auto [it, added] = refreshing.try_emplace(key);
      start = added;
      if (added) it->second.id = ++refreshSeq;
      id = it->second.id;
      if (refreshed) it->second.waiters.push_back(std::move(refreshed));
    }
    if (start) {
      base::Go("readiness refresh " + key, [key, fresh, id] {
        // Only this refresh's entry goes: a waiter told below may start a
        // newer refresh, whose waiters are its own.
        const auto take = [&] {
          std::vector<std::function<void()>> out;
          std::lock_guard lk(refreshMu);
          // If refresh 7 has told its waiters and one of them started refresh 8 for the same key,
          // the clean-up of 7 finds id 8 here and leaves the entry alone.
          if (auto it = refreshing.find(key); it != refreshing.end() && it->second.id == id) {
            out = std::move(it->second.waiters);
            refreshing.erase(it);
          }
          return out;
        };
        struct Clear {
          const decltype(take)& t;
          // Covers an exception in the evaluation or in a waiter: without it the entry could stay,
          // and this key would never be refreshed again. Waiters still registered at that point
          // are dropped without being called.
          ~Clear() { (void)t(); }
        } clear{take};
        (void)CheckReadinessCached(key, fresh);
        // The entry is taken out before the callbacks run, and they run without the lock, so a
        // callback may call CheckReadinessForView again.
        for (auto& fn : take()) fn();
      });
    }
  }
  if (cached) return *cached;
  // Stored facts give a real, if older, evaluation. Its result is not put in the cache, so the
  // refresh started above still replaces it.
  if (auto stored = StoredFacts()) return Eval(key, *stored);
  PrepReport r = Eval(key, MachineFacts{});
  // No facts at all: the empty ones serve only to get the right list of steps, and their verdicts
  // are then overwritten as pending. Stubs and the single-step report of an unknown resource do
  // not depend on facts and stay as they are.
  if (!r.Stub && r.Steps.size() > 1) {
    for (auto& s : r.Steps) {
      if (s.ID == "manual") continue;
      s.Status = "pending";
      s.Detail = "проверяется…";
      s.Actions.clear();
    }
    r.Ready = false;
    r.Status = "pending";
  }
  return r;
}

void InvalidateReadinessCache() { InvalidateFactStore(); }

void InvalidateReadinessCacheOnly() {
  // Declared before the lock, so it is destroyed after the lock is released. The old reports are
  // thus freed without holding up other callers.
  std::map<std::string, CacheEntry> empty;
  std::lock_guard lk(readinessMu);
  readinessCache.swap(empty);
  ++readinessGen;
}

}  // namespace orvid::resources
