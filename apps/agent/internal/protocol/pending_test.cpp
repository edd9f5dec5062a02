/*
 * Drives the hand-over file through real files in a temporary folder: links go in through
 * WritePending, the raw text on disk is checked, and the peeking and clearing readers bring it
 * back. The fixture redirects the roaming folder for the whole process, so its tests depend on
 * SetUp and TearDown running around each of them. Damage cases write bytes straight to the path,
 * past the writer, and then count lines in the captured log, which is stepped to the next minute
 * by hand to test the rate limit without waiting. The user-quit marker is tested here too, as it
 * lives in the same folder.
 */
#include "internal/protocol/pending.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/base/base64.h"
#include "internal/protocol/connect.h"
#include "internal/protocol/roaming.h"
#include "internal/protocol/user_quit.h"
#include "internal/sys/dpapi.h"
#include "internal/sys/files.h"
#include "testing/helpers.h"
#include "testing/log_capture.h"

namespace orvid::protocol {
namespace {

namespace fs = std::filesystem;
using orvid::testing::ReadAll;
using orvid::testing::WriteAll;

std::string B64Url(std::string_view s) { return base::EncodeBase64(s, base::Base64URLRaw); }

// Each test starts with an empty temporary folder. The "Orvid" folder below it does not exist yet,
// so a test that writes the file directly has to create it first.
class PendingTest : public ::testing::Test {
 protected:
  void SetUp() override { protocol::testing::SetRoamingDirForTesting(dir_.path() / "Orvid"); }
  // An empty path switches the override off. Both settings outlive the fixture object, so a fault
  // armed but not used up would otherwise hit a later test.
  void TearDown() override {
    protocol::testing::SetRoamingDirForTesting({});
    sys::testing::ClearFileFaults();
  }
  fs::path File() const { return dir_.path() / "Orvid" / "connect.pending"; }
  // Backdates the file instead of sleeping. The file must exist, since this overload of
  // last_write_time throws on failure.
  void Age(std::chrono::seconds by) {
    fs::last_write_time(File(), fs::file_time_type::clock::now() - by);
  }

  orvid::testing::TempDir dir_;
  orvid::testing::LogCapture log_;  // damaged files are logged
};

TEST_F(PendingTest, PasswordIsProtectedOnDisk) {
  const std::string pw = "Секрет-pass";
  // The flag in front must be skipped, and the query must not survive: the link rebuilt further
  // down has neither host nor key.
  std::string written = WritePending({"--autostart", "orvid://connect/ov1234/" + B64Url(pw) + "?host=h&key=k"});
  ASSERT_FALSE(written.empty());
  std::string disk = ReadAll(File());
  EXPECT_EQ(disk, written);
  EXPECT_TRUE(disk.starts_with("orvid://connect/ov1234/~dpapi.")) << disk;
  EXPECT_EQ(disk.find(pw), std::string::npos);
  EXPECT_EQ(disk.find('\n'), std::string::npos);
  // Asked only with real protection, because the base64url form of unencrypted bytes could contain
  // the very text looked for.
  if (sys::ProtectionIsReal()) {
    EXPECT_EQ(disk.find(B64Url(pw)), std::string::npos);
  }
  // An older reader sees a link without a password, never a wrong one.
  auto seen_by_old_reader = ParseArg(disk);
  // The mark holds '~' and '.', which the base64url alphabet lacks, so the segment cannot decode
  // to a password.
  ASSERT_TRUE(seen_by_old_reader);
  EXPECT_EQ(seen_by_old_reader->Password, "");

  // The order matters: the peek leaves the file for the clearing read, and a second clearing read
  // must find nothing.
  EXPECT_EQ(readPendingPeek(), BuildURI("ov1234", pw, "", "", "", ""));
  EXPECT_TRUE(sys::Exists(File()));
  std::string got = ReadAndClearPending();
  EXPECT_FALSE(sys::Exists(File()));
  auto req = ParseArg(got);
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (ConnectRequest{"ov1234", pw, "", "", "", ""}));
  EXPECT_EQ(ReadAndClearPending(), "");
}

TEST_F(PendingTest, LinksWithoutPasswordStayPlain) {
  // "pw" decodes to the single byte 0xA7, which is not UTF-8 text. The link is written with "_" in
  // the password's place, so device and session keep their positions; the blank becomes %20 and
  // the query is dropped.
  EXPECT_EQ(WritePending({"orvid://connect/ov1/pw/dev 1/s?session=x"}), "orvid://connect/ov1/_/dev%201/s");
  EXPECT_EQ(ReadAll(File()), "orvid://connect/ov1/_/dev%201/s");
  // Nothing follows the id here, so no "_" is needed. This write also replaces the link left by
  // the one above.
  EXPECT_EQ(WritePending({"orvid://connect/ov2"}), "orvid://connect/ov2");
  EXPECT_EQ(ReadAndClearPending(), "orvid://connect/ov2");
}

TEST_F(PendingTest, ReaderTakesOldAndDamagedForms) {
  ASSERT_TRUE(sys::CreateDirs(File().parent_path()));
  // clear text from an earlier version, with blanks and a line break
  WriteAll(File(), "  orvid://connect/ov9/" + B64Url("old-pw") + "\r\n");
  auto req = ParseArg(ReadAndClearPending());
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Password, "old-pw");

  // a blob that does not unprotect: the link still counts, without a password
  for (const std::string& blob : {std::string("!!!"), B64Url("not a blob")}) {
    // "!!!" already fails as base64url, while the other value decodes but is no protected blob.
    // Both must end in the same bare link.
    WriteAll(File(), "orvid://connect/ov9/~dpapi." + blob);
    EXPECT_EQ(ReadAndClearPending(), "orvid://connect/ov9") << blob;
  }

  WriteAll(File(), "");
  EXPECT_EQ(ReadAndClearPending(), "");
  EXPECT_TRUE(sys::Exists(File())) << "an empty file is left in place";

  // 200 KiB is over the 65536-byte limit: the content is refused, yet the file goes, unlike the
  // empty one above.
  WriteAll(File(), std::string(200 * 1024, 'x'));
  EXPECT_EQ(ReadAndClearPending(), "");
  EXPECT_FALSE(sys::Exists(File()));
}

// A file no writer of ours leaves is removed, so it is not read again at
// every poll, with one line a minute however many such files arrive.
TEST_F(PendingTest, DamagedFileIsRemovedWithOneLineAMinute) {
  auto& log = log_;
  ASSERT_TRUE(sys::CreateDirs(File().parent_path()));
  const std::string line = "damaged file " + base::PathU8(File()) + ": ";
  // The first content is 20 + 65536 bytes, just 20 over the limit. The third needs its explicit
  // length of 21 (19 characters, the NUL and the x), since a string built from a plain literal
  // would end at the NUL.
  struct Case {
    std::string content, why;
  } cases[] = {
      {"orvid://connect/ov1/" + std::string(64 * 1024, 'x'), "larger than 65536 bytes"},
      {"orvid://connect/ov1\norvid://connect/ov2", "not one line of text"},
      {std::string("orvid://connect/ov1\0x", 21), "not one line of text"},
      {"orvid://connect/ov1/\xff\xfe", "not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WriteAll(File(), c.content);
    EXPECT_EQ(readPendingPeek(), "");
    EXPECT_TRUE(sys::Exists(File())) << "a look leaves the file";
    EXPECT_EQ(log.Count(line), 0) << "a look logs nothing";
  }
  // The clearing reader gets the same contents again. Stepping the minute after each case lets the
  // next one log its own line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    WriteAll(File(), c.content);
    // Counted as differences, because two cases share the reason "not one line of text". The
    // second count shows that no further line with another reason was added.
    const int before = log.Count(line), before_why = log.Count(line + c.why);
    EXPECT_EQ(ReadAndClearPending(), "");
    EXPECT_FALSE(sys::Exists(File()));
    EXPECT_EQ(log.Count(line + c.why), before_why + 1) << log.Text();
    EXPECT_EQ(log.Count(line), before + 1);
    log.NextMinute();
  }
  // Many within one minute: one line, the next one counts the rest.
  for (int i = 0; i < 5; ++i) {
    WriteAll(File(), "a\tb");
    EXPECT_EQ(ReadAndClearPending(), "");
  }
  // Four lines come from the cases above and one from this burst of five. The other four are held
  // back and show up as "4 more" in the line of the next minute.
  EXPECT_EQ(log.Count(line), 5);
  log.NextMinute();
  WriteAll(File(), "a\tb");
  EXPECT_EQ(ReadAndClearPending(), "");
  EXPECT_EQ(log.Count("not one line of text (4 more dropped since the last such line)"), 1) << log.Text();
  // A good link after them is taken as ever.
  EXPECT_EQ(WritePending({"orvid://connect/ov3"}), "orvid://connect/ov3");
  EXPECT_EQ(ReadAndClearPending(), "orvid://connect/ov3");
}

// What blocks the next hand-over is cleared with a line, so a second start's
// link is not lost without a trace; the watcher's poll makes no folders.
TEST_F(PendingTest, WhatBlocksTheNextHandOverIsClearedWithALine) {
  auto& log = log_;
  const std::string line = "damaged file " + base::PathU8(File()) + ": ";
  // No folder: nothing is made by a poll at the file's path.
  EXPECT_EQ(ReadAndClearPendingAt(File()), "");
  EXPECT_FALSE(sys::Exists(File().parent_path()));

  ASSERT_TRUE(sys::CreateDirs(File().parent_path()));
  WriteAll(File(), "");
  EXPECT_EQ(ReadAndClearPendingAt(File()), "");
  EXPECT_TRUE(sys::Exists(File())) << "a file just emptied by a writer is left";
  // Three seconds without a write is long enough to count as left empty; the fresh file above was
  // not.
  Age(std::chrono::seconds(3));
  EXPECT_EQ(ReadAndClearPendingAt(File()), "");
  EXPECT_FALSE(sys::Exists(File())) << "a file left empty is removed";
  EXPECT_EQ(log.Count(line + "empty (removed)"), 1) << log.Text();
  log.NextMinute();

  // Makes a folder at the path of the file itself, so a write there cannot succeed until a poll
  // has removed it.
  ASSERT_TRUE(sys::CreateDirs(File()));
  EXPECT_EQ(WritePending({"orvid://connect/ov4"}), "") << "a folder in the way takes no link";
  EXPECT_EQ(ReadAndClearPendingAt(File()), "");
  EXPECT_FALSE(sys::Exists(File()));
  EXPECT_EQ(log.Count(line + "a folder, not a file (removed)"), 1) << log.Text();
  EXPECT_EQ(WritePending({"orvid://connect/ov4"}), "orvid://connect/ov4");
  EXPECT_EQ(ReadAndClearPendingAt(File()), "orvid://connect/ov4");
  log.NextMinute();

  // A folder with something inside stays; it is said once, not every poll.
  ASSERT_TRUE(sys::CreateDirs(File() / "inside"));
  // The minute is stepped in each round, so the single line expected below cannot be owed to the
  // once-a-minute limit: the reader has to remember that it reported this folder.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ReadAndClearPendingAt(File()), "");
    log.NextMinute();
  }
  EXPECT_TRUE(sys::Exists(File() / "inside"));
  EXPECT_EQ(log.Count(line + "a folder, not a file, and it cannot be removed"), 1) << log.Text();
}

TEST_F(PendingTest, ShowDoesNotReplaceYoungConnect) {
  ASSERT_FALSE(WritePending({"orvid://connect/ov5/" + B64Url("pw")}).empty());
  const std::string connect = ReadAll(File());
  // Around the 8 seconds of kShowKeepsConnectFor: at 3 seconds the show request is refused and the
  // connect link stays, at 9 seconds it is replaced.
  Age(std::chrono::seconds(3));
  EXPECT_EQ(WritePending({"orvid://show"}), "");
  EXPECT_EQ(ReadAll(File()), connect);
  Age(std::chrono::seconds(9));
  // The scheme and host match in any case, and the text written is the lower-case form.
  EXPECT_EQ(WritePending({"ORVID://SHOW"}), "orvid://show");
  EXPECT_EQ(ReadAll(File()), "orvid://show");
  // a young show request is replaced by the next one
  EXPECT_EQ(WritePending({"orvid://show"}), "orvid://show");
}

TEST_F(PendingTest, OtherArguments) {
  EXPECT_EQ(WritePending({"--autostart", "x"}), "");
  EXPECT_FALSE(sys::Exists(File()));
  EXPECT_EQ(WritePending({"--silent", "orvid://claim/ABC"}), "orvid://claim/ABC");
  EXPECT_EQ(ReadAll(File()), "orvid://claim/ABC");
  // The exact text for an unknown link is left open. What counts is that the password does not
  // reach the disk and that the return value equals the file.
  std::string odd = WritePending({"orvid://other?password=hunter2"});
  EXPECT_EQ(odd.find("hunter2"), std::string::npos) << odd;
  EXPECT_EQ(ReadAll(File()), odd);
}

TEST_F(PendingTest, FailedWriteIsTriedAgain) {
  // The armed fault uses up the first attempt, so the link can arrive only through a second one
  // inside WritePending.
  sys::testing::FailNextWrite();
  EXPECT_EQ(WritePending({"orvid://connect/ov1"}), "orvid://connect/ov1");
  EXPECT_EQ(ReadAll(File()), "orvid://connect/ov1");
}

TEST_F(PendingTest, StartsWritingAtOnceAllHandOverAndTheLastWins) {
  constexpr int kWriters = 6, kEach = 15;
  std::atomic<int> lost{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value, because the loop goes on changing w while the
    // threads run.
    ts.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string link = "orvid://connect/w" + std::to_string(w) + "x" + std::to_string(i);
        // Each of the 90 hand-overs must report its own link as written, even when another thread
        // replaces it a moment later.
        if (WritePending({link}) != link) ++lost;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(lost.load(), 0);
  // Which thread writes last is up to the scheduler, so only the part common to all links is
  // compared.
  EXPECT_TRUE(readPendingPeek().starts_with("orvid://connect/w")) << readPendingPeek();
}

TEST_F(PendingTest, HandedOverTextIsOneLine) {
  // A line break, quote or tab inside the link becomes a percent escape, while the blank at the
  // end is trimmed and not turned into %20.
  const std::string written = WritePending({"orvid://claim/a\r\nb\"c\td "});
  EXPECT_EQ(written, "orvid://claim/a%0D%0Ab%22c%09d");
  EXPECT_EQ(ReadAll(File()), written);
}

TEST_F(PendingTest, TakeBackOnlyOwnWrite) {
  EXPECT_FALSE(TakeBackPending(""));
  std::string mine = WritePending({"orvid://connect/ov1/" + B64Url("pw")});
  ASSERT_FALSE(mine.empty());
  EXPECT_TRUE(TakeBackPending(mine));
  EXPECT_FALSE(sys::Exists(File()));
  EXPECT_FALSE(TakeBackPending(mine));

  mine = WritePending({"orvid://connect/ov1/" + B64Url("pw")});
  // Protecting the same password twice gives different blobs, so comparing the exact text also
  // tells apart two hand-overs of one link.
  std::string theirs = WritePending({"orvid://connect/ov1/" + B64Url("pw")});
  // same link, a fresh protected blob
  if (sys::ProtectionIsReal()) {
    EXPECT_NE(mine, theirs);
  }
  // Another process has replaced the link in the meantime; taking back must then fail and leave
  // that link alone.
  WriteAll(File(), "orvid://connect/ov2");
  EXPECT_FALSE(TakeBackPending(mine));
  EXPECT_EQ(ReadAll(File()), "orvid://connect/ov2");
}

TEST_F(PendingTest, Age) {
  EXPECT_EQ(PendingAge(), base::Duration::zero());
  ASSERT_FALSE(WritePending({"orvid://show"}).empty());
  Age(std::chrono::seconds(30));
  // The range leaves a second for clock rounding and half a minute for a slow run.
  EXPECT_GE(PendingAge(), std::chrono::seconds(29));
  EXPECT_LT(PendingAge(), std::chrono::seconds(60));
}

TEST_F(PendingTest, UserQuitMarker) {
  EXPECT_FALSE(UserQuitActive());
  MarkUserQuit();
  EXPECT_TRUE(UserQuitActive());
  EXPECT_EQ(ReadAll(dir_.path() / "Orvid" / "agent.user-quit"), "1\n");
  // Marking twice and clearing twice must both be harmless, as callers need not know the current
  // state.
  MarkUserQuit();
  EXPECT_TRUE(UserQuitActive());
  ClearUserQuit();
  EXPECT_FALSE(UserQuitActive());
  ClearUserQuit();
  EXPECT_FALSE(UserQuitActive());
}

#ifndef _WIN32
TEST_F(PendingTest, FilesArePrivate) {
  fs::create_directories(File().parent_path());
  WriteAll(File(), "orvid://show");
  // A mode given at creation does not change a file that already exists, so the writer has to
  // narrow these permissions itself.
  fs::permissions(File(), fs::perms::all);
  ASSERT_FALSE(WritePending({"orvid://connect/1"}).empty());
  MarkUserQuit();
  for (const fs::path& p : {File(), dir_.path() / "Orvid" / "agent.user-quit"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write)
        << p;
  }
}

// Runs without the fixture, so no override is set and the path comes from the roaming folder
// lookup, which follows APPDATA here.
TEST(PendingPathTest, UnderRoamingFolder) {
  orvid::testing::TempDir tmp;
  orvid::testing::ScopedEnv appdata("APPDATA", tmp.path().string());
  auto p = pendingPath();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, tmp.path() / "Orvid" / "connect.pending");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "Orvid"));
}
#endif

}  // namespace
}  // namespace orvid::protocol
