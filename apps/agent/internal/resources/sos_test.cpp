#include "internal/resources/sos.h"
#include "internal/resources/stamps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "internal/base/base64.h"
#include "internal/base/rfc3339.h"
#include "internal/base/signal.h"
#include "internal/base/text.h"
#include "internal/net/http.h"
#include "internal/sys/crl.h"
#include "internal/sys/files.h"
#include "internal/sys/token.h"
#include "internal/resources/crl_detect.h"
#include "internal/resources/readiness.h"
#include "internal/resources/test_env.h"
#include "testing/helpers.h"

namespace orvid::resources {
namespace {

using namespace std::chrono_literals;
using base::WallTime;

WallTime T(std::int64_t unix) { return WallTime(std::chrono::seconds(unix)); }

// A minimal X.509 CRL in DER with the given thisUpdate (UTCTime text).
std::string DER(std::uint8_t tag, std::string_view v) {
  std::string out(1, static_cast<char>(tag));
  if (v.size() < 128) {
    out.push_back(static_cast<char>(v.size()));
  } else {
    out.push_back(static_cast<char>(0x82));
    out.push_back(static_cast<char>(v.size() >> 8));
    out.push_back(static_cast<char>(v.size() & 0xFF));
  }
  out.append(v);
  return out;
}
std::string CRL(std::string_view utc) {
  const std::string alg = DER(0x30, DER(0x06, "\x2a\x86\x48"));
  const std::string tbs =
      DER(0x30, DER(0x02, "\x01") + alg + DER(0x30, DER(0x31, "")) + DER(0x17, utc) + DER(0x17, "300101000000Z"));
  return DER(0x30, tbs + alg + DER(0x03, std::string("\0\x01", 2)));
}

struct Answer {
  int head = 0;  // 0: transport error
  int get = 0;
  std::string lastModified;
  std::string body;
};

// The sites as a table of addresses; everything else refuses the connection.
class Sites {
 public:
  Sites() {
    testing::SetSOSTransport([this](const net::Request& r) -> base::Result<net::Response> {
      if (gate_) {
        entered_.Close();
        gate_->Wait(10s);
      }
      std::lock_guard lk(mu_);
      calls_.push_back(r.method + " " + r.url + (r.headers.Has("Range") ? " range" : ""));
      auto it = answers_.find(r.url);
      if (it == answers_.end()) return base::Fail("dial tcp: connection refused");
      const Answer& a = it->second;
      const int code = r.method == "HEAD" ? a.head : a.get;
      if (code == 0) return base::Fail("connection reset");
      if (r.method == "GET" && a.body.size() > kSOSMaxBody)
        // Wrapped as the client does: the kind sits in the cause.
        return base::FailWrap("Get " + base::Quote(r.url),
                              base::FailKind(std::string(net::kBodyTooLarge), "response body exceeds 16 MiB limit")
                                  .error());
      net::Response resp;
      resp.status = code;
      if (!a.lastModified.empty()) resp.headers.Set("Last-Modified", a.lastModified);
      if (r.method == "GET" && !r.headers.Has("Range")) resp.body = a.body;
      return resp;
    });
    testing::ResetSOS();
  }
  ~Sites() {
    testing::ResetSOS();
    testing::SetSOSTransport(nullptr);
  }
  void Set(const std::string& url, Answer a) {
    std::lock_guard lk(mu_);
    answers_[url] = std::move(a);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Every request waits for gate (set before any check starts); entered
  // closes at the first.
  void HoldUntil(base::Signal gate) { gate_ = gate; }
  base::Signal Entered() const { return entered_; }

 private:
  std::optional<base::Signal> gate_;
  base::Signal entered_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> calls_;
};

std::string URLOf(std::string_view file, int site) {  // 0 main, 1 download, 2 tax
  for (const auto& fam : sosCandidateFamilies())
    for (size_t i = 0; i < fam.size(); ++i)
      if (fam[i].file == file && (site == 2 || static_cast<int>(i % 2) == site)) return fam[i].url;
  return {};
}

SOSAutoSnapshot RunCheck(bool download) {
  base::Signal done;
  SOSBackgroundCheck(download, [done] { done.Close(); });
  EXPECT_TRUE(done.Wait(10s));
  return SOSCheckSnapshotRead();
}

WallTime MTime(const std::filesystem::path& p) {
  return std::chrono::time_point_cast<WallTime::duration>(
      std::chrono::file_clock::to_sys(std::filesystem::last_write_time(p)));
}
void SetMTime(const std::filesystem::path& p, WallTime t) {
  std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

constexpr const char* kPub = "Wed, 09 Dec 2026 10:00:00 GMT";
const WallTime kPubT = T(1796810400);

// Lists and certificates made by tests/testing/crl/make_fixtures.sh.
std::string Fixture(const char* name) {
  return orvid::testing::ReadAll(base::U8Path(ORVID_CRL_FIXTURES) / name);
}

// An issuer's certificate from anywhere (the user's CA store, a list folder)
// signs lists only while it has not expired and, when it names its usages,
// with cRLSign among them.
TEST(SOSIssuer, CertificateMaySignListsTable) {
  const auto now = base::WallTime(std::chrono::seconds(1'800'000'000));
  const std::int64_t t = 1'800'000'000, day = 86400;
  struct Case {
    const char* name;
    std::int64_t from, to;
    bool has_ku;
    unsigned ku;
    const char* defect;
    const char* error;  // empty: may sign
  } cases[] = {
      {"in its dates, cRLSign", t - day, t + day, true, (1u << 5) | (1u << 6), "", ""},
      {"no key usage named", t - day, t + day, false, 0, "", ""},
      {"expired", t - 400 * day, t - day, true, 1u << 6, "", "срок действия сертификата издателя списка истёк"},
      {"expired within the clock skew", t - 400 * day, t - 1800, true, 1u << 6, "", ""},
      {"certificates only", t - day, t + day, true, 1u << 5, "",
       "сертификат издателя не предназначен для подписи списков (нет cRLSign)"},
      {"a defect", t - day, t + day, true, 1u << 6, "has two extensions of one kind",
       "сертификат издателя списка не принят: has two extensions of one kind"},
  };
  for (const auto& c : cases) {
    sys::detail::Cert cert;
    cert.not_before = c.from;
    cert.not_after = c.to;
    cert.has_key_usage = c.has_ku;
    cert.key_usage = c.ku;
    cert.defect = c.defect;
    auto st = issuerCertMaySignLists(cert, now);
    EXPECT_EQ(st.has_value(), *c.error == 0) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

TEST(SOSDates, TheThreeFormsAndFailures) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"  Sunday, 06-Nov-94 08:49:37 GMT ", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {kPub, 1796810400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parseHTTPDate(c.text);
    ASSERT_EQ(r.has_value(), c.unix.has_value()) << c.text;
    if (c.unix) {
      EXPECT_EQ(*r, T(*c.unix)) << c.text;
    }
  }
  auto empty = parseHTTPDate("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "нет Last-Modified");
}

TEST(SOSFamilies, OrderAndStatusWords) {
  auto fams = sosCandidateFamilies();
  ASSERT_EQ(fams.size(), 5u);
  std::vector<std::string> first;
  for (const auto& c : fams[0]) first.push_back(c.file);
  EXPECT_EQ(first, (std::vector<std::string>{"ruc3.crl", "ruc3.crl", "ruc2.crl", "ruc2.crl", "ruc.crl", "ruc.crl"}));
  EXPECT_TRUE(fams[0][0].url.ends_with("/wp-content/uploads/certificates/pki/ruc3.crl"));
  EXPECT_TRUE(fams[0][1].url.ends_with("/files/sertifikaty/ruc3.crl"));
  EXPECT_EQ(fams[1].size(), 4u);
  EXPECT_EQ(fams[2].size(), 6u);
  EXPECT_EQ(fams[2][0].file, "cas_ruc3.crl");
  EXPECT_TRUE(fams[3][0].url.starts_with("http://") && fams[3][0].url.ends_with("/ca/mns-ca.crl"));
  EXPECT_EQ(fams[4][0].file, "mns-ra.crl");

  EXPECT_EQ(sosFileStatus(T(5), {}), "unknown");
  EXPECT_EQ(sosFileStatus({}, T(5)), "absent");
  EXPECT_EQ(sosFileStatus(T(4), T(5)), "outdated");
  EXPECT_EQ(sosFileStatus(T(5), T(5)), "ok");
  EXPECT_EQ(sosFileStatus(T(6), T(5)), "ok");
}

TEST(SOSProbe, HeadThenRangedGet) {
  testenv::World w;
  Sites sites;
  const std::string a = URLOf("ruc3.crl", 0), b = URLOf("ruc3.crl", 1);
  // HEAD 200 without a date: no GET for that candidate.
  sites.Set(a, {200, 200, "", ""});
  auto r = urlLastModified(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "нет Last-Modified");
  // HEAD refused, the one-byte GET answers.
  sites.Set(b, {405, 206, kPub, ""});
  auto t = urlLastModified(b);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, kPubT);
  EXPECT_EQ(sites.Calls(), (std::vector<std::string>{"HEAD " + a, "HEAD " + b, "GET " + b + " range"}));
  sites.Set(b, {405, 404, kPub, ""});
  EXPECT_EQ(urlLastModified(b).error().text(), "HTTP 404");
}

// One local folder with the authority's certificate and lists; the sites
// publish newer ones.
class SOSCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetClockForTesting(&clock);
    dir = w.pd() / "Avest" / "crl";
    w.Put(dir, "nces_root.cer", Fixture("ca.der"));
    ruc2 = w.Put(dir, "ruc2.crl", Fixture("v2.crl"));
    SetMTime(ruc2, kPubT - 24h * 30);
    for (const char* f : {"kuc2.crl", "cas_ruc3.crl", "mns-ca.crl"}) {
      auto p = w.Put(dir, f, Fixture("v2.crl"));
      SetMTime(p, kPubT + 1h);
      others.push_back(p);
    }
    sites.Set(URLOf("ruc2.crl", 0), {200, 200, kPub, Fixture("v2-newer.pem")});
    sites.Set(URLOf("kuc2.crl", 1), {405, 206, kPub, ""});
    sites.Set(URLOf("cas_ruc3.crl", 0), {200, 200, kPub, ""});
    sites.Set(URLOf("mns-ca.crl", 2), {200, 200, kPub, ""});
    sites.Set(URLOf("mns-ra.crl", 2), {200, 200, kPub, Fixture("no-next.crl")});
  }
  void TearDown() override { base::SetClockForTesting(nullptr); }
  base::FakeClock clock{kPubT + 24h};
  testenv::World w;
  Sites sites;
  std::filesystem::path dir, ruc2;
  std::vector<std::filesystem::path> others;
};

TEST_F(SOSCheck, ReportsWithoutDownloadThenDownloadsNewerAndMissing) {
  auto s = RunCheck(false);
  ASSERT_EQ(s.Files.size(), 5u);
  EXPECT_EQ(s.Files[0].Name, "ruc2.crl");  // ruc3 published nowhere
  EXPECT_EQ(s.Files[0].URL, URLOf("ruc2.crl", 0));
  EXPECT_EQ(s.Files[0].Status, "outdated");
  EXPECT_EQ(s.Files[1].Status, "ok");
  EXPECT_EQ(s.Files[4].Status, "absent");
  EXPECT_EQ(s.Outdated(), (std::vector<std::string>{"ruc2.crl", "mns-ra.crl"}));
  EXPECT_EQ(s.UpdatedN, 0);
  EXPECT_TRUE(s.Err.empty()) << s.Err;
  EXPECT_FALSE(SOSCheckStale());

  s = RunCheck(true);
  EXPECT_TRUE(s.Err.empty()) << s.Err;
  EXPECT_EQ(s.UpdatedN, 2);
  EXPECT_NE(s.LastUpdate, WallTime{});
  EXPECT_EQ(s.Files[0].Status, "ok");
  EXPECT_EQ(s.Files[0].LocalMod, clock.Now());
  EXPECT_EQ(MTime(ruc2), clock.Now());  // the time of our check: the next one finds it current
  EXPECT_EQ(orvid::testing::ReadAll(ruc2), Fixture("v2-newer.pem"));
  // The missing list lands beside the newest local one.
  const auto newest = others.front().parent_path() / "mns-ra.crl";
  EXPECT_EQ(orvid::testing::ReadAll(newest), Fixture("no-next.crl"));
}

// The 15 minutes run on the monotonic clock: a wall clock set back an hour
// does not hold the next check back for an hour and a quarter.
TEST_F(SOSCheck, StaleAfterFifteenMinutesWhateverTheWallClockDoes) {
  (void)RunCheck(false);
  EXPECT_FALSE(SOSCheckStale());
  clock.SetWall(clock.Now() - 1h);
  clock.Advance(14min);
  EXPECT_FALSE(SOSCheckStale());
  clock.Advance(2min);
  EXPECT_TRUE(SOSCheckStale());
}

// The site touched its file but serves the list we have: that is the newest
// list, so it reads "ok" and the local list is dated by this check.
TEST_F(SOSCheck, TheSameListAgainIsOkAndRedatesTheCheck) {
  sites.Set(URLOf("ruc2.crl", 0), {200, 200, kPub, Fixture("v2.crl")});
  sites.Set(URLOf("mns-ra.crl", 2), {200, 200, "", ""});
  auto s = RunCheck(true);
  EXPECT_TRUE(s.Err.find("ruc2.crl") == std::string::npos) << s.Err;
  EXPECT_EQ(s.Files[0].Status, "ok");
  EXPECT_EQ(s.UpdatedN, 0);
  EXPECT_EQ(MTime(ruc2), clock.Now());
  EXPECT_EQ(orvid::testing::ReadAll(ruc2), Fixture("v2.crl"));
  // The next check asks again only when the site changes its time again.
  s = RunCheck(true);
  EXPECT_EQ(s.Files[0].Status, "ok");
}

// Without a crypto provider for a list's algorithm CryptoAPI answers with
// one of three codes: the list is not taken for a forged one, the user is
// told the crypto software comes first and the list step waits for it. Any
// other failure is a signature that does not verify; 0 (the provider
// installed) takes the list.
TEST_F(SOSCheck, AnAlgorithmNoProviderKnowsWaitsForTheCryptoSoftware) {
  struct Case {
    const char* name;
    std::uint32_t code;
    bool needs_crypto;
  } cases[] = {
      {"NTE_BAD_ALGID", 0x80090008u, true},
      {"CRYPT_E_UNKNOWN_ALGO", 0x80091002u, true},
      {"NTE_PROV_TYPE_NOT_DEF", 0x80090017u, true},
      {"NTE_BAD_SIGNATURE", 0x80090006u, false},
  };
  const std::string before = orvid::testing::ReadAll(ruc2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::testing::SetCRLVerifyCode(c.code);
    auto s = RunCheck(true);
    sys::testing::SetCRLVerifyCode(std::nullopt);
    EXPECT_EQ(orvid::testing::ReadAll(ruc2), before);
    EXPECT_EQ(s.NeedsCrypto, c.needs_crypto);
    EXPECT_EQ(s.Err.find("подпись списка не сходится") == std::string::npos, c.needs_crypto) << s.Err;
    EXPECT_EQ(s.Err.find(std::string("ruc2.crl: скачать: ") + kSOSNeedsCrypto) != std::string::npos, c.needs_crypto)
        << s.Err;
    MachineFacts f;
    f.SOSOK = true;
    f.SOSSnap = s;
    const auto steps = CommonStepsFromFacts(f);
    const auto sos = std::find_if(steps.begin(), steps.end(), [](const PrepStep& p) { return p.ID == "sos_uc"; });
    ASSERT_NE(sos, steps.end());
    EXPECT_EQ(sos->Status == "pending", c.needs_crypto) << sos->Status;
    if (c.needs_crypto) EXPECT_EQ(sos->Detail, kSOSNeedsCrypto);
  }
  sys::testing::SetCRLVerifyCode(0);
  auto s = RunCheck(true);
  sys::testing::SetCRLVerifyCode(std::nullopt);
  EXPECT_FALSE(s.NeedsCrypto);
  EXPECT_EQ(orvid::testing::ReadAll(ruc2), Fixture("v2-newer.pem"));
}

// The provider's list folders are administrators' to change: a standard
// user's write is refused, and the check says which folder needs an
// administrator; a list that is not the checked one once it lands is not
// taken.
TEST_F(SOSCheck, AListFolderTheUserCannotWriteIsNamed) {
  const std::string before = orvid::testing::ReadAll(ruc2);
  struct Case {
    const char* name;
    bool elevated;
    std::function<base::Status(const std::filesystem::path&, std::string_view)> write;
    std::string err;
  } cases[] = {
      {"a standard user", false,
       [](const std::filesystem::path& p, std::string_view) {
         return base::FailKind(std::string(base::kAccessDenied), "rename " + base::PathU8(p) + ": access denied");
       },
       "ruc2.crl: скачать: папку " + base::PathU8(dir) +
           " может менять только администратор — обновите СОС от имени администратора"},
      {"an administrator refused", true,
       [](const std::filesystem::path& p, std::string_view) {
         return base::FailKind(std::string(base::kAccessDenied), "rename " + base::PathU8(p) + ": access denied");
       },
       "ruc2.crl: скачать: rename " + base::PathU8(ruc2) + ": access denied"},
      {"another list lands", false,
       [](const std::filesystem::path& p, std::string_view) {
         return sys::WriteFileAtomic(p, Fixture("v1.crl"), 0644);
       },
       "ruc2.crl: скачать: список в папке " + base::PathU8(dir) + " не тот, что проверен, — не принят"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvid::testing::WriteAll(ruc2, before);
    SetMTime(ruc2, kPubT - 24h * 30);
    sys::testing::OverrideToken(c.elevated, false);
    testing::SetSOSListWrite(c.write);
    auto s = RunCheck(true);
    testing::SetSOSListWrite(nullptr);
    sys::testing::OverrideToken(std::nullopt, std::nullopt);
    EXPECT_NE(s.Files[0].Status, "ok");
    EXPECT_NE(s.Err.find(c.err), std::string::npos) << s.Err;
    EXPECT_EQ(stampExists(kStampSOSUpdate), !c.elevated && std::string_view(c.name) == "a standard user");
    clearPendingSOSUpdate();
  }
}

// A standard user's download that meets an administrators' folder asks the
// service, which downloads the same lists from the catalogue's addresses on
// its tick, checked where they land; a user asking on every tick gets one
// download in five minutes.
TEST_F(SOSCheck, TheServiceUpdatesListsAUserMayNotWrite) {
  const std::string before = orvid::testing::ReadAll(ruc2);
  sys::testing::OverrideToken(false, false);
  testing::SetSOSListWrite([](const std::filesystem::path& p, std::string_view) {
    return base::FailKind(std::string(base::kAccessDenied), "rename " + base::PathU8(p) + ": access denied");
  });
  (void)RunCheck(true);
  testing::SetSOSListWrite(nullptr);
  EXPECT_FALSE(ServiceSOSUpdateIfAsked()) << "a standard user ran the service's download";
  ASSERT_TRUE(stampExists(kStampSOSUpdate));
  EXPECT_EQ(orvid::testing::ReadAll(ruc2), before);

  sys::testing::OverrideToken(true, true);
  ASSERT_TRUE(ServiceSOSUpdateIfAsked());
  testing::ResetSOS();  // waits for the download
  EXPECT_FALSE(stampExists(kStampSOSUpdate));
  EXPECT_EQ(orvid::testing::ReadAll(ruc2), Fixture("v2-newer.pem"));
  EXPECT_EQ(SOSCheckSnapshotRead().Files.size(), 0u);  // reset above
  ASSERT_TRUE(queuePendingSOSUpdate());
  EXPECT_FALSE(ServiceSOSUpdateIfAsked());  // within five minutes
  EXPECT_TRUE(stampExists(kStampSOSUpdate));  // kept for a later tick
  sys::testing::OverrideToken(std::nullopt, std::nullopt);
}

// A list the site serves past its own nextUpdate is no fresh list: kept when
// newer than ours, but the check says it is out of date, the same list again
// too.
TEST_F(SOSCheck, ADownloadedListPastItsNextUpdateIsNotFresh) {
  auto newer = parseCRL(Fixture("v2-newer.pem"));
  ASSERT_TRUE(newer && newer->nextUpdate);
  clock.SetWall(*newer->nextUpdate + 24h);
  const std::string want = "ruc2.crl: скачать: список на сайте просрочен (срок действия истёк " +
                           base::FormatLocal(*newer->nextUpdate, "%d.%m.%Y") + ")";
  for (const char* round : {"newer than ours", "the same again"}) {
    SCOPED_TRACE(round);
    SetMTime(ruc2, kPubT - 24h * 30);
    auto s = RunCheck(true);
    EXPECT_NE(s.Files[0].Status, "ok");
    EXPECT_NE(s.Err.find(want), std::string::npos) << s.Err;
    EXPECT_EQ(orvid::testing::ReadAll(ruc2), Fixture("v2-newer.pem"));
    EXPECT_NE(MTime(ruc2), clock.Now());
  }
}

// Only a genuine, current list of the same authority replaces a local one;
// everything else keeps the old list and says why.
TEST_F(SOSCheck, ListsThatAreNotGenuineOrNotNewerKeepTheOldList) {
  const std::string before = orvid::testing::ReadAll(ruc2);
  const WallTime beforeMod = MTime(ruc2);
  struct Case {
    const char* name;
    Answer answer;
    const char* err;
  } cases[] = {
      {"captive portal page", {200, 200, kPub, "<html>Login to Wi-Fi</html>"}, "не СОС"},
      {"cut-off list", {200, 200, kPub, Fixture("v2.crl").substr(0, 40)}, "не СОС"},
      {"over the cap", {200, 200, kPub, std::string(kSOSMaxBody + 1, '0')}, "больше 16 МБ"},
      {"server error", {200, 500, kPub, ""}, "HTTP 500"},
      {"older than the local list", {200, 200, kPub, Fixture("v1.crl")}, "не новее"},
      {"PEM with broken base64", {200, 200, kPub, "-----BEGIN X509 CRL-----\n!!\n-----END X509 CRL-----\n"},
       "не СОС"},
      {"dated 2049", {200, 200, kPub, Fixture("future.crl")}, "выпущен в будущем"},
      {"another authority's list", {200, 200, kPub, Fixture("foreign.crl")}, "издатель списка не совпадает"},
      {"a changed signature", {200, 200, kPub, Fixture("badsig.crl")}, "подпись списка не сходится"},
      {"a well-formed list nobody signed", {200, 200, kPub, CRL("261209120000Z")}, "издатель списка не совпадает"},
  };
  for (const auto& c : cases) {
    sites.Set(URLOf("ruc2.crl", 0), c.answer);
    auto s = RunCheck(true);
    EXPECT_EQ(s.Files[0].Status, "unknown") << c.name;
    EXPECT_NE(s.Err.find(std::string("ruc2.crl: скачать: ")), std::string::npos) << c.name << ": " << s.Err;
    EXPECT_NE(s.Err.find(c.err), std::string::npos) << c.name << ": " << s.Err;
    EXPECT_EQ(orvid::testing::ReadAll(ruc2), before) << c.name;
    EXPECT_EQ(MTime(ruc2), beforeMod) << c.name;
  }
}

// A first list must come from an authority the machine knows, signed by a
// certificate it holds; a planted list that is not genuine is no measure for
// the genuine one that follows it.
TEST_F(SOSCheck, FirstListsAndPlantedListsAreJudgedByTheirSigner) {
  const auto mnsRA = others.front().parent_path() / "mns-ra.crl";
  sites.Set(URLOf("mns-ra.crl", 2), {200, 200, kPub, Fixture("foreign.crl")});
  auto s = RunCheck(true);
  EXPECT_NE(s.Err.find("mns-ra.crl: скачать: издатель списка не из удостоверяющих центров компьютера"),
            std::string::npos)
      << s.Err;
  EXPECT_FALSE(std::filesystem::exists(mnsRA));

  // A well-formed, unsigned list dated 2049 was planted as mns-ca.crl.
  const auto mnsCA = others.back();
  orvid::testing::WriteAll(mnsCA, CRL("490101000000Z"));
  SetMTime(mnsCA, kPubT - 1h);
  sites.Set(URLOf("mns-ca.crl", 2), {200, 200, kPub, Fixture("v2-newer.pem")});
  s = RunCheck(true);
  EXPECT_EQ(s.Files[3].Status, "ok") << s.Err;
  EXPECT_EQ(orvid::testing::ReadAll(mnsCA), Fixture("v2-newer.pem"));
}

// The issuer's certificate may be in the machine's store instead of the
// list folder (under Wine: the prefix's real CryptoAPI store).
TEST_F(SOSCheck, TheIssuerCertificateFromTheMachinesStore) {
  std::filesystem::remove(dir / "nces_root.cer");
  sites.Set(URLOf("mns-ra.crl", 2), {200, 200, "", ""});
  ASSERT_TRUE(sys::testing::AddStoreCertificate(Fixture("ca.der")));
  auto s = RunCheck(true);
  EXPECT_EQ(s.Files[0].Status, "ok") << s.Err;
  EXPECT_EQ(orvid::testing::ReadAll(ruc2), Fixture("v2-newer.pem"));
}

// A check that may not download is running when a launch asks for one: the
// download still happens, right after it, and the launch's done waits for it.
TEST_F(SOSCheck, ADownloadAskedDuringACheckWithoutOneStillRuns) {
  base::Signal gate;
  sites.HoldUntil(gate);
  SOSBackgroundCheck(false, nullptr);
  ASSERT_TRUE(sites.Entered().Wait(5s));
  base::Signal done;
  SOSBackgroundCheck(true, [done] { done.Close(); });
  EXPECT_FALSE(done.Wait(200ms));  // not "done" before the download
  gate.Close();
  ASSERT_TRUE(done.Wait(10s));
  const auto s = SOSCheckSnapshotRead();
  EXPECT_FALSE(s.Checking);
  EXPECT_EQ(s.UpdatedN, 2) << s.Err;
  EXPECT_EQ(orvid::testing::ReadAll(ruc2), Fixture("v2-newer.pem"));
}

// A first list of an authority whose certificate is only in the machine's
// store (Root or CA), the local lists all of another authority.
TEST(SOSCheckWorld, AFirstListOfAnAuthorityKnownOnlyToTheStore) {
  base::FakeClock clock{kPubT + 24h};
  testenv::World w;
  base::SetClockForTesting(&clock);
  Sites sites;
  const auto dir = w.pd() / "Avest" / "crl";
  const auto other = w.Put(dir, "kuc2.crl", Fixture("foreign.crl"));
  SetMTime(other, kPubT + 1h);
  sites.Set(URLOf("mns-ra.crl", 2), {200, 200, kPub, Fixture("no-next.crl")});
  ASSERT_TRUE(sys::testing::AddStoreCertificate(Fixture("ca.der")));
  auto s = RunCheck(true);
  ASSERT_EQ(s.Files.size(), 5u);
  EXPECT_EQ(s.Files[4].Status, "ok") << s.Err;
  EXPECT_EQ(orvid::testing::ReadAll(dir / "mns-ra.crl"), Fixture("no-next.crl"));
}

// A list whose own nextUpdate has passed says so, not "older than 14 days".
TEST(SOSCheckWorld, AListPastItsNextUpdateNamesThatDate) {
  base::FakeClock clock{T(1799539200)};  // 2027-01-10, five days after v2.crl's nextUpdate
  testenv::World w;
  base::SetClockForTesting(&clock);
  const auto list = w.Put(w.pd() / "Avest" / "crl", "ruc2.crl", Fixture("v2.crl"));
  SetMTime(list, clock.Now() - 24h);
  auto info = parseCRL(Fixture("v2.crl"));
  ASSERT_TRUE(info && info->nextUpdate);
  sosDetect d = DetectSOSUCDetailed();
  EXPECT_TRUE(d.Warn);
  EXPECT_EQ(d.Detail, "СОС устарел (срок действия истёк " + base::FormatLocal(*info->nextUpdate, "%d.%m.%Y") +
                          "): ruc2.crl — нажмите «Обновить СОС»");
}

TEST(SOSCheckWorld, NoLocalListsAndNoSites) {
  testenv::World w;
  Sites sites;
  sites.Set(URLOf("mns-ra.crl", 2), {200, 200, kPub, CRL("261209100000Z")});
  auto s = RunCheck(true);
  ASSERT_EQ(s.Files.size(), 5u);
  for (const auto& f : s.Files) EXPECT_EQ(f.Status, "unknown") << f.Name;
  EXPECT_EQ(s.UpdatedN, 0);  // nowhere to put it
  EXPECT_EQ(s.Err, "ruc3.crl: недоступен (" + URLOf("ruc3.crl", 0) + "); kuc2.crl: недоступен (" +
                       URLOf("kuc2.crl", 0) + "); cas_ruc3.crl: недоступен (" + URLOf("cas_ruc3.crl", 0) +
                       "); mns-ca.crl: недоступен (" + URLOf("mns-ca.crl", 2) + ")");
}

// A list without nextUpdate is fresh while our checks find it the newest
// published, whether or not they download it.
TEST(SOSCheckWorld, AListWithoutNextUpdateIsFreshByTheLastCheckThatFoundItCurrent) {
  base::FakeClock clock{kPubT + 1h};
  testenv::World w;  // puts the real clock back before this one goes
  base::SetClockForTesting(&clock);
  Sites sites;
  const auto list = w.Put(w.pd() / "Avest" / "crl", "ruc2.crl", Fixture("no-next.crl"));
  SetMTime(list, clock.Now());  // downloaded on day 0
  sites.Set(URLOf("ruc2.crl", 0), {200, 200, kPub, ""});
  const auto day0 = clock.Now();
  for (int day : {13, 20}) {
    clock.Advance(day0 + 24h * day - clock.Now());
    auto s = RunCheck(false);
    EXPECT_EQ(s.Files[0].Status, "ok") << day << ": " << s.Err;
    EXPECT_EQ(MTime(list), clock.Now()) << day;
  }
  clock.Advance(24h);  // day 21
  sosDetect d = DetectSOSUCDetailed();
  EXPECT_TRUE(d.OK);
  EXPECT_FALSE(d.Warn);
  EXPECT_EQ(d.Detail, "СОС свежий (ruc2.crl)");
  // Fourteen days after the last check it is stale again.
  clock.Advance(24h * 14);
  d = DetectSOSUCDetailed();
  EXPECT_TRUE(d.Warn);
  EXPECT_EQ(d.Detail, "СОС устарел (>14 дн.): ruc2.crl — нажмите «Обновить СОС»");
  EXPECT_EQ(orvid::testing::ReadAll(list), Fixture("no-next.crl"));
}

TEST(SOSCheckWorld, OneCheckAtATime) {
  testenv::World w;
  Sites sites;
  base::Signal release, entered;
  testing::SetSOSTransport([&](const net::Request&) -> base::Result<net::Response> {
    entered.Close();
    release.Wait(10s);
    return base::Fail("refused");
  });
  EXPECT_TRUE(SOSCheckStale());
  SOSBackgroundCheck(true, nullptr);
  ASSERT_TRUE(entered.Wait(5s));
  EXPECT_TRUE(SOSCheckSnapshotRead().Checking);
  base::Signal second;
  SOSBackgroundCheck(true, [second] { second.Close(); });
  EXPECT_TRUE(second.Wait(5s));  // not held back by the running check
  release.Close();
  testing::ResetSOS();
  EXPECT_FALSE(SOSCheckSnapshotRead().Checking);
}

}  // namespace
}  // namespace orvid::resources
