/*
 * Checks the local verdict on revocation lists by laying out files in a temporary world and
 * comparing the flags and the text shown to the user. A fake clock fixes the present, and each
 * list gets a modification time relative to it, so the age limits can be hit exactly. Detect drops
 * the cached facts before every verdict, which lets one test change the files or the Avest flag
 * step by step.
 */
#include "internal/resources/crl_detect.h"

#include <gtest/gtest.h>

#include "internal/resources/test_env.h"
#include "testing/helpers.h"

namespace orvid::resources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The clock and the Avest detector are process-wide hooks that refer to members of this fixture.
class CRLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetClockForTesting(&clock);
    resources::testing::SetDetectors([this] {
      AvestInfo a;
      a.OK = avest;
      return a;
    }, nullptr);
  }
  // The clock is a member, so it has to be unhooked before the fixture is destroyed.
  void TearDown() override { base::SetClockForTesting(nullptr); }
  // A file whose modification time is `age` before the fake now.
  fs::path At(const fs::path& base, const std::string& rel, base::Duration age, const std::string& data = "crl") {
    fs::path p = world.Put(base, rel, data);
    // The wall time is first cast to the system clock's own precision, then converted to the file
    // clock that last_write_time expects.
    auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.Now() - age);
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
    return p;
  }
  sosDetect Detect() {
    // The Avest detection is read through a cache; without the reset a changed avest flag would go
    // unnoticed.
    resources::testing::ResetFactCaches();
    return DetectSOSUCDetailed();
  }
  testenv::World world;
  base::FakeClock clock{base::WallTime(std::chrono::seconds(1780000000))};
  bool avest = false;
};

TEST_F(CRLTest, FreshStaleAndNone) {
  struct Row {
    bool ok, warn;
    const char* detail;
  };
  auto expect = [&](Row want, const char* name) {
    sosDetect d = Detect();
    EXPECT_EQ(d.OK, want.ok) << name;
    EXPECT_EQ(d.Warn, want.warn) << name;
    EXPECT_EQ(d.Detail, want.detail) << name;
  };
  expect({false, false, "не найдены СОС/корни УЦ"}, "nothing");
  avest = true;
  expect({true, false, "через Авест (при ошибках подписи — «Обновить СОС»)"}, "avest only");
  // The text "crl" does not parse as a list, so the file's time decides, and the comparison with
  // the limit is strict.
  At(world.pd(), "Avest/crl/ruc3.crl", 14 * 24h);  // exactly the limit: stale
  expect({true, true, "СОС устарел (>14 дн.): ruc3.crl — нажмите «Обновить СОС»"}, "stale");
  // The extension is matched in lower case, but the name is shown as it is on disk.
  At(world.pd(), "Avest/crl/RUC2.CRL", 3 * 24h);
  expect({true, false, "СОС свежий (RUC2.CRL)"}, "fresh wins");
  world.Put(world.pd(), "Avest/crl/cert.crt");
  expect({true, false, "СОС свежий (RUC2.CRL)"}, "cert.crt is no root");
  world.Put(world.pd(), "Avest/crl/nces_root.cer");
  expect({true, false, "СОС свежий (RUC2.CRL) · УЦ ok"}, "root");
}

TEST_F(CRLTest, FoldersDepthAndOddFiles) {
  // Folder 5 lies five levels below NCES and is not read; folder 4, used next, is the deepest one
  // that is.
  At(world.pd(), "NCES/1/2/3/4/5/deep.crl", 1h);
  EXPECT_EQ(Detect().Detail, "не найдены СОС/корни УЦ");
  At(world.pd(), "NCES/1/2/3/4/four.crl", 1h);
  // "local" counts as a root certificate's name because it contains "ca".
  world.Put(world.pd(), "NCES/local.cer");
  EXPECT_EQ(Detect().Detail, "СОС свежий (four.crl) · УЦ ok");

  // A list under a search root is found without ProgramData; the last fresh one in walk order is named.
  testenv::World other;
  orvid::testing::ScopedEnv nopd("ProgramData", std::nullopt);
  At(other.pf(), "Avest/a.crl", 1h);
  At(other.pf86(), "NCES/b.crl", 1h);
  EXPECT_EQ(Detect().Detail, "СОС свежий (b.crl)");
}

TEST_F(CRLTest, EmptyOrHugeListsAreJudgedNotTrusted) {
  // An empty file is stale even when an hour old, and since it carries no date of its own the text
  // falls back to the 14 days.
  At(world.pd(), "BelGIEcert/ruc3.crl", 1h, "");
  sosDetect d = Detect();
  EXPECT_TRUE(d.Warn);
  EXPECT_EQ(d.Detail, "СОС устарел (>14 дн.): ruc3.crl — нажмите «Обновить СОС»");
  // Eight mebibytes of the letter c hold no readable list, so the recent file time makes it fresh,
  // and one fresh list outweighs the empty one.
  At(world.pd(), "BelGIEcert/kuc.crl", 1h, std::string(8 << 20, 'c'));
  EXPECT_EQ(Detect().Detail, "СОС свежий (kuc.crl)");
}

// A list is current by its own nextUpdate, else by the time of our last
// check (the file's time): the newest list an authority publishes is fresh
// however long ago it was issued.
TEST_F(CRLTest, ListsAreJudgedByTheirNextUpdateElseByOurLastCheck) {
  auto fixture = [](const char* name) {
    return orvid::testing::ReadAll(base::U8Path(ORVID_CRL_FIXTURES) / name);
  };
  clock.Set(base::WallTime(std::chrono::seconds(1797465600)));  // 2026-12-17, v2.crl runs to 2027-01-05
  struct Case {
    const char* name;
    const char* fixture;
    base::Duration age;
    base::Duration later;  // the clock moved on
    bool fresh;
  } cases[] = {
      {"issued 12 days ago, checked 30 days ago, next due in 19", "v2.crl", 30 * 24h, 0h, true},
      {"next update passed, checked an hour ago", "v1.crl", 1h, 16 * 24h, false},
      {"no next update, checked an hour ago", "no-next.crl", 1h, 0h, true},
      {"no next update, checked 15 days ago", "no-next.crl", 15 * 24h, 0h, false},
      {"dated 2049", "future.crl", 1h, 0h, false},
  };
  for (const auto& c : cases) {
    const auto start = clock.Now();
    const fs::path list = At(world.pd(), "Avest/crl/ruc3.crl", c.age, fixture(c.fixture));
    // The clock moves only after the file was stamped, so the list ages by this amount as well.
    clock.Set(start + c.later);
    const sosDetect d = Detect();
    // The next case stamps its file relative to the clock, so the start time must be restored, and
    // the old list removed.
    clock.Set(start);
    fs::remove(list);
    EXPECT_EQ(d.OK, true) << c.name;
    EXPECT_EQ(d.Warn, !c.fresh) << c.name << ": " << d.Detail;
  }
}

}  // namespace
}  // namespace orvid::resources
