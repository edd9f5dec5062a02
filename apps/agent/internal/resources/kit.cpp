#include "internal/resources/kit.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/try_go.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/net/download.h"
#include "internal/resources/avest.h"
#include "internal/resources/catalog.h"
#include "internal/resources/dir_entries.h"
#include "internal/resources/reboot.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/process.h"
#include "internal/sys/shell.h"
#include "internal/zip/zip.h"
#include "orvid_build_config.h"

namespace orvid::resources {

namespace fs = std::filesystem;

namespace {

std::mutex fetcherMu;
std::mutex launchMu;
base::MonoTime lastLaunch{};
std::function<base::Status(const std::string&, const fs::path&, const DownloadProgressFn&)> fetcherOverride;
std::function<base::Result<sys::SealedDir>(const fs::path&)> sealerOverride;
std::optional<bool> elevatedOverride;

base::Result<sys::SealedDir> Seal(const fs::path& dir) {
  {
    std::lock_guard lk(fetcherMu);
    if (sealerOverride) {
      auto fn = sealerOverride;
      return fn(dir);
    }
  }
  return sys::SealDirReadOnly(dir);
}

std::string NormKit(const std::string& kit) { return base::ToLower(base::TrimSpace(kit)); }

std::string DownloadHost() {
  auto u = base::ParseURL(KitDownloadURL("avtoken"));
  return u ? u->host : hosts::CCDownload();
}

base::Status Fetch(const std::string& url, const fs::path& dest, const DownloadProgressFn& progress) {
  {
    std::lock_guard lk(fetcherMu);
    if (fetcherOverride) {
      auto fn = fetcherOverride;
      return fn(url, dest, progress);
    }
  }
  return downloadFileProgress(url, dest, progress);
}

void Row(const std::string& kit, bool busy, int percent, const std::string& stage, const std::string& message,
         const ProgressFunc& cb) {
  InstallProgress p{busy, kit, actionForKit(kit), percent, stage, message};
  setInstallProgress(p);
  if (cb) cb(p);
}

base::Status FailRow(const std::string& kit, const std::string& text, const ProgressFunc& cb) {
  Row(kit, false, 0, "error", text, cb);
  agentlog::Warn("avest kit {}: {}", kit, text);
  return base::Fail(text);
}

void FindWalk(const fs::path& dir, const std::string& hint, std::optional<fs::path>& first,
              std::optional<fs::path>& hinted) {
  for (const auto& e : SortedDirEntries(dir)) {
    if (hinted) return;
    std::error_code ec;
    if (e.is_symlink(ec)) continue;
    if (e.is_directory(ec)) {
      FindWalk(e.path(), hint, first, hinted);
      continue;
    }
    const std::string name = base::ToLower(base::PathU8(e.path().filename()));
    if (name != "avpkisetup2.exe" && name != "avpkisetup.exe") continue;
    if (!first) first = e.path();
    if (!hint.empty() && base::Contains(base::ToLower(base::PathU8(e.path())), hint)) hinted = e.path();
  }
}

}  // namespace

sys::CodeSignPolicy kitCodeSignPolicy() { return sys::PublisherPolicy(sys::Publisher::kCryptoKit); }

base::MonoTime lastKitLaunchAt() {
  std::lock_guard lk(launchMu);
  return lastLaunch;
}

std::string actionForKit(const std::string& kit) {
  if (kit == "avtoken") return "crypto-avtoken";
  if (kit == "avbign") return "crypto-avbign";
  return kit;
}

fs::path avestWorkDir() {
  auto local = sys::GetEnv("LOCALAPPDATA");
  if (local && !base::TrimSpace(*local).empty()) return base::U8Path(*local) / "Orvid" / "avest-kits";
  return fs::temp_directory_path() / "Orvid" / "avest-kits";
}

std::pair<int, std::string> downloadPercent(std::uint64_t got, std::uint64_t length) {
  constexpr double kMiB = 1048576.0;
  if (length > 0) {
    const std::uint64_t capped = std::min(got, length);
    return {static_cast<int>(capped * 80 / length),
            fmt::format("Скачивание {:.1f} / {:.1f} МБ", got / kMiB, length / kMiB)};
  }
  const int pct = static_cast<int>(std::min<std::uint64_t>(got / (1u << 20) + 5, 75));
  return {pct, fmt::format("Скачивание {:.1f} МБ", got / kMiB)};
}

base::Status downloadFileProgress(const std::string& url, const fs::path& dest, const DownloadProgressFn& progress) {
  net::DownloadOptions o;
  o.client.user_agent = "OrvidAgent/avest-kit";
  o.max_bytes = kKitMaxArchive;
  o.timeout = std::chrono::seconds(600);
  int status = 0;
  std::uint64_t length = 0;
  int last = -1;
  o.on_start = [&](int st, std::uint64_t len) {
    status = st;
    length = len;
  };
  o.progress = [&](std::uint64_t got) {
    if (status >= 300) return;
    auto [pct, msg] = downloadPercent(got, length);
    if (pct != last && progress) progress(pct, msg);
    last = pct;
  };
  auto r = net::DownloadToFile(base::Context::Background(), url, dest, o);
  if (status >= 300) return base::Fail(fmt::format("HTTP {}", status));
  if (!r) {
    if (r.error().Is(net::kBodyTooLarge))
      return base::Fail(fmt::format("архив больше {} МБ — не принят", kKitMaxArchive >> 20));
    return base::Fail(r.error());
  }
  return base::Ok();
}

base::Status unzipFile(const fs::path& archive, const fs::path& dest) {
  zip::Limits lim;
  lim.max_archive = kKitMaxArchive;
  lim.max_entries = kKitMaxEntries;
  lim.max_total = kKitMaxUnpacked;
  lim.max_entry = kKitMaxUnpacked;
  auto a = zip::Archive::OpenFile(archive, lim);
  if (!a) {
    // The reader refuses unsafe names while reading the directory.
    if (base::Contains(a.error().text(), "unsafe entry name")) return base::Fail("некорректный путь в архиве");
    return base::Fail(a.error());
  }
  for (const auto& e : a->entries()) {
    if (!zip::SafeEntryName(e.name)) return base::Fail("некорректный путь в архиве");
  }
  if (auto d = sys::CreateDirs(dest, 0755); !d) return d;
  auto x = zip::ExtractAll(*a, dest);
  if (!x) return base::Fail(x.error());
  return base::Ok();
}

namespace {

// Code the elevated wizard may load or start from its folder.
bool IsKitCode(const fs::path& p) {
  static const char* const kExt[] = {".exe", ".dll", ".msi", ".msp", ".sys", ".ocx", ".cpl", ".scr", ".com"};
  const std::string ext = base::ToLower(base::PathU8(p.extension()));
  return std::any_of(std::begin(kExt), std::end(kExt), [&](const char* e) { return ext == e; });
}

// The sealed folder and the verified files of the last started wizard stay
// open without write or delete sharing, so what it reads or loads later is
// what was checked.
std::mutex heldMu;
std::vector<sys::VerifiedFile> heldKitFiles;
sys::SealedDir heldKitDir;

}  // namespace

std::vector<KitPublisher> kitOtherPublishers() {
  return {{"Microsoft's", sys::PublisherPolicy(sys::Publisher::kMicrosoft)},
          {"the token driver vendor's", sys::PublisherPolicy(sys::Publisher::kKitVendor)}};
}

base::Result<std::vector<sys::VerifiedFile>> verifyKitCode(const fs::path& dir) {
  return verifyKitCode(dir, kitOtherPublishers());
}

base::Result<std::vector<sys::VerifiedFile>> verifyKitCode(const fs::path& dir, const sys::CodeSignPolicy& microsoft) {
  return verifyKitCode(dir, std::vector<KitPublisher>{{"Microsoft's", microsoft}});
}

namespace {

bool Pinned(const sys::CodeSignPolicy& p) {
  return !p.root_der.empty() || !p.root_sha256.empty() || !p.leaf_sha256.empty();
}

// A file without a signature of its own, by a catalogue that one of the
// kit's publishers signed, in its folder or a folder above it up to the kit's
// root (one INF and CAT at a driver package's root, the binaries in
// architecture folders), the nearest first; never outside the kit. Else why not.
base::Result<sys::VerifiedFile> ByCatalogue(const fs::path& file, const fs::path& kit_root,
                                            const std::vector<KitPublisher>& publishers) {
  fs::path root = kit_root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  std::string why;
  for (fs::path folder = file.parent_path().lexically_normal();;) {
    const fs::path rel = folder.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") break;  // outside the kit
    for (const auto& e : SortedDirEntries(folder)) {
      std::error_code ec;
      if (base::ToLower(base::PathU8(e.path().extension())) != ".cat" || e.is_symlink(ec) || !e.is_regular_file(ec))
        continue;
      for (const KitPublisher& p : publishers) {
        auto v = sys::VerifyCatalogued(file, e.path(), p.policy);
        if (v) return v;
        if (why.empty()) why = v.error().text();
      }
    }
    if (rel == ".") break;
    folder = folder.parent_path();
  }
  return base::FailKind(std::string(sys::kNotSigned), why.empty() ? "no catalogue of the kit lists it" : why);
}

}  // namespace

base::Result<std::vector<sys::VerifiedFile>> verifyKitCode(const fs::path& dir, const std::vector<KitPublisher>& others) {
  std::vector<KitPublisher> pinned, unpinned;
  for (const KitPublisher& p : others) (Pinned(p.policy) ? pinned : unpinned).push_back(p);
  std::vector<KitPublisher> all{{"the kit's", kitCodeSignPolicy()}};
  all.insert(all.end(), pinned.begin(), pinned.end());
  std::vector<sys::VerifiedFile> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) return base::Fail("ссылка в архиве: " + base::PathU8(it->path().filename()));
    if (!it->is_regular_file(ec) || !IsKitCode(it->path())) continue;
    std::error_code rel_ec;
    const std::string rel = base::PathU8(fs::relative(it->path(), dir, rel_ec));
    auto v = sys::VerifyCodeSignature(it->path(), kitCodeSignPolicy());
    // A driver's files are signed through its catalogue.
    if (!v && v.error().Is(sys::kNotSigned)) {
      auto c = ByCatalogue(it->path(), dir, all);
      if (!c) return base::Fail(rel + ": " + v.error().text() + "; by a catalogue: " + c.error().text());
      agentlog::Info("kit file {} accepted by a catalogue (signer {})", rel, c->signer);
      v = std::move(c);
    }
    // What the vendor ships signed by another publisher (Microsoft's runtimes,
    // the token driver) passes only by that publisher's own pins, when the
    // build carries them.
    if (!v && v.error().Is(sys::kOtherSigner)) {
      if (pinned.empty()) {
        std::string names;
        for (const KitPublisher& p : unpinned) names += names.empty() ? p.name + " signatures" : ", nor for " + p.name;
        return base::Fail(rel + ": " + v.error().text() + "; no pin is configured for " + names);
      }
      std::string why = rel + ": " + v.error().text();
      for (const KitPublisher& p : pinned) {
        auto by = sys::VerifyCodeSignature(it->path(), p.policy);
        if (by) {
          agentlog::Info("kit file {} accepted by {} pin (signer {})", rel, p.name, by->signer);
          v = std::move(by);
          break;
        }
        why += "; by " + p.name + " pin: " + by.error().text();
      }
      if (!v) return base::Fail(why);
    }
    if (!v) return base::Fail(rel + ": " + v.error().text());
    out.push_back(std::move(*v));
  }
  if (ec) return base::Fail("каталог: " + ec.message());
  return out;
}

base::Result<fs::path> findSetupExe(const fs::path& dir, const std::string& hint) {
  std::optional<fs::path> first, hinted;
  FindWalk(dir, base::ToLower(hint), first, hinted);
  if (hinted) return *hinted;
  if (first) return *first;
  return base::Fail("AvPKISetup2.exe не найден в архиве");
}

base::Status StartCryptoKitInstall(const std::string& kitIn, ProgressFunc progress) {
  const std::string kit = NormKit(kitIn);
  if (KitDownloadURL(kit).empty()) return base::Fail("неизвестный комплект");
  auto lease = WorkplaceLease::TryTake();
  if (!lease) return base::Fail("установка уже выполняется");
  auto held = std::make_shared<WorkplaceLease>(std::move(lease));
  auto started = base::TryGo("avest kit " + kit, [kit, progress = std::move(progress), held] {
    (void)installCryptoKitBody(kit, progress);
    held->Release();
  });
  if (!started) {
    // No installation runs: the lock is free again and the caller hears it.
    held->Release();
    agentlog::Warn("kit installation not started: {}", started.error().text());
    return base::Fail("операция не запущена: " + started.error().text());
  }
  return base::Ok();
}

namespace {

// How the elevated helper's failure reaches the user's agent: its exit code
// names the stage; the details are in the helper's own log.
struct HelperExit {
  int code;
  const char* prefix;
};
constexpr HelperExit kHelperExits[] = {
    {2, "неизвестный комплект"}, {3, "каталог"},   {4, "скачивание"},
    {5, "распаковка"},           {6, "AvPKISetup2.exe не найден в архиве"},
    {7, "подпись"},              {8, "защита каталога комплекта"}, {9, "запуск"},
};

int ExitCodeFor(const std::string& text) {
  for (const auto& e : kHelperExits)
    if (text.starts_with(e.prefix)) return e.code;
  return 1;
}

bool Elevated() {
  {
    std::lock_guard lk(fetcherMu);
    if (elevatedOverride) return *elevatedOverride;
  }
  return elevate::IsElevated();
}

// A run folder "avest-kit-<16 random hex>" created by this elevated process
// inside the folder only administrators can write: no user ever held a
// handle to it or to anything in it. Earlier runs' folders go first (one
// whose wizard still runs stays).
base::Result<fs::path> NewRunDir() {
  auto base = sys::AdminOnlyDir();
  if (!base) return std::unexpected(base.error());
  std::error_code ec;
  for (const auto& e : SortedDirEntries(*base)) {
    if (base::PathU8(e.path().filename()).starts_with("avest-kit-")) (void)sys::RemoveAllNoFollow(e.path());
  }
  auto rnd = sys::RandomBytes(8);
  if (!rnd) return std::unexpected(rnd.error());
  const fs::path dir = *base / ("avest-kit-" + sys::detail::HexLower(*rnd));
  if (!fs::create_directory(dir, ec)) return base::Fail(ec ? ec.message() : base::PathU8(dir.filename()) + " exists");
  return dir;
}

// The elevated half: download from the kit's own address, unpack, seal,
// check and start the wizard, all from a folder no user could write.
base::Status ElevatedKitInstall(const std::string& kit, const std::string& url, const ProgressFunc& cb) {
  {
    std::lock_guard lk(heldMu);
    heldKitFiles.clear();
    heldKitDir = {};
  }
  // Leftovers of the per-user folder earlier versions unpacked into.
  (void)sys::RemoveAllNoFollow(avestWorkDir() / kit);
  auto dir = NewRunDir();
  if (!dir) return FailRow(kit, "каталог: " + dir.error().text(), cb);

  const fs::path archive = *dir / (kit + ".zip");
  auto dl = Fetch(url, archive, [&](int pct, const std::string& msg) { Row(kit, true, pct, "download", msg, cb); });
  if (!dl) return FailRow(kit, "скачивание: " + dl.error().text(), cb);

  Row(kit, true, 85, "extract", "Распаковка архива…", cb);
  const fs::path extract = *dir / "extract";
  if (auto u = unzipFile(archive, extract); !u) return FailRow(kit, "распаковка: " + u.error().text(), cb);
  // The wizard runs elevated from this folder and reads what lies beside it:
  // sealed, and every entry held read-only while this process lives.
  auto sealed = Seal(extract);
  if (!sealed) return FailRow(kit, "защита каталога комплекта: " + sealed.error().text(), cb);

  auto setup = findSetupExe(extract, KitSetupHint(kit));
  if (!setup) return FailRow(kit, setup.error().text(), cb);

  // Only the pinned publisher's program is started; the verified file stays
  // open without write sharing until the shell has started it.
  auto verified = sys::VerifyCodeSignature(*setup, kitCodeSignPolicy());
  if (!verified) return FailRow(kit, "подпись мастера не принята: " + verified.error().text(), cb);
  agentlog::Info("avest kit {}: {} signed by {} ({})", kit, base::PathU8(setup->filename()), verified->signer,
                 verified->pinned_by);
  // What the elevated wizard loads beside it is checked the same way, and
  // held until the next installation.
  auto beside = verifyKitCode(extract);
  if (!beside) return FailRow(kit, "подпись файлов комплекта не принята: " + beside.error().text(), cb);
  // The other files came in the archive this process fetched itself; the
  // whole tree must still be exactly what was sealed.
  if (auto again = sys::RecheckSealed(*sealed); !again)
    return FailRow(kit, "защита каталога комплекта: " + again.error().text(), cb);

  Row(kit, true, 95, "launch", "Запуск мастера AvPKISetup…", cb);
  if (auto o = shellExecuteOpen(base::PathU8(verified->path)); !o) return FailRow(kit, "запуск: " + o.error().text(), cb);

  {
    std::lock_guard lk(heldMu);
    heldKitFiles = std::move(*beside);
    heldKitDir = std::move(*sealed);
  }
  return base::Ok();
}

// The unelevated half: nothing is fetched, unpacked or started here, where
// the user could reach it; this executable is started elevated with the kit
// id alone and waited for.
base::Status HelperKitInstall(const std::string& kit, const ProgressFunc& cb) {
  Row(kit, true, 0, "download", "Скачивание, проверка и запуск мастера с правами администратора (UAC)…", cb);
  auto exe = sys::ExecutablePath();
  if (!exe) return FailRow(kit, "запуск: " + exe.error().text(), cb);
  int exitCode = -1;
  sys::ShellRequest req;
  req.verb = "runas";
  req.file = base::PathU8(*exe);
  req.parameters = elevate::quoteArgs({kKitHelperFlag, kit});
  req.workdir = exe->parent_path();
  req.show = 0;  // SW_HIDE: the helper has no window of its own
  req.exit_code = &exitCode;
  const int code = sys::ShellRunCode(req);
  if (code == 5) return FailRow(kit, "нужны права администратора — подтвердите UAC", cb);
  if (code <= 32) return FailRow(kit, fmt::format("запуск: ShellExecute runas: код {}", code), cb);
  if (exitCode == 0) return base::Ok();
  std::string what = "установка с правами администратора не удалась";
  for (const auto& e : kHelperExits)
    if (e.code == exitCode) what = e.prefix;
  return FailRow(kit, fmt::format("{}: подробности в журнале процесса администратора (код {})", what, exitCode), cb);
}

}  // namespace

std::optional<std::string> kitHelperArg(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == kKitHelperFlag) return NormKit(args[i + 1]);
  return std::nullopt;
}

int RunKitHelper(const std::string& kitIn) {
  const std::string kit = NormKit(kitIn);
  const std::string url = KitDownloadURL(kit);
  if (url.empty()) {
    agentlog::Warn("avest kit helper: неизвестный комплект {}", kit);
    return ExitCodeFor("неизвестный комплект");
  }
  if (!Elevated()) {
    agentlog::Warn("avest kit helper {}: not elevated — nothing done", kit);
    return 1;
  }
  auto st = ElevatedKitInstall(kit, url, nullptr);
  if (!st) return ExitCodeFor(st.error().text());
  return 0;
}

base::Status installCryptoKitBody(const std::string& kitIn, const ProgressFunc& cb) {
  const std::string kit = NormKit(kitIn);
  const std::string url = KitDownloadURL(kit);
  if (url.empty()) return base::Fail("неизвестный комплект");
  Row(kit, true, 0, "download", "Подключение к " + DownloadHost() + "…", cb);

  auto st = Elevated() ? ElevatedKitInstall(kit, url, cb) : HelperKitInstall(kit, cb);
  if (!st) return st;
  {
    std::lock_guard lk(launchMu);
    lastLaunch = base::MonoNow();
  }
  NoteCryptoRebootNeeded();
  Row(kit, false, 100, "done",
      "Мастер Авест запущен — завершите установку (UAC). Если плагин/PCM не появятся — перезагрузите ПК.", cb);
  return base::Ok();
}

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetKitFetcher(std::function<base::Status(const std::string&, const fs::path&, const DownloadProgressFn&)> fn) {
  std::lock_guard lk(fetcherMu);
  fetcherOverride = std::move(fn);
}
void SetKitSealer(std::function<base::Result<sys::SealedDir>(const fs::path& dir)> fn) {
  std::lock_guard lk(fetcherMu);
  sealerOverride = std::move(fn);
}
void ReleaseKitHolds() {
  std::lock_guard lk(heldMu);
  heldKitFiles.clear();
  heldKitDir = {};
}
void OverrideKitElevated(std::optional<bool> elevated) {
  std::lock_guard lk(fetcherMu);
  elevatedOverride = elevated;
}
void ResetKitCoolDown() {
  std::lock_guard lk(launchMu);
  lastLaunch = {};
}
}  // namespace testing
#endif

}  // namespace orvid::resources
