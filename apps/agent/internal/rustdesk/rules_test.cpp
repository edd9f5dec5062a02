// ID rules, the accepted host set, addresses, key trust, derivation and the
// caches' lifetimes on a fake clock.
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/process.h"
#include "testing/helpers.h"

namespace orvid::rustdesk {
namespace {

// Checks the package's text rules, status derivation and time-limited caches through direct calls.
// The fixture puts a fake clock under the package and resets its package-wide state before and
// after each test, so a cache entry, an accepted host or a trusted key set by one case cannot
// decide another. Cache lifetimes are tested by advancing clock_ instead of waiting. LOCALAPPDATA
// is unset for the whole test; the cases that need a copy folder set it again to a temporary
// directory of their own.
class Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetClockForTesting(&clock_);
    testing::ResetPackageState();
  }
  void TearDown() override {
    // A test's resolver may capture that test's locals by reference, as AddressWritten does with
    // its counter. They are gone by now, so the resolver is dropped before anything else runs.
    testing::SetResolver(nullptr);
    testing::ResetPackageState();
    // The package holds a pointer to clock_, so it must let go before the fixture and its member
    // are destroyed.
    base::SetClockForTesting(nullptr);
  }
  base::FakeClock clock_;
  // No copy folder: no hosts remembered from elsewhere.
  orvid::testing::ScopedEnv localEnv_{"LOCALAPPDATA", std::nullopt};
};

TEST_F(Rules, CopyProcessesAreThisRootsInThisSession) {
  orvid::testing::TempDir dir;
  // Overrides the fixture's unset variable; without it the root would be empty and the copy would
  // count as absent. Both paths below are derived from it, so it has to come first.
  orvid::testing::ScopedEnv local("LOCALAPPDATA", base::PathU8(dir.path() / "local"));
  const std::string exe = base::PathU8(bundleExtractedExe());
  const std::string setup = base::PathU8(bundleSetupPath());
  const auto own = sys::CurrentSessionID();
  // The table dereferences own, so the test stops here when the session cannot be read.
  ASSERT_TRUE(own);
  auto proc = [](int pid, std::string name, std::string path, std::optional<std::uint32_t> session) {
    sys::ProcessInfo p;
    p.pid = pid;
    p.name = std::move(name);
    p.image_path = std::move(path);
    p.session_id = session;
    return p;
  };
  // Same file name and the same kind of folder, but under local2 instead of local: only comparing
  // the path with the root can tell it from the copy.
  const std::string other_root = base::PathU8(dir.path() / "local2" / "Orvid" / "rustdesk" / "rustdesk.exe");
  std::vector<sys::ProcessInfo> all = {
      proc(1, "rustdesk.exe", exe, own),             // ours
      proc(2, "rustdesk.exe", exe, *own + 1),        // the same copy in another session
      proc(3, "RustDesk.exe", exe, std::nullopt),    // session unreadable: the path decides
      proc(4, "rustdesk.exe", other_root, own),      // another root
      proc(5, "rustdesk-setup.exe", setup, own),     // a setup, only with_setup
      proc(6, "rustdesk-setup.exe", setup, *own + 1),
  };
  std::vector<int> pids;
  for (const auto& p : bundleProcesses(all, false)) pids.push_back(p.pid);
  // The vectors are compared in order, so this also expects the input order to be kept. Process 3
  // passes although its name is written RustDesk.exe.
  EXPECT_EQ(pids, (std::vector<int>{1, 3}));
  pids.clear();
  for (const auto& p : bundleProcesses(all, true)) pids.push_back(p.pid);
  EXPECT_EQ(pids, (std::vector<int>{1, 3, 5}));
}

TEST_F(Rules, PlatformAndPlausibleIDs) {
  struct Case {
    const char* id;
    bool platform, plausible;
  };
  // Surrounding blanks and upper case are accepted, and leading zeros count towards the length but
  // not the value: ov0001000 is 1000 in 9 characters. The upper edge is 16 characters, reached by
  // ov and fourteen nines. Plain digits are plausible without being a platform ID, from 4 to 16 of
  // them, so 123 fails both tests.
  const Case cases[] = {
      {"ov1000", true, true},    {" OV1000 ", true, true},   {"ov0001000", true, true},
      {"ov999", false, false},   {"ov_1000", false, false},  {"ov1000x", false, false},
      {"ov000000000001000", false, false},  // 17 characters
      {"ov99999999999999", true, true},     {"12345678", false, true},
      {"123", false, false},     {"", false, false},         {"1234567890123456", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPlatformSeqID(c.id), c.platform) << c.id;
    EXPECT_EQ(IsPlausibleID(c.id), c.plausible) << c.id;
  }
}

TEST_F(Rules, IDFromProgramOutput) {
  struct Case {
    const char* out;
    const char* want;
  };
  // A line starting with "skip" in either case is passed over even when it holds a number, so the
  // first row yields the ID of its second line. Digits glued to a letter, as in x123456, are no
  // ID. A platform ID comes back in lower case, and output without an ID gives empty text.
  const Case cases[] = {
      {"Skip this 123456\nID: 123456789\n", "123456789"},
      {"your id is OV12345\r\n", "ov12345"},
      {"  ov1234567890  ", "ov1234567890"},
      {"peer ov123456789012 online", "ov123456789012"},  // longer than six digits
      {"SKIP ov1234\n\n", ""},
      {"x123456 and abc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIDFromCLIOutput(c.out), c.want) << c.out;
  EXPECT_EQ(truncateDiagOut("a\nb", 80), "a b");
  // The ellipsis is added on top of the limit: 100 characters become 80 and the mark.
  EXPECT_EQ(truncateDiagOut(std::string(100, 'x'), 80), std::string(80, 'x') + "…");
}

TEST_F(Rules, OurHostIsAnExactMatch) {
  // Test builds name 127.0.0.1 as the built-in server and fixed address.
  struct Case {
    const char* host;
    bool ours;
  };
  // Quotes, blanks and a port are taken off before the comparison. The three near misses contain
  // the right address as a prefix or suffix, so a prefix, suffix or substring match would wrongly
  // accept them.
  const Case cases[] = {
      {"127.0.0.1", true},         {"'127.0.0.1:21116'", true}, {" \"127.0.0.1\" ", true},
      {"127.0.0.10", false},       {"127.0.0.1.evil.net", false}, {"1127.0.0.1", false},
      {"", false},                 {"rd.partner.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOurRendezvousHost(c.host), c.ours) << c.host;
  // Added with capitals and a port, found without either: the entry is normalised on its way in.
  addAcceptedHost("RD.Partner.Example:21116");
  EXPECT_TRUE(IsOurRendezvousHost("rd.partner.example"));
  EXPECT_FALSE(IsOurRendezvousHost("rd.partner.example.evil.net"));
}

TEST_F(Rules, AddressWritten) {
  int lookups = 0;
  testing::SetResolver([&](const std::string& name) -> base::Result<std::vector<std::string>> {
    ++lookups;
    if (name == "v6only.example") return std::vector<std::string>{"2001:db8::1", "2001:db8::2"};
    if (name == "broken.example") return base::Fail("no such host");
    return std::vector<std::string>{"2001:db8::9", "192.0.2.7"};
  });
  EXPECT_EQ(preferredRendezvousHost("192.0.2.1:21116"), "192.0.2.1:21116");
  EXPECT_EQ(preferredRendezvousHost("::1"), "::1");
  EXPECT_EQ(preferredRendezvousHost("[2001:db8::5]:21116"), "[2001:db8::5]:21116");
  // Literal addresses, with or without port or brackets, never reach the resolver.
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(preferredRendezvousHost("rd.example:21116"), "192.0.2.7:21116");
  EXPECT_EQ(preferredRendezvousHost("v6only.example"), "2001:db8::1");
  EXPECT_EQ(preferredRendezvousHost("broken.example"), FixedRendezvousAddress());
  EXPECT_EQ(preferredRendezvousHost("rd.example:abc"), "192.0.2.7");  // the whole text is the name
  // One lookup each for rd.example, v6only.example, broken.example and rd.example:abc.
  EXPECT_EQ(lookups, 4);
  // One cached entry, for 300 s.
  EXPECT_EQ(preferredRendezvousHost("rd.example:abc"), "192.0.2.7");
  EXPECT_EQ(lookups, 4);
  // One second past the 300 s lifetime, so the same name is looked up again.
  clock_.Advance(std::chrono::seconds(301));
  (void)preferredRendezvousHost("rd.example:abc");
  EXPECT_EQ(lookups, 5);
  // A bare IPv6 address needs brackets before a port can follow it; an existing port is replaced,
  // not kept beside the new one.
  EXPECT_EQ(relayFor("2001:db8::1"), "[2001:db8::1]:21117");
  EXPECT_EQ(relayFor("192.0.2.7:21116"), "192.0.2.7:21117");
}

TEST_F(Rules, KeyTrust) {
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // With no fingerprint recorded, no key is trusted.
  EXPECT_FALSE(KeyTrustMatches(key));
  SetTrustedServiceKeyFP(" " + KeyFingerprint(key) + " ");
  EXPECT_TRUE(KeyTrustMatches("'" + key + "'"));
  // Differs in the first character only, which is enough because the fingerprint holds the first
  // four: BAEC against AAEC.
  EXPECT_FALSE(KeyTrustMatches("BAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
  EXPECT_EQ(KeyFingerprint("1234567"), "(short)");
  EXPECT_EQ(KeyFingerprint("12345678"), "1234…5678");
  EXPECT_FALSE(keyLooksValid(std::string(39, 'k')));
  // The quotes make this 70 characters long, but they are not counted: 68 passes, while 39 is too
  // short and 69 too long.
  EXPECT_TRUE(keyLooksValid("'" + std::string(68, 'k') + "'"));
  EXPECT_FALSE(keyLooksValid(std::string(69, 'k')));
}

TEST_F(Rules, Derivation) {
  // Ready, OutboundOK and Message keep their defaults, so whatever the checks below find in them
  // was derived from the other fields.
  auto base = [](bool svc, std::string id, std::string host) {
    Status s;
    s.Installed = true;
    s.Path = "x";
    s.Status = "installed";
    s.Version = "1.4.9";
    s.ServiceOK = svc;
    s.Service = svc ? "running" : "stopped";
    s.ID = std::move(id);
    s.Host = std::move(host);
    return s;
  };
  struct Case {
    const char* name;
    Status in;
    bool profile;
    const char* word;
    bool ready, outbound;
    const char* message;
  };
  // Ready takes an ID, a host of ours, a running server and a complete profile together; the rows
  // take these away in turn. Outbound use needs neither an ID nor a running server, so a stopped
  // copy keeps it. An empty host with a complete profile is filled with the built-in one, as the
  // ready message shows.
  const Case cases[] = {
      {"no id, running", base(true, "", "127.0.0.1"), true, "installed", false, true, ""},
      {"no id, stopped", base(false, "", "127.0.0.1"), true, "installed", false, true,
       "Установлен; --server не запущен — агент поднимет при inbound"},
      {"no id, stopped, no host", base(false, "", ""), true, "installed", false, false,
       "Orvid RD установлен; --server не запущен"},
      {"foreign server", base(true, "ov1234", "rs.public.example"), true, "installed", false, false,
       "Orvid RD не на нашем сервере (сейчас: rs.public.example) — агент перенастроит"},
      {"empty host filled", base(true, "ov1234", ""), true, "ready", true, true, "Готов принимать поддержку · 127.0.0.1"},
      {"incomplete profile", base(true, "ov1234", "127.0.0.1"), false, "configured", false, false,
       "Orvid RD без host+key — агент донастроит"},
      {"stopped with id", base(false, "ov1234", "127.0.0.1"), true, "configured", false, true,
       "Установлен; --server не запущен — агент поднимет при inbound"},
  };
  for (const auto& c : cases) {
    Status got = recomputeDetectFlagsWith([&] { return c.profile; }, c.in);
    EXPECT_EQ(got.Status, c.word) << c.name;
    EXPECT_EQ(got.Ready, c.ready) << c.name;
    EXPECT_EQ(got.OutboundOK, c.outbound) << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
  }
  // A blank host with an incomplete profile is not filled; the message then uses fixed words in
  // place of the host name.
  Status none = base(true, "ov1234", " ");
  none = recomputeDetectFlagsWith([] { return false; }, none);
  EXPECT_EQ(none.Message, "Orvid RD не на нашем сервере (сейчас: публичный / не задан) — агент перенастроит");
}

TEST_F(Rules, KeyGate) {
  Status ready;
  ready.Installed = true;
  ready.ID = "ov1234";
  ready.Status = "ready";
  ready.Ready = ready.OutboundOK = true;
  // The local fingerprint is shown as passed, while the platform's key is shortened here:
  // NEWKEY123 becomes NEWK…Y123.
  Status g = applyKeyGate(false, "NEWKEY123", "OLDK…EY12", ready);
  EXPECT_EQ(g.Status, "key_mismatch");
  EXPECT_FALSE(g.Ready || g.OutboundOK);
  EXPECT_EQ(g.Message, "Orvid RD key ≠ API (local OLDK…EY12 vs api NEWK…Y123)");
  // A match must leave every field alone, which the whole-struct comparison checks.
  EXPECT_EQ(applyKeyGate(true, "NEWKEY123", "", ready), ready);
  // A copy that was not ready still gets the mismatch word but keeps its own message; once its ID
  // is cleared, even the word stays.
  Status conf = ready;
  conf.Ready = false;
  conf.Status = "configured";
  conf.Message = "kept";
  EXPECT_EQ(applyKeyGate(false, "NEWKEY123", "", conf).Status, "key_mismatch");
  EXPECT_EQ(applyKeyGate(false, "NEWKEY123", "", conf).Message, "kept");
  conf.ID.clear();
  EXPECT_EQ(applyKeyGate(false, "NEWKEY123", "", conf).Status, "configured");
}

TEST_F(Rules, VersionsCompare) {
  // Parts compare as numbers, since as text "10" would sort before "9". A leading v is ignored, a
  // missing part counts as 0, and so does one that is no number, like x.
  EXPECT_EQ(compareSemver("1.4.10", "1.4.9"), 1);
  EXPECT_EQ(compareSemver("v1.4", "1.4.0"), 0);
  EXPECT_EQ(compareSemver("1.4.8-beta", "1.4.9"), -1);
  EXPECT_EQ(compareSemver("1.x.9", "1.0.9"), 0);
}

TEST_F(Rules, DetectionCacheLivesTwentySeconds) {
  orvid::testing::TempDir dir;
  orvid::testing::ScopedEnv env("LOCALAPPDATA", base::PathU8(dir.path()));
  Status first = DetectCached();
  EXPECT_EQ(first.Status, "not_installed");
  EXPECT_EQ(first.Service, "missing");
  EXPECT_EQ(first.Message, "Orvid RustDesk не найден");
  // The changed message marks the stored value, so a cached answer can be told from a fresh
  // detection.
  Status marked = first;
  marked.Message = "stored";
  SetDetectCache(marked);
  clock_.Advance(std::chrono::seconds(19));
  EXPECT_EQ(DetectCached().Message, "stored");
  // 21 s after the store, past the 20 s limit; the read at 19 s did not renew the entry.
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(DetectCached().Message, "Orvid RustDesk не найден");
}

}  // namespace
}  // namespace orvid::rustdesk
