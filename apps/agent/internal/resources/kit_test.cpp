/*
 * Runs the kit installation end to end with its outside edges replaced: the download is served
 * from memory, shell starts are recorded, and elevation is set by hand. A test fills the fixture's
 * archive or error text, calls the installation body or the helper, and then compares the progress
 * rows, the returned status, the recorded shell calls and the reboot flag. These hooks and flags
 * outlive a single test, so the fixture sets its hooks before the test body and takes them back
 * afterwards, and loops over cases clear the recorded calls and the reboot flag before each run.
 * Two plain tests at the end check percent arithmetic and folder names without the fixture.
 */
#include "internal/resources/kit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "internal/base/text.h"
#include "internal/elevate/elevate.h"
#include "internal/sys/admin_dir.h"
#include "internal/sys/process.h"
#include "internal/resources/reboot.h"
#include "internal/resources/test_env.h"
#include "internal/sys/shell.h"
#include "testing/helpers.h"
#include "testing/zip_builder.h"

namespace orvid::resources {
namespace {

namespace fs = std::filesystem;

using orvid::testing::StoredZip;

// Returns the whole bytes of a signed or unsigned sample program, to be packed under whatever
// entry name a test needs. Without the fixture folder it returns an empty string, which SetUp
// takes as the sign to skip.
std::string Fixture(const std::string& name) {
#ifdef ORVID_CODESIGN_FIXTURES
  return orvid::testing::ReadAll(fs::path(ORVID_CODESIGN_FIXTURES) / (name + ".exe"));
#else
  return {};
#endif
}

// The kit world: a fetcher that serves one archive (or fails), the shell
// recorded instead of run; this process counts as elevated unless a test
// says otherwise.
class Kit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check comes first so that a skipped test installs no hooks. TearDown still runs after a
    // skip, so its calls have to be harmless when nothing was set.
    if (Fixture("good").empty()) GTEST_SKIP() << "no signed fixtures in this build";
    testing::OverrideKitElevated(true);
    sys::testing::InterceptShell(true);
    sys::testing::ClearShellCalls();
    // The lambda captures this fixture object and reads archive and fetchError at call time, so a
    // test can change them between runs without installing the fetcher again.
    testing::SetKitFetcher([this](const std::string& url, const fs::path& dest, const DownloadProgressFn& p) {
      urls.push_back(url);
      // The URL is recorded before this exit, so a failed download also counts in urls. Nothing is
      // written to dest in that case.
      if (!fetchError.empty()) return base::Status(base::Fail(fetchError));
      // The two calls stand for the start and the end of a download; 80 is the highest percent a
      // download reports, the rest being left to unpacking and launch.
      if (p) {
        p(0, "Скачивание 0.0 / 1.0 МБ");
        p(80, "Скачивание 1.0 / 1.0 МБ");
      }
      orvid::testing::WriteAll(dest, archive);
      return base::Ok();
    });
  }
  void TearDown() override {
    // The hook must go before the fixture object does, because the fetcher holds a pointer to it.
    testing::SetKitFetcher(nullptr);
    testing::SetKitSealer(nullptr);
    testing::OverrideKitElevated(std::nullopt);
    sys::testing::SetSealedAclProbe(nullptr);
    // Files of the last run stay held after the body returns, so they are released here, before
    // the folders are made writable and removed.
    testing::ReleaseKitHolds();
    sys::testing::InterceptShell(false);
    // Sealed folders are made writable again, so that the world can go.
    for (const fs::path& root : {avestWorkDir(), RunsDir()}) {
      std::error_code ec;
      // A root that is missing, or empty because RunsDir failed, sets ec and the loop is not
      // entered. A directory is visited before its contents, and nofollow keeps a link's target
      // outside the tree untouched.
      for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add | fs::perm_options::nofollow, ec);
    }
  }
  // The parent of the per-run folders. An error becomes an empty path, so a comparison with it
  // fails instead of dereferencing an absent result.
  static fs::path RunsDir() {
    auto d = sys::AdminOnlyDir();
    return d ? *d : fs::path();
  }
  // Calls the body directly rather than StartCryptoKitInstall, so the work has finished when it
  // returns and the rows are complete and in order. The status is handed out only when the caller
  // asks for it.
  std::vector<InstallProgress> Run(const std::string& kit, base::Status* out = nullptr) {
    std::vector<InstallProgress> rows;
    auto st = installCryptoKitBody(kit, [&](const InstallProgress& p) { rows.push_back(p); });
    if (out) *out = st;
    return rows;
  }
  testenv::World w;
  // Input of the next fetch: a non-empty fetchError wins over archive. The urls list grows over
  // the whole test and is not cleared between runs.
  std::string archive, fetchError;
  std::vector<std::string> urls;
};

TEST_F(Kit, OpensTheSignedSetupOfTheKitsOwnFolder) {
  // Both variants are present and the bign one comes first, so taking the first matching setup
  // would fail the avtoken run below.
  archive = StoredZip({{"AvPKISetup(bign)/AvPKISetup2.exe", Fixture("good")},
                     {"AvPKISetup(bel)/AvPKISetup2.exe", Fixture("good")},
                     {"readme.txt", "x"}});
  // A previous run's leftovers are gone before the download.
  w.Put(avestWorkDir() / "avtoken" / "extract", "old/stale.txt");
  base::Status st = base::Ok();
  // The spaces and capitals check that the id is normalised before it reaches the rows, the action
  // and the download address.
  auto rows = Run(" AvToken ", &st);
  ASSERT_TRUE(st) << st.error().text();
  std::vector<std::pair<int, std::string>> seq;
  for (const auto& r : rows) {
    EXPECT_EQ(r.Kit, "avtoken");
    EXPECT_EQ(r.Action, "crypto-avtoken");
    seq.push_back({r.Percent, r.Stage});
  }
  // The first row is the connection message sent before the fetcher is called; the next two come
  // from the fetcher's 0 and 80. Unpacking, launch and completion follow at 85, 95 and 100.
  EXPECT_EQ(seq, (std::vector<std::pair<int, std::string>>{
                     {0, "download"}, {0, "download"}, {80, "download"}, {85, "extract"}, {95, "launch"}, {100, "done"}}));
  EXPECT_TRUE(rows.front().Message.starts_with("Подключение к ")) << rows.front().Message;
  EXPECT_FALSE(rows.back().Busy);
  // The shared snapshot must agree with the last row given to the callback, since the two are
  // separate ways to read the same progress.
  EXPECT_EQ(WorkplaceProgressSnapshot().Message, rows.back().Message);
  auto calls = sys::testing::ShellCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(base::Contains(calls[0].file, "AvPKISetup(bel)")) << calls[0].file;
  EXPECT_FALSE(fs::exists(avestWorkDir() / "avtoken" / "extract" / "old"));
  EXPECT_TRUE(calls[0].file.starts_with(base::PathU8(RunsDir() / "avest-kit-"))) << calls[0].file;
  EXPECT_TRUE(CryptoNeedsReboot());
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], KitDownloadURL("avtoken"));

  // The same archive serves the second kit, so only the kit id can account for the other folder
  // being chosen.
  sys::testing::ClearShellCalls();
  ASSERT_TRUE(Run("avbign").back().Stage == "done");
  ASSERT_EQ(sys::testing::ShellCalls().size(), 1u);
  EXPECT_TRUE(base::Contains(sys::testing::ShellCalls()[0].file, "AvPKISetup(bign)"));
}

TEST_F(Kit, RefusalsEndInAnErrorRowAndStartNothing) {
  std::string many;
  std::vector<std::pair<std::string, std::string>> lots;
  // The bound is inclusive, which gives 4001 entries against a limit of 4000. They are empty, so
  // the count alone can cause the refusal and not the unpacked size.
  for (std::uint32_t i = 0; i <= kKitMaxEntries; ++i) lots.push_back({"f" + std::to_string(i), ""});
  struct Case {
    const char* name;
    std::string archive;
    std::string fetchError;
    std::string message;  // the start of the failure row
  } cases[] = {
      {"unsigned setup", StoredZip({{"AvPKISetup2.exe", Fixture("unsigned")}}), "", "подпись мастера не принята: "},
      {"foreign signer", StoredZip({{"AvPKISetup2.exe", Fixture("foreign")}}), "", "подпись мастера не принята: "},
      {"climbing entry", StoredZip({{"../AvPKISetup2.exe", Fixture("good")}}), "", "распаковка: некорректный путь в архиве"},
      {"absolute entry", StoredZip({{"C:/Windows/AvPKISetup2.exe", Fixture("good")}}), "",
       "распаковка: некорректный путь в архиве"},
      {"device name", StoredZip({{"nul.exe", "x"}, {"AvPKISetup2.exe", Fixture("good")}}), "",
       "распаковка: некорректный путь в архиве"},
      {"too many entries", StoredZip(lots), "", "распаковка: "},
      {"not an archive", "<html>", "", "распаковка: "},
      {"no setup", StoredZip({{"setup.exe", Fixture("good")}}), "", "AvPKISetup2.exe не найден в архиве"},
      // The elevated wizard would load these from its folder.
      {"unsigned library beside", StoredZip({{"AvPKISetup2.exe", Fixture("good")}, {"x/AvCSP.DLL", Fixture("unsigned")}}),
       "", "подпись файлов комплекта не принята: x"},
      {"foreign package beside", StoredZip({{"AvPKISetup2.exe", Fixture("good")}, {"avest.msi", Fixture("foreign")}}), "",
       "подпись файлов комплекта не принята: avest.msi: "},
      {"server 404", "", "HTTP 404", "скачивание: HTTP 404"},
  };
  for (const auto& c : cases) {
    archive = c.archive;
    fetchError = c.fetchError;
    // The flag may still be set from an earlier run; clearing it makes the check below speak for
    // this case only.
    ClearCryptoRebootNeeded();
    sys::testing::ClearShellCalls();
    base::Status st = base::Ok();
    auto rows = Run("avtoken", &st);
    ASSERT_FALSE(st) << c.name;
    const auto last = WorkplaceProgressSnapshot();
    EXPECT_TRUE(last.Message.starts_with(c.message)) << c.name << ": " << last.Message;
    // The caller's status and the row shown to the user carry the same text, so a change to one
    // has to reach the other.
    EXPECT_EQ(st.error().text(), last.Message) << c.name;
    EXPECT_EQ(last.Stage, "error") << c.name;
    EXPECT_EQ(last.Percent, 0) << c.name;
    EXPECT_FALSE(last.Busy) << c.name;
    EXPECT_TRUE(sys::testing::ShellCalls().empty()) << c.name;
    EXPECT_FALSE(CryptoNeedsReboot()) << c.name;
    EXPECT_FALSE(fs::exists(avestWorkDir() / "avtoken" / "AvPKISetup2.exe")) << c.name;
  }
}

// The wizard runs elevated from the unpacked folder: the folder is sealed
// once unpacked, before anything in it is checked or started; a seal that
// fails starts nothing; a later run unpacks into a new folder beside the
// sealed one, which its owner cannot empty.
TEST_F(Kit, TheUnpackedFolderIsSealedBeforeTheWizardStarts) {
  archive = StoredZip({{"AvPKISetup(bel)/AvPKISetup2.exe", Fixture("good")}, {"data.cab", "cab"}});
  std::vector<fs::path> sealed;
  // Holds the number of shell starts seen at the moment of each seal. A zero proves the order,
  // which the final count of calls could not.
  std::vector<std::size_t> startsAtSeal;
  std::optional<base::Error> sealError;
  // The hook wraps the real seal, so the checks on permissions below see its true effect. Once
  // sealError is filled it fails before touching the folder.
  testing::SetKitSealer([&](const fs::path& dir) -> base::Result<sys::SealedDir> {
    sealed.push_back(dir);
    startsAtSeal.push_back(sys::testing::ShellCalls().size());
    if (sealError) return std::unexpected(*sealError);
    return sys::SealDirReadOnly(dir);
  });
  base::Status st = base::Ok();
  Run("avtoken", &st);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(startsAtSeal, std::vector<std::size_t>{0});
  // The sealed folder sits one level below the run's own folder, which in turn lies directly in
  // the administrators' folder.
  EXPECT_EQ(sealed[0].parent_path().parent_path(), RunsDir());
  ASSERT_EQ(sys::testing::ShellCalls().size(), 1u);
  EXPECT_TRUE(sys::testing::ShellCalls()[0].file.starts_with(base::PathU8(sealed[0]))) << sys::testing::ShellCalls()[0].file;
  const fs::path cab = sealed[0] / "data.cab";
#ifdef _WIN32
  // Held with read sharing only: nobody opens the package for writing.
  EXPECT_FALSE(std::ofstream(cab, std::ios::app).is_open());
#else
  for (const auto& p : {sealed[0], sealed[0] / "AvPKISetup(bel)", cab}) {
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0) << p;
    // Mask 0222 covers the write bits of owner, group and others; none may remain on the folder,
    // its subfolder or the file.
    EXPECT_EQ(sb.st_mode & 0222, 0u) << p;
  }
  // Root ignores permission bits, so creating a file would succeed there and prove nothing about
  // the seal.
  if (::geteuid() != 0) EXPECT_FALSE(std::ofstream(sealed[0] / "version.dll").is_open());
#endif

  sys::testing::ClearShellCalls();
  Run("avtoken", &st);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(sealed.size(), 2u);
  // The first folder is still sealed and held, so a second run that reused its path could not
  // unpack into it.
  EXPECT_NE(sealed[1], sealed[0]);
  EXPECT_EQ(sys::testing::ShellCalls().size(), 1u);

  sealError = base::Error("access denied");
  ClearCryptoRebootNeeded();
  sys::testing::ClearShellCalls();
  Run("avtoken", &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "защита каталога комплекта: access denied");
  EXPECT_EQ(WorkplaceProgressSnapshot().Stage, "error");
  EXPECT_TRUE(sys::testing::ShellCalls().empty());
  EXPECT_FALSE(CryptoNeedsReboot());
}

// Whatever a user does to the sealed folder before the wizard starts (an ACL
// changed through a right kept from before the seal, as Windows would read
// it back; a library added) the wizard is not started.
TEST_F(Kit, AFolderChangedAfterTheSealNeverReachesTheWizard) {
  // The setup is properly signed in all three cases, so a refusal has to come from the state of
  // the folder and not from the setup's signature.
  archive = StoredZip({{"AvPKISetup(bel)/AvPKISetup2.exe", Fixture("good")}, {"data.cab", "cab"}});
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> acl;  // Windows' answer per entry
    bool addLibrary;
    std::string message;
  } cases[] = {
      {"ACL of a file re-permitted",
       [](const fs::path& p) {
         return p.filename() == "data.cab" ? std::string("someone else may write: S-1-5-21-1-2-3-1001") : std::string();
       },
       false, "data.cab: not sealed (someone else may write: S-1-5-21-1-2-3-1001)"},
      {"ACL of the folder re-permitted",
       [](const fs::path& p) { return p.filename().string().starts_with("AvPKI") ? "the owner may change the ACL" : ""; },
       false, "not sealed (the owner may change the ACL)"},
      {"library added", nullptr, true, "changed since the seal"},
  };
  for (const auto& c : cases) {
    // The probe answers with a complaint, or with an empty string for an entry that is in order. A
    // null probe, as in the library case, removes the replacement left by the case before.
    sys::testing::SetSealedAclProbe(c.acl);
    testing::SetKitSealer([&](const fs::path& dir) -> base::Result<sys::SealedDir> {
      auto sealed = sys::SealDirReadOnly(dir);
      // The change is made after the seal has returned its record but before the installation goes
      // on, which is the gap under test.
      if (sealed && c.addLibrary) {
        std::error_code ec;
        // Write permission is added only for the moment of the copy and then taken away, so the
        // extra file is what differs from the sealed state. Its bytes carry an accepted signature,
        // so a signature check alone would let it pass.
        fs::permissions(dir, fs::perms::owner_write, fs::perm_options::add, ec);
        orvid::testing::WriteAll(dir / "version.dll", Fixture("good"));
        fs::permissions(dir, fs::perms::owner_write, fs::perm_options::remove, ec);
      }
      return sealed;
    });
    ClearCryptoRebootNeeded();
    sys::testing::ClearShellCalls();
    base::Status st = base::Ok();
    Run("avtoken", &st);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().text().starts_with("защита каталога комплекта: ")) << c.name << ": " << st.error().text();
    EXPECT_TRUE(base::Contains(st.error().text(), c.message)) << c.name << ": " << st.error().text();
    EXPECT_EQ(WorkplaceProgressSnapshot().Stage, "error") << c.name;
    EXPECT_TRUE(sys::testing::ShellCalls().empty()) << c.name;
    EXPECT_FALSE(CryptoNeedsReboot()) << c.name;
  }
}

// Not elevated, the agent fetches, unpacks and starts nothing itself: it
// starts its own executable elevated with the kit id alone, waits for it and
// reports by its exit code; a user's archive left in the work folder is
// never used.
TEST_F(Kit, WithoutElevationOnlyTheElevatedHelperIsStarted) {
  testing::OverrideKitElevated(false);
  w.Put(avestWorkDir() / "avtoken", "avtoken.zip");
  // The archive is complete and its setup is signed, so it could be unpacked if the code looked
  // here. That makes the empty list of downloads and the single shell call meaningful.
  orvid::testing::WriteAll(avestWorkDir() / "avtoken" / "avtoken.zip",
                           StoredZip({{"AvPKISetup2.exe", Fixture("good")}, {"version.dll", "x"}}));
  const auto exe = sys::ExecutablePath();
  ASSERT_TRUE(exe);
  struct Case {
    const char* name;
    int shellCode;  // 0: accepted
    int exitCode;
    std::string message;  // the last row; empty: done
  } cases[] = {
      {"wizard started", 0, 0, ""},
      {"download failed", 0, 4, "скачивание: подробности в журнале процесса администратора (код 4)"},
      {"folder changed", 0, 8, "защита каталога комплекта: подробности в журнале процесса администратора (код 8)"},
      {"unknown failure", 0, 1, "установка с правами администратора не удалась: подробности в журнале процесса администратора (код 1)"},
      {"UAC declined", 5, 0, "нужны права администратора — подтвердите UAC"},
  };
  for (const auto& c : cases) {
    ClearCryptoRebootNeeded();
    sys::testing::ClearShellCalls();
    // A shell code makes the start itself fail, as when the prompt is declined with code 5; the
    // exit code set next matters only for a start that was accepted.
    if (c.shellCode) sys::testing::FailNextShellExecute(c.shellCode);
    sys::testing::SetShellExitCode(c.exitCode);
    base::Status st = base::Ok();
    auto rows = Run(" AvToken ", &st);
    const auto calls = sys::testing::ShellCalls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].verb, "runas") << c.name;
    EXPECT_EQ(calls[0].file, base::PathU8(*exe)) << c.name;
    // The id is passed on in its normalised form, and nothing else follows the flag: no path,
    // address or archive name.
    EXPECT_EQ(calls[0].parameters, elevate::quoteArgs({kKitHelperFlag, "avtoken"})) << c.name;
    EXPECT_NE(calls[0].exit_code, nullptr) << c.name;  // waited for
    EXPECT_TRUE(urls.empty()) << c.name;
    ASSERT_FALSE(rows.empty());
    // An empty message marks the successful case. The row is then compared with itself and the
    // status, stage and reboot flag decide.
    EXPECT_EQ(rows.back().Message, c.message.empty() ? rows.back().Message : c.message) << c.name;
    EXPECT_EQ(bool(st), c.message.empty()) << c.name;
    EXPECT_EQ(rows.back().Stage, c.message.empty() ? "done" : "error") << c.name;
    EXPECT_EQ(CryptoNeedsReboot(), c.message.empty()) << c.name;
  }
}

// The helper takes the kit id from its command line and nothing else: it
// downloads from the kit's own address, and refuses to work unelevated.
TEST_F(Kit, TheHelperFetchesTheKitItself) {
  // Only the argument right after the flag is read: the one before it and the path after it have
  // no effect. A flag in last place has no id and gives nullopt.
  EXPECT_EQ(kitHelperArg({"--autostart", kKitHelperFlag, " AvBign ", "C:\\Users\\u\\evil.zip"}), "avbign");
  EXPECT_EQ(kitHelperArg({"--autostart", kKitHelperFlag}), std::nullopt);
  archive = StoredZip({{"AvPKISetup(bel)/AvPKISetup2.exe", Fixture("good")}});
  EXPECT_EQ(RunKitHelper("avtoken"), 0);
  ASSERT_EQ(urls, std::vector<std::string>{KitDownloadURL("avtoken")});
  ASSERT_EQ(sys::testing::ShellCalls().size(), 1u);
  EXPECT_TRUE(sys::testing::ShellCalls()[0].file.starts_with(base::PathU8(RunsDir() / "avest-kit-")));

  sys::testing::ClearShellCalls();
  fetchError = "HTTP 404";
  // The exit codes tell the waiting process what went wrong: 4 for a failed download, 2 for an
  // unknown kit and, further down, 1 for a process that is not elevated.
  EXPECT_EQ(RunKitHelper("avtoken"), 4);
  EXPECT_EQ(RunKitHelper("avother"), 2);
  testing::OverrideKitElevated(false);
  fetchError.clear();
  EXPECT_EQ(RunKitHelper("avtoken"), 1);
  // The two entries are the successful run and the one that got the 404. The unknown kit and the
  // unelevated call were refused before any download.
  EXPECT_EQ(urls.size(), 2u);
  EXPECT_TRUE(sys::testing::ShellCalls().empty());
}

TEST_F(Kit, StartRefusesUnknownKitsAndABusyWorkplace) {
  auto unknown = StartCryptoKitInstall("avother", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "неизвестный комплект");
  // An unknown id must not leave the workplace locked, or later installations would be turned away
  // as busy.
  EXPECT_FALSE(WorkplaceLocked());
  // Taking the lock here stands for a running installation. The refusal must leave it with its
  // holder, so the test releases it itself.
  ASSERT_TRUE(TryLockWorkplace());
  auto busy = StartCryptoKitInstall("avtoken", nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "установка уже выполняется");
  UnlockWorkplace();
}

TEST(KitDownload, PercentsAndMessages) {
  constexpr std::uint64_t MiB = 1 << 20;
  EXPECT_EQ(downloadPercent(0, 10 * MiB), std::make_pair(0, std::string("Скачивание 0.0 / 10.0 МБ")));
  // With a known length the download fills 0 to 80 in proportion: 5 of 10 MiB gives 80 * 5 / 10 =
  // 40.
  EXPECT_EQ(downloadPercent(5 * MiB, 10 * MiB).first, 40);
  EXPECT_EQ(downloadPercent(10 * MiB, 10 * MiB), std::make_pair(80, std::string("Скачивание 10.0 / 10.0 МБ")));
  // Unknown length: 5 plus whole MiB, at most 75.
  std::vector<int> seen;
  // Steps of 64 KiB give 48 calls up to 3 MiB. The value stays at 5 below 1 MiB and rises by one
  // at 1, 2 and 3 MiB; recording changes only would also reveal a step backwards.
  for (std::uint64_t got = 64 * 1024; got <= 3 * MiB; got += 64 * 1024) {
    int p = downloadPercent(got, 0).first;
    if (seen.empty() || seen.back() != p) seen.push_back(p);
  }
  EXPECT_EQ(seen, (std::vector<int>{5, 6, 7, 8}));
  // 5 + 100 would be 105, so the cap of 75 applies. The message leaves out the total because it is
  // not known.
  EXPECT_EQ(downloadPercent(100 * MiB, 0), std::make_pair(75, std::string("Скачивание 100.0 МБ")));
}

TEST(KitFolders, WorkFolderAndActions) {
  // The test world points the local application data folder into its own root, so the expected
  // path does not depend on the user's profile.
  testenv::World w;
  EXPECT_EQ(avestWorkDir(), w.root() / "local" / "Orvid" / "avest-kits");
  {
    orvid::testing::ScopedEnv none("LOCALAPPDATA", "");
    EXPECT_EQ(avestWorkDir(), fs::temp_directory_path() / "Orvid" / "avest-kits");
  }
  EXPECT_EQ(actionForKit("avbign"), "crypto-avbign");
  EXPECT_EQ(actionForKit("x"), "x");
}

}  // namespace
}  // namespace orvid::resources
