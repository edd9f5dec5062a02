/*
 * Checks how measured machine facts turn into the steps, the Ready flag and the status word of a
 * readiness report. The tests that go through Eval start from GoodFacts, a machine that passes,
 * change a few fields and look up the step concerned with StepOf. Facts are handed in as plain
 * values, so a case describes a machine without needing one. computeReady, aggregatePrepStatus and
 * EvalRequirement are also called directly with hand-built steps and requirements, which reaches
 * combinations that the catalog's resources need not produce.
 */
#include "internal/resources/readiness.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/base/rfc3339.h"
#include "internal/resources/compact.h"
#include "internal/resources/test_env.h"

namespace orvid::resources {
namespace {

// The baseline that the expected values below depend on: changing a field here shifts the details
// and statuses of rows that do not mention it. It returns by value, so a test can change its copy
// without affecting another.
MachineFacts GoodFacts() {
  MachineFacts f;
  f.At = base::Now();
  f.IsWindows = true;
  f.Edge = {"C:\\Edge\\msedge.exe", 120};
  f.IEModeOK = true;
  f.Avest.OK = true;
  f.Avest.HasCSP = f.Avest.HasPCM = f.Avest.HasPlugin = true;
  f.Avest.PCMVersion = "5.0.3.0";
  f.Avest.PluginVer = " 1.1.10.0 ";
  f.Avest.Detail = "CSP 6.3.0.813 · PCM 5.0.3.0 · plugin 1.1.10.0";
  f.SOSOK = true;
  f.SOSDetail = "СОС свежий (ruc3.crl)";
  // This value suits both TLS profiles used below. eschf wants exactly 0xAA0; mns wants 0xA80,
  // whose bits are all contained in 0xAA0, so extra bits still give "done". The reverse fails:
  // 0xA80 lacks the 0x20 bit of 0xAA0, and eschf then gets "warn".
  f.SecureProtocols = 0xAA0;
  f.SecureProtocolsSrc = "HKCU Settings";
  // Filled by position: the first flag says whether the state could be read, the second whether it
  // is on. {false, false} therefore means unknown and gives "warn", while {true, true} gives
  // "failed".
  f.SecureBoot = {true, false, "Secure Boot выключен"};
  f.AppInit = {true, "AvCNG в AppInit"};
  // RequireSigned counts only while this flag is set. With it cleared, the "require signed
  // unreadable" row expects "done" even though RequireSigned is true.
  f.RequireSignedKnown = true;
  return f;
}

// Returns a reference into r, so the report must outlive its use. A temporary report works within
// a single expression; to keep the step longer, copy it into a PrepStep, as the revocation test
// does.
const PrepStep& StepOf(const PrepReport& r, const std::string& id) {
  for (const auto& s : r.Steps) {
    if (s.ID == id) return s;
  }
  // Static, so the reference returned for a missing id stays valid. ADD_FAILURE marks the test
  // failed but lets it go on, and the comparisons that follow then see an empty step.
  static PrepStep none;
  ADD_FAILURE() << "no step " << id;
  return none;
}

// Keeps the report's order, so comparing the result checks the sequence of steps as well as their
// presence.
std::vector<std::string> Ids(const PrepReport& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.ID);
  return out;
}

TEST(Readiness, ReportShapesForLiveStubAndUnknown) {
  const MachineFacts f = GoodFacts();
  // The padded upper-case id shows that Eval trims and lowercases before the lookup; the report
  // carries the normalised form.
  PrepReport e = Eval("  ESCHF ", f);
  EXPECT_EQ(e.ID, "eschf");
  EXPECT_EQ(Ids(e), (std::vector<std::string>{"os", "crypto", "cert", "sos_uc", "browser", "plugin", "pcm",
                                              "secure_protocols", "manual"}));
  EXPECT_TRUE(e.Ready);
  EXPECT_EQ(e.Status, "ok");
  EXPECT_EQ(Ids(Eval("fszn", f)).size(), 9u);
  EXPECT_EQ(Ids(Eval("mns", f)), (std::vector<std::string>{"os", "crypto", "cert", "sos_uc", "browser", "plugin",
                                                           "pcm", "secure_protocols", "secure_boot", "appinit",
                                                           "require_signed", "manual"}));
  const PrepStep& manual = StepOf(e, "manual");
  EXPECT_EQ(manual.Label, "Мануал ЭСЧФ");
  EXPECT_EQ(manual.Status, "done");
  EXPECT_TRUE(manual.Detail.ends_with("/mainPage/manual/"));
  // The detail shows the manual's address without its scheme.
  EXPECT_EQ(manual.Detail.find("http"), std::string::npos);
  EXPECT_EQ(manual.Actions, (std::vector<PrepAction>{{"manual-open", "Открыть"}}));

  PrepReport stub = Eval("bgs", f);
  EXPECT_TRUE(stub.Stub);
  EXPECT_FALSE(stub.Ready);
  EXPECT_EQ(stub.Status, "pending");
  ASSERT_EQ(stub.Steps.size(), 3u);
  for (const auto& s : stub.Steps) {
    EXPECT_EQ(s.Status, "pending");
    EXPECT_EQ(s.Detail, "скоро");
  }

  PrepReport unk = Eval("Portal", f);
  EXPECT_EQ(unk.ID, "portal");
  EXPECT_EQ(unk.Title, "portal");
  EXPECT_EQ(unk.Status, "bad");
  EXPECT_FALSE(unk.Ready);
  // ASSERT rather than EXPECT: with an empty list, the Steps[0] reads below would be out of range.
  ASSERT_EQ(unk.Steps.size(), 1u);
  EXPECT_EQ(unk.Steps[0].ID, "unknown");
  EXPECT_EQ(unk.Steps[0].Label, "Неизвестный ресурс");
  EXPECT_EQ(unk.Steps[0].Status, "failed");
}

// One change of the good machine per row, and what it does to one step and
// to the report.
TEST(Readiness, StepRulesAndTheirEffectOnTheReport) {
  // step, status and detail describe a single step, while ready and report describe the whole
  // result, so the two may disagree. In "avest from registry only" the crypto step is "done", yet
  // the report is "bad", because the replaced AvestInfo no longer has the plugin and PCM flags.
  struct Case {
    const char* name;
    const char* resource;
    std::function<void(MachineFacts&)> change;
    const char* step;
    const char* status;
    // An owning string, because some rows build their text by joining a host name at run time.
    std::string detail;  // empty: not checked
    bool ready;
    const char* report;
  };
  const std::string cc = hosts::CCDownload();
  const std::vector<Case> cases = {
      {"tls only", "eschf", [](MachineFacts& f) { f.SecureProtocols = 0xA80; }, "secure_protocols", "warn",
       "сейчас 0xA80 (HKCU Settings), нужно 0xAA0 — применится при «Открыть»/«Применить»", true, "ok"},
      {"tls superset", "mns", [](MachineFacts&) {}, "secure_protocols", "done",
       "сейчас 0xAA0 (HKCU Settings) · профиль ресурса 0xA80", true, "ok"},
      {"no lists", "fszn", [](MachineFacts& f) { f.SOSOK = false; f.SOSDetail = "не найдены СОС/корни УЦ"; }, "sos_uc",
       "failed", "не найдены СОС/корни УЦ", false, "bad"},
      {"stale lists", "fszn", [](MachineFacts& f) { f.SOSWarn = true; }, "sos_uc", "warn", "", true, "warn"},
      {"edge 111", "eschf", [](MachineFacts& f) { f.Edge.Major = 111; }, "browser", "failed", "нужен Edge ≥112 (сейчас 111)",
       false, "bad"},
      {"no edge", "eschf", [](MachineFacts& f) { f.Edge = {}; f.EdgeErr = base::Error("msedge.exe not found"); },
       "browser", "failed", "Microsoft Edge не найден", false, "bad"},
      {"ie mode off", "eschf", [](MachineFacts& f) { f.IEModeOK = false; }, "browser", "warn",
       "IE mode не применён — нажмите «Применить» или откройте ресурс", true, "warn"},
      {"company list lacks the hosts", "eschf",
       [](MachineFacts& f) {
         // Advice without IEModeUnchecked makes the browser step "failed" and blocks the resource.
         // IEModeOK false with no advice, as in the "ie mode off" row, is only a "warn" with a
         // standard text.
         f.IEModeOK = false;
         f.IEModeAdvice = "администратору нужно добавить в него узлы: a.example";
       },
       "browser", "failed", "администратору нужно добавить в него узлы: a.example", false, "bad"},
      {"company list not checked", "eschf",
       [](MachineFacts& f) {
         f.IEModeOK = false;
         f.IEModeAdvice = "проверить его не удалось — в нём должны быть узлы: a.example";
         // This flag alone softens the outcome: the advice is still shown, but the step drops from
         // "failed" to "warn" and the resource stays ready.
         f.IEModeUnchecked = true;
       },
       "browser", "warn", "проверить его не удалось — в нём должны быть узлы: a.example", true, "warn"},
      {"edge major unknown", "eschf", [](MachineFacts& f) { f.Edge.Major = 0; }, "browser", "done",
       "Edge найден · IE mode OK", true, "ok"},
      {"secure boot unknown", "mns", [](MachineFacts& f) { f.SecureBoot = {false, false, "не удалось прочитать"}; },
       "secure_boot", "warn", "не удалось прочитать", true, "warn"},
      {"secure boot on", "mns", [](MachineFacts& f) { f.SecureBoot = {true, true, "включён"}; }, "secure_boot",
       "failed", "включён", false, "bad"},
      {"appinit off", "mns", [](MachineFacts& f) { f.AppInit = {false, "AvCNG не в AppInit"}; }, "appinit", "failed",
       "AvCNG не в AppInit", false, "bad"},
      {"require signed", "mns", [](MachineFacts& f) { f.RequireSigned = true; }, "require_signed", "failed",
       "RequireSignedAppInit_DLLs=1 — AvCNG может не грузиться (служба сбросит в 0)", false, "bad"},
      {"require signed unreadable", "mns", [](MachineFacts& f) { f.RequireSigned = true; f.RequireSignedKnown = false; },
       "require_signed", "done", "RequireSignedAppInit OK / неизвестно", true, "ok"},
      {"no avest", "eschf", [](MachineFacts& f) { f.Avest = AvestInfo{}; }, "crypto", "failed",
       "не найдено — установите AvToken или AvBign (" + cc + ")", false, "bad"},
      {"avest outdated", "eschf", [](MachineFacts& f) { f.Avest.Outdated = true; }, "crypto", "warn",
       "CSP 6.3.0.813 · PCM 5.0.3.0 · plugin 1.1.10.0 — можно обновить", true, "warn"},
      {"avest from registry only", "eschf",
       [](MachineFacts& f) { f.Avest = AvestInfo{}; f.Avest.OK = f.Avest.FromReg = true; f.Avest.Detail = "CSP (реестр)"; },
       "crypto", "done", "CSP (реестр)", false, "bad"},
      {"no plugin", "eschf", [](MachineFacts& f) { f.Avest.HasPlugin = false; }, "plugin", "failed",
       "нет AvCMXWebP — портал не увидит ЭЦП (" + hosts::CCSite() + ")", false, "bad"},
      {"plugin version", "eschf", [](MachineFacts&) {}, "plugin", "done", "plugin 1.1.10.0", true, "ok"},
      {"pcm without version", "eschf", [](MachineFacts& f) { f.Avest.PCMVersion = ""; }, "pcm", "done", "PCM ok", true,
       "ok"},
      {"no pcm", "eschf", [](MachineFacts& f) { f.Avest.HasPCM = false; }, "cert", "warn",
       "AvPCM не найден по стандартному пути — откройте менеджер из меню Пуск", false, "bad"},
      {"not windows does not block", "eschf", [](MachineFacts& f) { f.IsWindows = false; }, "os", "failed",
       "нужен Windows", true, "ok"},
  };
  for (const auto& c : cases) {
    // Fresh facts for every row, so changes do not add up and rows can be reordered or removed.
    MachineFacts f = GoodFacts();
    c.change(f);
    PrepReport r = Eval(c.resource, f);
    const PrepStep& s = StepOf(r, c.step);
    EXPECT_EQ(s.Status, c.status) << c.name;
    if (!c.detail.empty()) EXPECT_EQ(s.Detail, c.detail) << c.name;
    EXPECT_EQ(r.Ready, c.ready) << c.name;
    EXPECT_EQ(r.Status, c.report) << c.name;
  }
}

TEST(Readiness, ActionsOfTheSteps) {
  MachineFacts f = GoodFacts();
  PrepReport r = Eval("mns", f);
  EXPECT_EQ(StepOf(r, "crypto").Actions,
            (std::vector<PrepAction>{{"crypto-avtoken", "AvToken"}, {"crypto-avbign", "AvBign"}}));
  EXPECT_EQ(StepOf(r, "cert").Actions, (std::vector<PrepAction>{{"pcm-open", "Менеджер"}}));
  // A "warn" on cert is normal even for the good machine. It does not spoil the report, because
  // computeReady and aggregatePrepStatus both skip that step.
  EXPECT_EQ(StepOf(r, "cert").Status, "warn");
  EXPECT_EQ(StepOf(r, "sos_uc").Actions, (std::vector<PrepAction>{{"sos-update", "Обновить СОС"}}));
  EXPECT_EQ(StepOf(r, "browser").Actions, (std::vector<PrepAction>{{"browser-apply", "Применить"}}));
  EXPECT_TRUE(StepOf(r, "plugin").Actions.empty());
  EXPECT_EQ(StepOf(r, "secure_boot").Actions, (std::vector<PrepAction>{{"manual-open", "EDGE.pdf"}}));
  EXPECT_TRUE(StepOf(r, "appinit").Actions.empty());
  // f keeps this empty Avest to the end of the test, so the later reports describe a machine
  // without it.
  f.Avest = {};
  r = Eval("mns", f);
  EXPECT_EQ(StepOf(r, "cert").Status, "pending");
  EXPECT_TRUE(StepOf(r, "cert").Actions.empty());
  EXPECT_EQ(StepOf(r, "plugin").Actions,
            (std::vector<PrepAction>{{"crypto-avtoken", "AvToken"}, {"crypto-avbign", "AvBign"}}));
  EXPECT_EQ(StepOf(r, "pcm").Detail, "сначала установите Авест");
  // A portal host the user's own zone map leaves outside Trusted sites:
  // failed, and «Применить» mends it; a company's zone policy: no action.
  for (bool fixable : {true, false}) {
    // The entry for the resource takes precedence over f.IEModeOK, which is still true here. The
    // last value decides whether the step offers an action.
    f.IEModeByResource["mns"] = IEModeFact{false, "узлы портала не в «Надёжных сайтах» (a.example — «Интернет»)", false, fixable};
    const PrepReport z = Eval("mns", f);
    EXPECT_EQ(StepOf(z, "browser").Status, "failed");
    EXPECT_FALSE(z.Ready);
    EXPECT_EQ(StepOf(z, "browser").Actions.empty(), !fixable);
  }
  // Needed before the next check: the loop ends with the entry that allows no action, which would
  // also leave the list empty. Once it is cleared, the missing Edge is what accounts for it.
  f.IEModeByResource.clear();
  f.Edge = {};
  EXPECT_TRUE(StepOf(Eval("mns", f), "browser").Actions.empty());
}

TEST(Readiness, RevocationSnapshotOverridesTheLocalVerdict) {
  MachineFacts f = GoodFacts();
  f.SOSSnap.CheckedAt = base::Now();
  // SOSOK is still true, so the "warn" comes from these file states alone. "outdated" and "absent"
  // are reported together, in list order, and the "ok" file is left out.
  f.SOSSnap.Files = {{"ruc3.crl", "", {}, {}, "ok"}, {"kuc2.crl", "", {}, {}, "outdated"}, {"mns-ca.crl", "", {}, {}, "absent"}};
  PrepStep s = StepOf(Eval("eschf", f), "sos_uc");
  EXPECT_EQ(s.Status, "warn");
  EXPECT_EQ(s.Detail, "устарели: kuc2.crl, mns-ca.crl");

  f.SOSSnap.Checking = true;  // a running check changes nothing
  // The outdated files are still in the snapshot; "done" means that the local SOSOK verdict
  // applies while Checking is set.
  EXPECT_EQ(StepOf(Eval("eschf", f), "sos_uc").Status, "done");

  f.SOSSnap.Checking = false;
  f.SOSSnap.Files = {{"ruc3.crl", "", {}, {}, "ok"}};
  // Differs from the number of files on purpose: the "обновлено 2" text takes its count from here,
  // not from the single entry in Files.
  f.SOSSnap.UpdatedN = 2;
  f.SOSSnap.LastUpdate = f.SOSSnap.CheckedAt;
  s = StepOf(Eval("eschf", f), "sos_uc");
  EXPECT_EQ(s.Status, "done");
  // The expected time is formatted from the same value in local time, so the check holds in any
  // time zone.
  EXPECT_EQ(s.Detail, "актуальны (обновлено 2, " + base::FormatLocal(f.SOSSnap.LastUpdate, "%H:%M") + ")");
  f.SOSSnap.Err = "timeout";
  // After an error the detail returns to the local SOSDetail, even though the snapshot's only file
  // is "ok".
  EXPECT_EQ(StepOf(Eval("eschf", f), "sos_uc").Detail, "СОС свежий (ruc3.crl)");
}

TEST(Readiness, ComputeReadyAndAggregateSkipTheSameSteps) {
  auto st = [](const char* id, const char* status) { return PrepStep{id, id, status, "", {}}; };
  // Requirements are matched to steps by id. Only plugin can block here; note is "info", so its
  // failure makes the status "bad" but leaves the resource ready. The common steps crypto, sos_uc
  // and browser need no entry: a failed sos_uc blocks by itself, and "failed" outranks "warn".
  const std::vector<Requirement> reqs = {{"plugin", "avest_plugin", "block", "resource", "", {}, 0},
                                         {"note", "x", "info", "resource", "", {}, 0}};
  struct Case {
    std::vector<PrepStep> steps;
    bool ready;
    const char* status;
  };
  const std::vector<Case> cases = {
      {{st("os", "failed"), st("cert", "failed"), st("manual", "failed"), st("secure_protocols", "failed")}, true, "ok"},
      {{st("plugin", "failed")}, false, "bad"},
      {{st("note", "failed")}, true, "bad"},  // an info requirement does not block
      {{st("crypto", "warn"), st("plugin", "pending")}, true, "warn"},
      {{st("crypto", "warn"), st("sos_uc", "failed"), st("browser", "warn")}, false, "bad"},
      {{st("browser", "done")}, true, "ok"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(computeReady(cases[i].steps, reqs), cases[i].ready) << i;
    EXPECT_EQ(aggregatePrepStatus(cases[i].steps), cases[i].status) << i;
  }
  // A fact name without a rule yields a "pending" step that names it, rather than a failure. The
  // catalog must know "eschf", as the result of Get is dereferenced unchecked.
  Requirement odd{"x", "mystery", "block", "resource", "X", {}, 0};
  PrepStep s = EvalRequirement(odd, GoodFacts(), *Get("eschf"));
  EXPECT_EQ(s.Status, "pending");
  EXPECT_EQ(s.Detail, "неизвестный fact mystery");
}

TEST(Readiness, UnmeasuredFactsWaitAndKeepTheResourceFromReady) {
  MachineFacts f = GoodFacts();
  // The values in f stay good, so the "pending" steps show that this list overrides a
  // measured-looking value. Six facts affect five steps, since Edge and IE mode both feed the
  // browser step. mns is used because its report has the last three steps.
  f.Unavailable = {fact::kEdge, fact::kIEMode, fact::kSecureProtocols, fact::kSecureBoot, fact::kAppInit,
                   fact::kRequireSigned};
  PrepReport r = Eval("mns", f);
  for (const char* id : {"browser", "secure_protocols", "secure_boot", "appinit", "require_signed"}) {
    EXPECT_EQ(StepOf(r, id).Status, "pending") << id;
    EXPECT_NE(StepOf(r, id).Detail.find("не проверен"), std::string::npos) << id;
  }
  EXPECT_FALSE(r.Ready);
  // The report is "bad", not "pending", although the steps themselves wait.
  EXPECT_EQ(r.Status, "bad");
  // Rejects only a browser item marked OK; other items, or no browser item, pass.
  for (const auto& i : CompactStatus(r)) EXPECT_FALSE(i.OK && i.ID == "browser");
}

}  // namespace
}  // namespace orvid::resources
