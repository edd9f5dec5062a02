/*
 * Checks the update decisions on made-up paths, versions and times, and the staging of the sync
 * copy on real files in a temporary folder. PFTest builds a Layout by hand with a stable and a
 * Program Files copy, so the rules run without regard to what is installed on the machine. The
 * staging test replaces the signature check, the version reader and the administrators' folder
 * through install seams and overrides the process token. Both sets of tests change shared
 * variables between calls, which the installed functions read anew each time.
 */
#include "internal/selfupdate/plan.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/rfc3339.h"
#include "internal/base/utf.h"
#include "internal/install/seams.h"
#include "internal/protocol/flags.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "internal/sys/token.h"
#include "testing/log_capture.h"

namespace orvid::selfupdate {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;

// These three paths are compared as text and need not exist.
const fs::path kStable = "C:/Users/u/AppData/Local/Orvid/orvid-agent.exe";
const fs::path kPF = "C:/Program Files/Orvid/orvid-agent.exe";
const fs::path kPortable = "C:/Users/u/Downloads/orvid-agent (1).exe";

// The first row runs from the Program Files path while nothing counts as installed there, so the
// copy is treated like any stray one: the stable copy is the target and the running one goes to
// AlsoPath. The fourth row has other letter case than kPF and must still be recognised, and
// without elevation.
TEST(Plan, Targets) {
  struct Case {
    const char* name;
    fs::path running;
    bool installed, elevated;
    fs::path target, also;
  } cases[] = {
      {"not installed, from pf path", kPF, false, true, kStable, kPF},
      {"installed, elevated, from stable", kStable, true, true, kPF, {}},
      {"installed, unelevated, from stable", kStable, true, false, kStable, {}},
      {"installed, from pf (any case)", "c:/program files/ORVID/orvid-agent.exe", true, false, kPF, {}},
      {"portable, not installed", kPortable, false, false, kStable, kPortable},
      {"own path unknown", {}, false, false, kStable, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyPlan p = PlanApply(c.running, kStable, kPF, c.installed, c.elevated);
    EXPECT_EQ(p.TargetPath, c.target);
    EXPECT_EQ(p.LaunchPath, c.target);
    EXPECT_EQ(p.AlsoPath, c.also);
  }
}

class PFTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("orvid-plan-" + std::string(::testing::UnitTest::GetInstance()
                                                                          ->current_test_info()
                                                                          ->name()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "local" / "Orvid");
    fs::create_directories(root_ / "pf" / "Orvid");
    l_.stable = root_ / "local" / "Orvid" / "orvid-agent.exe";
    l_.program_files = root_ / "pf" / "Orvid" / "orvid-agent.exe";
    // By default the agent runs from the stable copy while the installed one is at 0.8.86; tests
    // change what they need.
    l_.running = l_.stable;
    // Reads pf_version_ when called, so a test can change the installed version after SetUp.
    l_.installed_version = [this](const fs::path&) { return pf_version_; };
    // The file only has to exist; its version comes from the function above.
    ASSERT_TRUE(sys::WriteFileAtomic(l_.program_files, "exe"));
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path Cooldown() const { return l_.stable.parent_path() / "pf_sync_cooldown.txt"; }
  fs::path root_;
  Layout l_;
  std::string pf_version_ = "0.8.86";
  // A fixed time makes the cooldown tests independent of the clock.
  base::WallTime now_ = base::WallTime(std::chrono::seconds(1'800'000'000));
};

TEST_F(PFTest, BehindHonoursCooldownOfTheSameVersion) {
  // The manifest offers no more than is installed, yet the running 0.8.87 is newer than 0.8.86 and
  // that alone makes the copy behind.
  EXPECT_TRUE(programFilesBehind(l_, "0.8.87", "0.8.86", now_));
  EXPECT_TRUE(programFilesBehind(l_, "0.8.87", "0.8.90", now_));
  // One minute inside the 20 minute cooldown, then one minute past it.
  markPFSyncAttempt(Cooldown(), "0.8.87", now_ - minutes(19));
  EXPECT_FALSE(programFilesBehind(l_, "0.8.87", "0.8.86", now_));
  markPFSyncAttempt(Cooldown(), "0.8.87", now_ - minutes(21));
  EXPECT_TRUE(programFilesBehind(l_, "0.8.87", "0.8.86", now_));
  // The recent attempt belongs to 0.8.80, so 0.8.87 is not held back.
  markPFSyncAttempt(Cooldown(), "0.8.80", now_ - minutes(1));
  EXPECT_TRUE(programFilesBehind(l_, "0.8.87", "0.8.86", now_));
  // The whole content is compared, which shows that each attempt replaces the line before it.
  EXPECT_EQ(*sys::ReadFile(Cooldown()), "0.8.80|" + base::FormatRFC3339UTC(now_ - minutes(1)) + "\n");

  // In turn: an empty file, no time, a time that does not parse, and a separator too many. None of
  // them may block a sync.
  for (const char* junk : {"", "0.8.87", "0.8.87|yesterday", "0.8.87|a|b"}) {
    ASSERT_TRUE(sys::WriteFileAtomic(Cooldown(), junk));
    EXPECT_FALSE(pfSyncCooldownActive(Cooldown(), "0.8.87", now_)) << junk;
  }
}

// The small files beside a copy are not read whole when they are huge: an
// oversized one counts as absent (until its writer replaces it) and is logged.
TEST_F(PFTest, OversizedSmallFilesCountAsAbsent) {
  orvid::testing::LogCapture log;
  // As long as the cap, so any text added to it is over the limit. Being blanks it would be
  // trimmed away, so size is the only thing that can make the files below unusable.
  const std::string pad(sys::kSmallFileCap, ' ');
  markPFSyncAttempt(Cooldown(), "0.8.87", now_ - minutes(1));
  ASSERT_TRUE(pfSyncCooldownActive(Cooldown(), "0.8.87", now_));
  ASSERT_TRUE(sys::WriteFileAtomic(Cooldown(), *sys::ReadFile(Cooldown()) + pad));
  EXPECT_FALSE(pfSyncCooldownActive(Cooldown(), "0.8.87", now_));
  EXPECT_EQ(log.Count("damaged file " + base::PathU8(Cooldown()) + ": larger than"), 1) << log.Text();
  // A new attempt replaces the oversized file, and the cooldown works again.
  markPFSyncAttempt(Cooldown(), "0.8.87", now_ - minutes(1));
  EXPECT_TRUE(pfSyncCooldownActive(Cooldown(), "0.8.87", now_));

  const fs::path marker = l_.program_files.parent_path() / "agent.version";
  // Only the real marker reader is taken from Current(); the paths are still those of the test.
  const auto version_of = Layout::Current().installed_version;
  ASSERT_TRUE(sys::WriteFileAtomic(marker, "0.8.90\n"));
  EXPECT_EQ(version_of(l_.program_files), "0.8.90");
  ASSERT_TRUE(sys::WriteFileAtomic(marker, "0.8.90" + pad));
  EXPECT_EQ(version_of(l_.program_files), "");
  EXPECT_EQ(log.Count("damaged file " + base::PathU8(marker) + ": larger than"), 1) << log.Text();
}

TEST_F(PFTest, BehindNeedsAnOlderReadableCopyElsewhere) {
  // Installed and running version are equal, so the result turns on the manifest: 0.8.86 asks for
  // nothing more, 0.8.88 does.
  pf_version_ = "0.8.87";
  EXPECT_FALSE(programFilesBehind(l_, "0.8.87", "0.8.86", now_));
  EXPECT_TRUE(programFilesBehind(l_, "0.8.87", "0.8.88", now_));
  // An unreadable version does not count as old.
  pf_version_ = "";
  EXPECT_FALSE(programFilesBehind(l_, "0.8.87", "0.8.88", now_));
  pf_version_ = "0.8.80";
  // 0.8.80 is old enough, but the running copy is no target of its own sync.
  l_.running = l_.program_files;
  EXPECT_FALSE(programFilesBehind(l_, "0.8.87", "0.8.88", now_));
  l_.running = l_.stable;
  // The version function would still answer 0.8.80, so the empty result below shows that the
  // file's existence is tested first.
  fs::remove(l_.program_files);
  EXPECT_FALSE(programFilesBehind(l_, "0.8.87", "0.8.88", now_));
  EXPECT_EQ(ProgramFilesInstallVersion(l_), "");
}

TEST_F(PFTest, HandoffAndElevation) {
  pf_version_ = "0.8.87";
  // Equal versions hand over to the installed copy; the next line, with a newer running version,
  // does not.
  EXPECT_TRUE(programFilesHandoffNeeded(l_, l_.stable, l_.program_files, true, "0.8.87"));
  EXPECT_FALSE(programFilesHandoffNeeded(l_, l_.stable, l_.program_files, true, "0.8.88"));
  // The older version would call for a handoff, but a copy cannot hand over to itself.
  EXPECT_FALSE(programFilesHandoffNeeded(l_, l_.program_files, l_.program_files, true, "0.8.80"));
  EXPECT_FALSE(programFilesHandoffNeeded(l_, l_.stable, l_.program_files, false, "0.8.80"));
  // With the installed version unknown even a newer running copy hands over.
  pf_version_ = "";
  EXPECT_TRUE(programFilesHandoffNeeded(l_, l_.stable, l_.program_files, true, "0.8.88"));

  EXPECT_FALSE(NeedsElevationForUpdate(l_, false));
  // An installed copy alone does not call for elevation; the running one is the stable copy, which
  // the plan can update without it.
  EXPECT_FALSE(NeedsElevationForUpdate(l_, true));
  l_.running = l_.program_files;
  EXPECT_TRUE(NeedsElevationForUpdate(l_, true));
  l_.running.reset();
  EXPECT_TRUE(NeedsElevationForUpdate(l_, true));
}

// The sync copy goes to the Program Files copy that the service runs as
// LocalSystem: a source that is not the pinned publisher's, or not exactly
// the running version, is never staged, and the staged file is checked the
// same way where it will run. Elevated, it waits in the administrators' folder.
TEST(StageExeCopy, OnlyAVerifiedSourceOfTheRunningVersionIsStaged) {
  const fs::path root = fs::temp_directory_path() / "orvid-stage-copy";
  fs::remove_all(root);
  const fs::path src = root / "Downloads" / "orvid-agent.exe", admin = root / "admin";
  fs::create_directories(src.parent_path());
  fs::create_directories(admin);
  ASSERT_TRUE(sys::WriteFileAtomic(src, "MZ agent 0.8.87"));
  // The seams below capture these two by reference, so each case sets the outcome of the next
  // check by assigning them.
  std::optional<base::Error> signatureError;
  std::string fileVersion;
  install::Seams s;
  // The check holds the file it read; the user then renames their own file
  // over the name (the name now leads elsewhere, the held file stays).
  bool swapAfterCheck = false;
  std::error_code swapError;
  s.verifySignature = [&](const fs::path& p) -> base::Result<sys::VerifiedFile> {
    if (signatureError) return std::unexpected(*signatureError);
    // The real file is opened and held, and the digest is taken from the bytes read at that
    // moment, so the swap below meets a genuine hold.
    auto held = sys::detail::OpenHeld(p);
    if (!held) return std::unexpected(held.error());
    sys::VerifiedFile v{.path = p, .sha256 = sys::Sha256Hex(held->bytes), .hold = held->hold};
    // Limited to src, so that checking a staged file does not trigger another swap.
    if (swapAfterCheck && p == src) {
      EXPECT_TRUE(sys::WriteFileAtomic(root / "own.exe", "MZ the user's own"));
      // Windows refuses the rename while the file is held; a junction
      // re-pointed above it is what the name then leads through.
      fs::rename(root / "own.exe", src, swapError);
    }
    return v;
  };
  s.fileVersion = [&](const fs::path&) { return fileVersion; };
  s.adminDir = [&]() -> base::Result<fs::path> { return admin; };
  install::testing::ScopedSeams scoped(std::move(s));
  // Makes the process count as elevated; otherwise StageExeCopy would write to the user's temp and
  // the admin folder would stay empty.
  sys::testing::OverrideToken(true, false);
  struct Case {
    const char* name;
    std::optional<base::Error> signature;
    std::string version;
    bool staged;
  } cases[] = {
      {"unsigned", base::Error("not signed"), "0.8.87", false},
      {"foreign signer", base::Error("no pin matches"), "0.8.87", false},
      {"an older build", std::nullopt, "0.8.80", false},
      {"no version resource", std::nullopt, "", false},
      {"the running agent", std::nullopt, "0.8.87", true},
  };
  for (const auto& c : cases) {
    signatureError = c.signature;
    fileVersion = c.version;
    auto r = StageExeCopy(base::PathU8(src), "0.8.87");
    ASSERT_EQ(r.has_value(), c.staged) << c.name << ": " << (r ? base::PathU8(*r) : r.error().text());
    // The folder is listed, not just the result looked at, so a file written before a refusal
    // would be noticed.
    std::vector<fs::path> in_admin;
    for (const auto& e : fs::directory_iterator(admin)) in_admin.push_back(e.path());
    if (!c.staged) {
      EXPECT_TRUE(in_admin.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(in_admin.size(), 1u) << c.name;
    EXPECT_EQ(in_admin[0], *r) << c.name;
    EXPECT_EQ(*sys::ReadFile(*r), "MZ agent 0.8.87");
    // Where it will run: the same check, refusing what changed meanwhile.
    const auto check = StagedFileCheck(false, "", "0.8.87", "0.8.87");
    // The digest is empty, so signer and version decide. The same function object is called again
    // after each change and must judge the file afresh.
    EXPECT_TRUE(check(*r));
    fileVersion = "0.8.80";
    EXPECT_FALSE(check(*r));
    fileVersion = "0.8.87";
    signatureError = base::Error("signature does not match the file");
    EXPECT_FALSE(check(*r));
    signatureError.reset();
    // Leaves the folder empty for the next staging.
    fs::remove(*r);
  }
  // The name re-pointed after the check: what is staged is what was checked.
  swapAfterCheck = true;
  auto r = StageExeCopy(base::PathU8(src), "0.8.87");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*sys::ReadFile(*r), "MZ agent 0.8.87");
  // Where the system refused the rename, src still holds the agent and there is nothing to
  // compare. Where it succeeded, the name leads to the user's file while the staged copy has the
  // checked bytes.
  if (!swapError) {
    EXPECT_EQ(*sys::ReadFile(src), "MZ the user's own");
  }
  // Ends the token override, which would otherwise reach the tests that run after this one.
  sys::testing::OverrideToken(std::nullopt, std::nullopt);
  fs::remove_all(root);
}

// --silent gives way to --autostart, and the apply flag already present is moved behind the other
// arguments and not doubled. With no arguments at all both flags are still added.
TEST(Plan, ElevatedRelaunchArgs) {
  EXPECT_EQ(ApplyUpdateRelaunchArgs({"--silent", "--orvid-apply-update", "orvid://show"}),
            (std::vector<std::string>{"--autostart", "orvid://show", "--orvid-apply-update"}));
  EXPECT_EQ(ApplyUpdateRelaunchArgs({}), (std::vector<std::string>{"--autostart", "--orvid-apply-update"}));
}

}  // namespace
}  // namespace orvid::selfupdate
