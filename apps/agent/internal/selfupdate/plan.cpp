/*
 * Decides which copy of the agent an update is written to, whether one is due and whether it needs
 * elevation. The decisions compare up to three copies, the running one, the stable one and the one
 * in Program Files, taken from a Layout or from plain paths; the overloads without a Layout fill
 * in the real machine. What must outlast a process is kept in small text files beside the copies,
 * and a missing or damaged one reads as no information. At start-up MaybeElevateForStartupUpdate
 * joins the parts: check, elevation rule, remembered refusal, then the relaunch. StageExeCopy and
 * StagedFileCheck serve the sync of the running agent into Program Files.
 */
#include "internal/selfupdate/plan.h"

#include <optional>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/rfc3339.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/elevate/elevate.h"
#include "internal/install/install.h"
#include "internal/install/seams.h"
#include "internal/platform/dial.h"
#include "internal/sys/admin_dir.h"
#include "internal/protocol/flags.h"
#include "internal/selfupdate/download.h"
#include "internal/singleinstance/singleinstance.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/process.h"
#include "internal/sys/token.h"

namespace orvid::selfupdate {

namespace fs = std::filesystem;

namespace {

// Time that must pass after a sync attempt before the same running version tries again.
constexpr auto kCooldown = std::chrono::minutes(20);

bool IsFile(const fs::path& p) {
  // The error_code overload does not throw on a file system error; a path that cannot be examined
  // counts as no file.
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// A path of blanks alone becomes empty, which the callers treat as unknown.
fs::path Trimmed(const fs::path& p) { return base::U8Path(base::TrimSpace(base::PathU8(p))); }

// A small state file beside a copy; a damaged (oversized) one counts as
// absent until its writer replaces it.
std::optional<std::string> ReadSmallFile(const fs::path& p) {
  auto data = sys::ReadFileCapped(p);
  if (!data) {
    // Just the oversized case is logged. Other failures stay silent, as a state file that was
    // never written is a normal condition.
    if (data.error().Is(base::kTooLarge)) agentlog::DroppedFile(p, agentlog::ReadFailureWhy(data.error()));
    return std::nullopt;
  }
  return std::move(*data);
}

// The version a copy of the agent claims: its folder's agent.version marker.
std::string MarkerVersion(const fs::path& exe) {
  auto data = ReadSmallFile(exe.parent_path() / "agent.version");
  if (!data) return "";
  std::string_view v = base::TrimSpace(*data);
  // A byte order mark hides blanks behind it from the first trim, so the text is trimmed again
  // once the mark is cut off.
  if (v.starts_with("\xEF\xBB\xBF")) v = base::TrimSpace(v.substr(3));
  return std::string(v);
}

fs::path StableFolderFile(const char* name) {
  fs::path stable = install::StableExePath();
  // Without a stable copy there is no place for state; callers get an empty path and then neither
  // read nor write.
  if (stable.empty()) return {};
  return stable.parent_path() / name;
}

}  // namespace

Layout Layout::Current() {
  Layout l;
  // On failure running stays nullopt, which NeedsElevationForUpdate answers with true, not as a
  // copy outside Program Files.
  if (auto exe = install::ExePath()) l.running = *exe;
  l.stable = install::StableExePath();
  l.program_files = install::ProgramFilesExePath();
  l.installed_version = MarkerVersion;
  return l;
}

bool samePath(const fs::path& a, const fs::path& b) {
  // Two unknown paths are not the same copy; without this test an empty running path would equal
  // an empty target.
  if (a.empty() || b.empty()) return false;
  return base::WinEqualFold(base::WinClean(base::PathU8(a)), base::WinClean(base::PathU8(b)));
}

ApplyPlan PlanApply(const fs::path& running_in, const fs::path& stable_in, const fs::path& pf_in, bool pf_installed,
                    bool elevated) {
  fs::path running = Trimmed(running_in), stable = Trimmed(stable_in), pf = Trimmed(pf_in);
  ApplyPlan p;
  // A process running from the installed Program Files copy targets that copy even when not
  // elevated. The plan does not obtain the rights; NeedsElevationForUpdate reports that they are
  // needed.
  if (pf_installed && !pf.empty() && samePath(running, pf)) {
    p.TargetPath = p.LaunchPath = pf;
    return p;
  }
  // Elevated, any running copy updates the installed one. Not elevated, the plan falls through to
  // the stable copy.
  if (pf_installed && !pf.empty() && elevated) {
    p.TargetPath = p.LaunchPath = pf;
    return p;
  }
  p.TargetPath = p.LaunchPath = stable;
  // A copy run from elsewhere, such as a downloads folder, is named in AlsoPath so that it is not
  // left at the old version.
  if (!running.empty() && !samePath(running, stable)) p.AlsoPath = running;
  return p;
}

bool NeedsElevationForUpdate(const Layout& l, bool pf_installed) {
  if (!pf_installed) return false;
  // With the own path unknown, the installed copy may be the running one, so elevation is assumed.
  if (!l.running) return true;
  return !l.program_files.empty() && samePath(*l.running, l.program_files);
}

bool NeedsElevationForUpdate(bool pf_installed) { return NeedsElevationForUpdate(Layout::Current(), pf_installed); }

bool programFilesHandoffNeeded(const Layout& l, const fs::path& running, const fs::path& pf, bool pf_present,
                               const std::string& version) {
  if (!pf_present || base::TrimSpace(base::PathU8(pf)).empty() || samePath(running, pf)) return false;
  std::string pfv = l.installed_version ? l.installed_version(pf) : "";
  // If either version is unknown the installed copy is preferred. programFilesBehind goes the
  // other way and does nothing on an unreadable version.
  if (base::TrimSpace(version).empty() || pfv.empty()) return true;
  // A tie hands over too: running 0.8.87 yields to an installed 0.8.87, while 0.8.88 keeps
  // running.
  return CompareSemver(version, pfv) <= 0;
}

bool programFilesHandoffNeeded(const fs::path& running, const fs::path& pf, bool pf_present,
                               const std::string& version) {
  return programFilesHandoffNeeded(Layout::Current(), running, pf, pf_present, version);
}

fs::path pfSyncCooldownPath() { return StableFolderFile("pf_sync_cooldown.txt"); }

// The file holds one line, "version|time". Anything that cannot be read or parsed means no
// cooldown, so damage can cause an early attempt but cannot block the sync.
bool pfSyncCooldownActive(const fs::path& file, const std::string& version, base::WallTime now) {
  if (file.empty()) return false;
  auto data = ReadSmallFile(file);
  if (!data) return false;
  std::vector<std::string> parts = base::SplitN(base::TrimSpace(*data), "|", 2);
  if (parts.size() != 2) return false;
  // An attempt made by another version does not hold this one back.
  if (base::TrimSpace(parts[0]) != base::TrimSpace(version)) return false;
  auto at = base::ParseRFC3339(base::TrimSpace(parts[1]));
  if (!at) return false;
  // An attempt 19 minutes ago still blocks; at exactly 20 minutes the sync may run again.
  return now - *at < kCooldown;
}

void markPFSyncAttempt(const fs::path& file, const std::string& version, base::WallTime now) {
  // Writing is best effort: if it fails, the next attempt is simply not delayed. The line replaces
  // the former one, so the latest attempt alone is remembered.
  if (file.empty()) return;
  (void)sys::CreateDirs(file.parent_path(), 0755);
  (void)sys::WriteFileAtomic(file,
                             std::string(base::TrimSpace(version)) + "|" + base::FormatRFC3339UTC(now) + "\n", 0644);
}

void MarkPFSyncAttempt(const std::string& version) { markPFSyncAttempt(pfSyncCooldownPath(), version, base::Now()); }

void ClearPFSyncCooldown() {
  if (fs::path f = pfSyncCooldownPath(); !f.empty()) (void)sys::Remove(f);
}

bool programFilesBehind(const Layout& l, const std::string& running_version, const std::string& manifest_version,
                        base::WallTime now) {
  if (!IsFile(l.program_files)) return false;
  // When the Program Files copy itself is running, its update goes through NeedsUpdate and is no
  // sync.
  if (l.running && samePath(*l.running, l.program_files)) return false;
  // Built from the given Layout and not from pfSyncCooldownPath(), so a Layout filled by hand uses
  // its own folder.
  fs::path cooldown = l.stable.empty() ? fs::path() : l.stable.parent_path() / "pf_sync_cooldown.txt";
  if (pfSyncCooldownActive(cooldown, running_version, now)) return false;
  std::string pfv = l.installed_version ? l.installed_version(l.program_files) : "";
  if (pfv.empty()) return false;
  std::string running(base::TrimSpace(running_version));
  // The goal is the higher of the offered and the running version. Running 0.8.87 with 0.8.90
  // offered makes an installed 0.8.88 count as behind; with 0.8.86 offered the goal stays 0.8.87
  // and it does not.
  std::string want = !manifest_version.empty() && CompareSemver(manifest_version, running) > 0 ? manifest_version
                                                                                                : running;
  if (want.empty()) return false;
  return CompareSemver(pfv, want) < 0;
}

bool programFilesBehind(const std::string& running_version, const std::string& manifest_version) {
  return programFilesBehind(Layout::Current(), running_version, manifest_version, base::Now());
}

std::string ProgramFilesInstallVersion(const Layout& l) {
  if (!IsFile(l.program_files)) return "";
  return l.installed_version ? l.installed_version(l.program_files) : "";
}

std::string ProgramFilesInstallVersion() { return ProgramFilesInstallVersion(Layout::Current()); }

base::Result<CheckResult> Check(const net::Client& http, const std::string& api_base, const std::string& version) {
  auto m = FetchManifest(http, api_base);
  if (!m) return std::unexpected(m.error());
  CheckResult r;
  r.manifest = *m;
  // update is also true when the running version is current but the installed copy lags. A caller
  // that must tell the two apart asks NeedsUpdate again with the manifest.
  r.update = NeedsUpdate(version, m->Version) || programFilesBehind(version, m->Version);
  return r;
}

base::Result<fs::path> StageExeCopy(const std::string& source, const std::string& version) {
  std::string src(base::TrimSpace(source));
  if (src.empty()) return base::Fail("empty source exe");
  // The running file may lie where the user writes; the copy goes to the
  // Program Files copy that the service runs.
  auto held = install::VerifyAgentExe(base::U8Path(src), version);
  if (!held) return std::unexpected(held.error());
  // An elevated process avoids the temp folder because programs of the user without elevation can
  // write there.
  auto dir = sys::IsElevated() ? install::seams().adminDir() : sys::KnownFolderPath(sys::KnownFolder::Temp);
  if (!dir) return std::unexpected(dir.error());
  // The bytes come from the file held by the check and not from a second opening of src, whose
  // name may lead to another file by now.
  auto bytes = install::ReadVerifiedBytes(*held);
  if (!bytes) return base::FailWrap("copy " + src, bytes.error());
  return sys::WriteNewFileIn(*dir, fmt::format("orvid-agent-sync-{}", sys::CurrentPid()), ".exe", *bytes, 0755);
}

std::function<base::Status(const fs::path&)> StagedFileCheck(bool newer, std::string sha256, std::string new_version,
                                                             std::string running_version) {
  // Captured by value, because the returned function runs later, when the file is in place.
  return [=](const fs::path& p) -> base::Status {
    if (newer) {
      auto r = VerifyRelease(p, sha256, new_version, running_version);
      if (!r) return std::unexpected(r.error());
      return base::Ok();
    }
    auto v = install::VerifyAgentExe(p, running_version);
    if (!v) return std::unexpected(v.error());
    // Here an empty sha256 skips the comparison and leaves signer and version to decide; for a
    // downloaded release VerifyRelease refuses an empty one.
    if (!sha256.empty() && v->sha256 != sha256) return base::Fail("the staged copy differs from the file checked");
    return base::Ok();
  };
}

void RememberElevationRefused(const std::string& version) {
  fs::path f = StableFolderFile("update_elevation_refused.txt");
  // The file holds one version, so a later refusal replaces the earlier one. A blank version is
  // not stored.
  if (f.empty() || base::TrimSpace(version).empty()) return;
  (void)sys::CreateDirs(f.parent_path(), 0755);
  (void)sys::WriteFileAtomic(f, std::string(base::TrimSpace(version)) + "\n", 0644);
}

bool ElevationRefused(const std::string& version) {
  fs::path f = StableFolderFile("update_elevation_refused.txt");
  if (f.empty()) return false;
  auto data = ReadSmallFile(f);
  // The test for a blank version keeps an empty file from matching an empty version.
  return data && !base::TrimSpace(version).empty() && base::TrimSpace(*data) == base::TrimSpace(version);
}

std::vector<std::string> ApplyUpdateRelaunchArgs(const std::vector<std::string>& own_args) {
  // Stripped before it is added again, so the flag appears once even if this process was itself
  // started with it.
  std::vector<std::string> args = protocol::StripApplyUpdateFlag(own_args);
  args.push_back("--orvid-apply-update");
  return protocol::WithQuietRelaunchFlags(args);
}

bool MaybeElevateForStartupUpdate(const std::string& api_base, const std::string& version, bool allowed,
                                  const std::vector<std::string>& own_args) {
  if (!allowed || sys::IsElevated()) return false;
  Layout l = Layout::Current();
  if (!IsFile(l.program_files)) return false;
  // Before the agent has a platform client of its own: one check, one client.
  auto c = Check(platform::NewHTTPClient(std::chrono::seconds(15)), api_base, version);
  // A failed check also ends here and the start goes on as usual. The true is justified by the
  // IsFile test above.
  if (!c || !c->update || !NeedsElevationForUpdate(l, true)) return false;
  // When only the sync is due there is no newer version to name, so a refusal is filed under the
  // running one.
  std::string wanted = NeedsUpdate(version, c->manifest.Version) ? c->manifest.Version : version;
  if (ElevationRefused(wanted)) {
    agentlog::Info("startup update: elevation for {} was refused before — not asking again", wanted);
    return false;
  }
  // The lock must be free before the relaunch, or the elevated process would meet this one as the
  // running instance. If the relaunch fails, it is taken back below, since this process goes on.
  singleinstance::ReleaseNow();
  if (auto st = elevate::RelaunchElevated(ApplyUpdateRelaunchArgs(own_args)); !st) {
    (void)singleinstance::Acquire();
    RememberElevationRefused(wanted);
    agentlog::Warn("startup update elevation: {}", st.error().text());
    return false;
  }
  agentlog::Info("startup update: elevated relaunch for PF apply (local={} pf={})", version,
                 ProgramFilesInstallVersion(l));
  // From here the elevated process does the update, and this one no longer holds the instance
  // lock.
  return true;
}

}  // namespace orvid::selfupdate
