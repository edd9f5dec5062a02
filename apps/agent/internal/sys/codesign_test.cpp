#include "internal/sys/codesign.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "internal/sys/codesign_bounds.h"
#include "internal/sys/crypto.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

#ifdef ORVID_CODESIGN_FIXTURES
// A fixture by its name; ".exe" unless the name has an extension.
std::filesystem::path Fixture(const std::string& name) {
  return std::filesystem::path(ORVID_CODESIGN_FIXTURES) /
         (name.find('.') == std::string::npos ? name + ".exe" : name);
}

// The publisher whose signing certificate expired on 2021-01-01.
CodeSignPolicy ExpiredPublisher() {
  CodeSignPolicy p;
  p.root_der = orvid::testing::ReadAll(std::filesystem::path(ORVID_CODESIGN_FIXTURES) / "old-root.der");
  return p;
}

constexpr std::int64_t kJan2030 = 1893456000;

// The fixture is refused under the policy, and the refusal says every part.
void ExpectRefused(const std::string& fixture, const CodeSignPolicy& policy,
                   std::initializer_list<std::string> parts) {
  auto v = VerifyCodeSignature(Fixture(fixture), policy);
  if (v) {
    ADD_FAILURE() << fixture << " was accepted";
    return;
  }
  for (const std::string& part : parts)
    EXPECT_NE(v.error().text().find(part), std::string::npos) << fixture << ": " << v.error().text();
}

TEST(CodeSign, FileSignedByThePinnedPublisherIsAccepted) {
  // Test builds pin the test signer for every publisher; the root is private,
  // trusted by no platform, and accepted by its pin alone.
  for (Publisher who : {Publisher::kAgent, Publisher::kRDSetup, Publisher::kCryptoKit}) {
    auto v = VerifyCodeSignature(Fixture("good"), PublisherPolicy(who));
    ASSERT_TRUE(v) << static_cast<int>(who) << ": " << v.error().text();
    EXPECT_EQ(v->sha256, Sha256Hex(orvid::testing::ReadAll(Fixture("good"))));
    EXPECT_EQ(v->root_sha256, PublisherPolicy(who).root_sha256);
    EXPECT_EQ(v->signer, "Orvid Test Publisher");
    EXPECT_EQ(v->pinned_by, "root");
    EXPECT_FALSE(v->timestamped);
    EXPECT_TRUE(v->hold);
  }
}

TEST(CodeSign, RefusesEveryFileNotSignedByThePinnedPublisher) {
  struct Case {
    const char* fixture;
    const char* reason;  // a part of the refusal
  };
  const Case cases[] = {
      {"unsigned", "not signed"},
      {"selfsigned", "no pin matches"},
      {"foreign", "signer chain: issuer not found"},
      {"nousage", "not valid for code signing"},
      {"code", "altered after signing"},
      {"resource", "altered after signing"},
      {"certtable", "certificate table"},
      {"truncated", "code signature of truncated.exe"},
      // The file changed and the signed digest was rewritten to match it: the
      // signed attributes no longer match; with them rewritten too, the
      // signer's signature gives it away.
      {"digest", "signed attributes altered"},
      {"attrs", "signer's signature is not valid"},
      // Certificates of the pinned root that may not sign code.
      {"ca-leaf", "signer chain: Orvid Test Publisher is a certification authority, not a signer"},
      {"ku-leaf", "signer chain: Orvid Test Publisher may not sign data (key usage)"},
      // Installer packages and patches.
      {"unsigned.msi", "not signed"},
      {"altered.msi", "altered after signing"},
      {"altered.msp", "altered after signing"},
      {"foreign.msi", "signer chain: issuer not found"},
      {"dse-meta.msi", "package metadata altered after signing"},
      // A SHA-1 signature is never judged; a nested one that is foreign or broken does not make up for it.
      {"sha1-foreign-nested", "unsupported file digest algorithm; nested signature: "},
      {"sha1-broken-nested", "unsupported file digest algorithm; nested signature: "},
  };
  for (const auto& c : cases) ExpectRefused(c.fixture, DefaultCodeSignPolicy(), {c.reason});
}

TEST(CodeSign, EveryPinOfTheSetMustMatch) {
  const CodeSignPolicy def = DefaultCodeSignPolicy();
  auto good = VerifyCodeSignature(Fixture("good"), def);
  ASSERT_TRUE(good) << good.error().text();
  const std::string leaf = good->leaf_sha256;
  struct Case {
    const char* name;
    CodeSignPolicy policy;
    const char* want;  // pinned_by, or a part of the refusal
    bool accepted;
  };
  CodeSignPolicy other_root = def;  // the chain completes, the root's digest differs
  other_root.root_sha256 = std::string(64, 'a');
  other_root.leaf_sha256 = leaf;
  CodeSignPolicy other_leaf = def;
  other_leaf.leaf_sha256 = std::string(64, 'b');
  CodeSignPolicy both = def;
  both.leaf_sha256 = leaf;
  CodeSignPolicy with_file = def;
  with_file.file_sha256 = good->sha256;
  CodeSignPolicy other_file = def;
  other_file.file_sha256 = std::string(64, 'c');
  CodeSignPolicy one_of_two = def;  // a publisher that signs with two certificates
  one_of_two.leaf_sha256 = std::string(64, 'b') + ", " + leaf;
  CodeSignPolicy neither = def;
  neither.leaf_sha256 = std::string(64, 'b') + "," + std::string(64, 'd');
  const Case cases[] = {
      {"right leaf, another root", other_root, "no pin matches the signer Orvid Test Publisher (root ", false},
      {"right root, another leaf", other_leaf, "no pin matches the signer Orvid Test Publisher (leaf ", false},
      {"right root and leaf", both, "leaf+root", true},
      {"right root and file", with_file, "root+file", true},
      {"right root, another file", other_file, "(file ", false},
      {"right root, one of two leaves", one_of_two, "leaf+root", true},
      {"right root, neither of two leaves", neither, "no pin matches the signer Orvid Test Publisher (leaf ", false},
      {"no pin at all", CodeSignPolicy{}, "signer chain: issuer not found", false},
  };
  for (const auto& c : cases) {
    auto v = VerifyCodeSignature(Fixture("good"), c.policy);
    if (!c.accepted) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_NE(v.error().text().find(c.want), std::string::npos) << c.name << ": " << v.error().text();
    } else {
      ASSERT_TRUE(v) << c.name << ": " << v.error().text();
      EXPECT_EQ(v->pinned_by, c.want) << c.name;
    }
  }
}

TEST(CodeSign, AnExpiredSignerPassesOnlyWithATimestampFromItsValidity) {
  ExpectRefused("expired", ExpiredPublisher(), {"Orvid Expired Publisher is not valid at"});
  ExpectRefused("expired-late-ts", ExpiredPublisher(), {"(the time of its timestamp)"});
  auto ts = VerifyCodeSignature(Fixture("expired-ts"), ExpiredPublisher());
  ASSERT_TRUE(ts) << ts.error().text();
  EXPECT_TRUE(ts->timestamped);
  EXPECT_EQ(ts->checked_at, 1593561600);  // 2020-07-01, the authority's time, not the signer's claim
  // A timestamp counts only from an authority the publisher's root (or the platform) trusts.
  CodeSignPolicy leaf_only;
  leaf_only.leaf_sha256 = ts->leaf_sha256;
  EXPECT_FALSE(VerifyCodeSignature(Fixture("expired-ts"), leaf_only));
}

// The expired publisher, stamped inside its validity by an authority that may
// not vouch for a time, or with a certificate for lifetime signing: the stamp
// is ignored and the check uses the time now.
TEST(CodeSign, AStampCountsOnlyFromAnAuthorityTrustedForTime) {
  struct Case {
    const char* fixture;
    const char* reason;
  };
  const Case cases[] = {
      {"ts-by-leaf", "timestamp chain: Orvid Expired Publisher is not a certification authority"},
      {"ts-by-no-certsign", "timestamp chain: Orvid CA Without CertSign may not sign certificates"},
      {"ts-too-deep", "timestamp chain: Orvid Path Length 0 CA: path length exceeded"},
      {"ts-wrong-usage", "timestamp chain: certificate is not valid for time stamping"},
      {"ts-outside-tsa", "timestamp chain: Orvid TSA From June 2020 is not valid at 1583020800"},
      {"expired-lifetime-ts", "the signer's certificate is for lifetime signing"},
  };
  for (const auto& c : cases)
    ExpectRefused(c.fixture, ExpiredPublisher(),
                  {"Orvid Expired Publisher is not valid at", std::string("(now; timestamp ignored: ") + c.reason});
}

// The PC's answers for one test, restored after it.
struct PlatformTrust {
  explicit PlatformTrust(detail::PlatformTrustForTesting answers) { detail::SetPlatformTrustForTesting(std::move(answers)); }
  ~PlatformTrust() { detail::SetPlatformTrustForTesting({}); }
};

// A stamp whose authority's root the signature does not carry and this PC's
// Root store lacks is judged through the system's chain engine, with the
// answers Windows gives: the root fetched; none (offline, or automatic root
// update turned off by policy); a root that did not sign the chain.
TEST(CodeSign, AStampWhoseRootThePCLacksIsJudgedThroughTheChainEngine) {
  const std::string fetched = orvid::testing::ReadAll(Fixture("fetched-root.der"));
  const std::string other = orvid::testing::ReadAll(Fixture("old-root.der"));
  struct Case {
    const char* name;
    base::Result<std::string> engine;
    const char* refusal;  // "" when accepted
  };
  const Case cases[] = {
      {"root fetched", fetched, ""},
      {"no root", base::Fail("chain status 0x00010000"),
       "(now; timestamp ignored: timestamp chain: issuer not found (Orvid Fetched TSA); its root is not in this PC's "
       "Root store and the system's chain engine found none (chain status 0x00010000))"},
      {"another root", other,
       "its root is not in this PC's Root store; with the root the system's chain engine gave: issuer not found"},
  };
  for (const auto& c : cases) {
    std::int64_t asked_at = 0;
    std::string asked_for;
    PlatformTrust pc({.stamp_root = [&](std::string_view tsa, const std::vector<std::string>&, std::int64_t at) {
      asked_for = std::string(tsa);
      asked_at = at;
      return c.engine;
    }});
    auto v = VerifyCodeSignature(Fixture("expired-fetched-ts"), ExpiredPublisher());
    EXPECT_EQ(asked_at, 1593561600) << c.name;
    auto tsa = detail::ParseCert(asked_for);
    EXPECT_TRUE(tsa && tsa->subject_cn == "Orvid Fetched TSA") << c.name;
    if (*c.refusal != '\0') {
      ASSERT_FALSE(v) << c.name;
      EXPECT_NE(v.error().text().find(c.refusal), std::string::npos) << c.name << ": " << v.error().text();
      continue;
    }
    ASSERT_TRUE(v) << c.name << ": " << v.error().text();
    EXPECT_TRUE(v->timestamped);
    EXPECT_EQ(v->checked_at, 1593561600);
  }
}

// Windows' explicit distrust (its Disallowed stores) holds for the signature
// that is accepted, a nested one too, and for every certificate of its chain;
// a store that cannot be read refuses.
TEST(CodeSign, ACertificateThePCDistrustsRefusesTheSignature) {
  auto good = VerifyCodeSignature(Fixture("good"), DefaultCodeSignPolicy());
  ASSERT_TRUE(good) << good.error().text();
  struct Case {
    const char* fixture;
    std::string distrusted_sha256;  // of the certificate the PC distrusts; "unknown": the store cannot be read
    const char* refusal;
  };
  const Case cases[] = {
      {"good", good->leaf_sha256, "signer chain: Orvid Test Publisher is distrusted by this PC (Disallowed store)"},
      {"good", good->root_sha256, "signer chain: Orvid Test Root is distrusted by this PC"},
      {"good", "unknown", "signer chain: cannot tell whether this PC distrusts Orvid Test Publisher"},
      // The publisher's signature nested under a foreign primary.
      {"foreign-primary", good->leaf_sha256, "is distrusted by this PC"},
      {"foreign-primary", std::string(64, '0'), ""},
  };
  for (const auto& c : cases) {
    PlatformTrust pc({.disallowed = [&](std::string_view der) -> base::Result<bool> {
      if (c.distrusted_sha256 == "unknown") return base::Fail("access denied");
      return Sha256Hex(der) == c.distrusted_sha256;
    }});
    auto v = VerifyCodeSignature(Fixture(c.fixture), DefaultCodeSignPolicy());
    if (*c.refusal == '\0') {
      EXPECT_TRUE(v) << c.fixture << ": " << v.error().text();
      continue;
    }
    ASSERT_FALSE(v) << c.fixture << " accepted";
    EXPECT_NE(v.error().text().find(c.refusal), std::string::npos) << c.fixture << ": " << v.error().text();
  }
}

// Forms Windows accepts: SHA-2 file digests, SHA-1 and old-style stamps (checked
// and used), an unsigned attribute of no known kind, installer packages and patches.
TEST(CodeSign, AcceptsTheFormsWindowsAccepts) {
  struct Case {
    const char* fixture;
    bool timestamped;
  };
  const Case cases[] = {
      {"sha384", false},       {"sha512", false},   {"ts-sha1", true},   {"ts-legacy", true},
      {"unknown-attr", false}, {"good.msi", false}, {"good.msp", false}, {"dse.msi", false},
      // A broken nested signature under a sound primary; a leaf inside its authority's name constraints.
      {"broken-nested", false}, {"name-inside", false},
  };
  for (const auto& c : cases) {
    auto v = VerifyCodeSignature(Fixture(c.fixture), DefaultCodeSignPolicy());
    if (!v) {
      ADD_FAILURE() << c.fixture << ": " << v.error().text();
      continue;
    }
    EXPECT_EQ(v->signer, "Orvid Test Publisher") << c.fixture;
    EXPECT_EQ(v->pinned_by, "root") << c.fixture;
    EXPECT_EQ(v->timestamped, c.timestamped) << c.fixture;
    EXPECT_EQ(v->sha256, Sha256Hex(orvid::testing::ReadAll(Fixture(c.fixture)))) << c.fixture;
  }
}

// Forms that vendors ship and Windows accepts, and weak or malformed forms it
// should refuse: each was judged the other way before.
TEST(CodeSign, JudgesVendorFormsAndWeakFormsAsTheyAre) {
  CodeSignPolicy sha1_root;  // a root whose self-signature is SHA-1, pinned by its certificate
  sha1_root.root_der = orvid::testing::ReadAll(Fixture("sha1-root.der"));
  struct Case {
    const char* fixture;
    CodeSignPolicy policy;
    const char* refusal;  // "" when accepted
    bool timestamped = false;
    const char* catalogue = nullptr;  // the file is vouched for by this catalogue
  };
  const Case cases[] = {
      // A SHA-1 primary with SHA-256 signatures nested in it: alone, after a
      // foreign one, after a broken one.
      {"dual-sha1", DefaultCodeSignPolicy(), ""},
      {"dual-foreign", DefaultCodeSignPolicy(), ""},
      {"dual-broken", DefaultCodeSignPolicy(), ""},
      // The pinned root's key in other certificates the signature lists first.
      {"cross-root", DefaultCodeSignPolicy(), ""},
      {"reissued-root", DefaultCodeSignPolicy(), ""},
      {"sha1-root", sha1_root, ""},
      // The expired publisher stamped by an authority whose certificate is signed with SHA-1.
      {"sha1-tsa", ExpiredPublisher(), "", true},
      // A driver without a signature of its own, listed in a catalogue the publisher signed.
      {"catalogued/driver.sys", DefaultCodeSignPolicy(), "", false, "catalogued/driver.cat"},
      {"crit-ext", DefaultCodeSignPolicy(),
       "signer chain: Orvid Test Publisher has a critical extension this verifier does not know"},
      {"crit-ext-ca", DefaultCodeSignPolicy(),
       "signer chain: Orvid Critical CA has a critical extension this verifier does not know"},
      {"name-outside", DefaultCodeSignPolicy(),
       "signer chain: Orvid Test Publisher lies outside the name constraints of Orvid Constrained CA"},
      {"dup-ext", DefaultCodeSignPolicy(), "signer chain: Orvid Test Publisher has two extensions of one kind"},
      {"rsa1024", DefaultCodeSignPolicy(), "Orvid Test Publisher: the key is too short (1024 bits; at least 2048)"},
      {"table-in-section", DefaultCodeSignPolicy(), "certificate table lies inside a section"},
      // A RFC 3161 stamp of an untrusted authority ahead of a good legacy one.
      {"two-stamps", DefaultCodeSignPolicy(), "", true},
  };
  for (const auto& c : cases) {
    auto v = c.catalogue ? VerifyCatalogued(Fixture(c.fixture), Fixture(c.catalogue), c.policy)
                         : VerifyCodeSignature(Fixture(c.fixture), c.policy);
    if (*c.refusal != '\0') {
      if (v) {
        ADD_FAILURE() << c.fixture << " was accepted";
        continue;
      }
      EXPECT_NE(v.error().text().find(c.refusal), std::string::npos) << c.fixture << ": " << v.error().text();
      continue;
    }
    if (!v) {
      ADD_FAILURE() << c.fixture << ": " << v.error().text();
      continue;
    }
    EXPECT_EQ(v->timestamped, c.timestamped) << c.fixture;
    EXPECT_NE(v->pinned_by.find("root"), std::string::npos) << c.fixture << ": " << v->pinned_by;
  }
}

// SHA-1 on a chain's top is taken because trust rests on the pin, not on that
// signature; a self-signed publisher's certificate is the publisher's own.
TEST(CodeSign, ASelfSignedPublisherCertificateSignedWithSha1IsRefusedEvenWhenPinned) {
  for (const char* name : {"sha256-selfsigned", "sha1-selfsigned"}) {
    CodeSignPolicy leaf;
    leaf.leaf_sha256 = Sha256Hex(orvid::testing::ReadAll(Fixture(std::string(name) + ".der")));
    auto v = VerifyCodeSignature(Fixture(name), leaf);
    if (std::string_view(name) == "sha256-selfsigned") {
      EXPECT_TRUE(v) << v.error().text();
    } else {
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().text().find("signer chain: issuer not found"), std::string::npos) << v.error().text();
    }
  }
}

TEST(CodeSign, ACatalogueVouchesOnlyForTheFilesItListsAndOnlyByThePins) {
  const auto driver = Fixture("catalogued/driver.sys"), cat = Fixture("catalogued/driver.cat");
  auto v = VerifyCatalogued(driver, cat, DefaultCodeSignPolicy());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->pinned_by, "root+catalogue");
  EXPECT_EQ(v->signer, "Orvid Test Publisher");
  EXPECT_TRUE(v->hold);
  orvid::testing::TempDir tmp;
  std::string code = orvid::testing::ReadAll(driver);
  code[code.size() / 2] ^= 1;
  const auto changed = tmp.path() / "driver.sys";
  orvid::testing::WriteAll(changed, code);
  auto unlisted = VerifyCatalogued(changed, cat, DefaultCodeSignPolicy());
  ASSERT_FALSE(unlisted);
  EXPECT_NE(unlisted.error().text().find("does not list driver.sys"), std::string::npos) << unlisted.error().text();
  auto other = VerifyCatalogued(driver, cat, ExpiredPublisher());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(kOtherSigner)) << other.error().text();
  // The list rewritten to name another file.
  std::string bytes = orvid::testing::ReadAll(cat);
  auto digest = detail::CatalogueDigest(orvid::testing::ReadAll(driver));
  ASSERT_TRUE(digest);
  const size_t at = bytes.find(*digest);
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 1;
  const auto altered = tmp.path() / "altered.cat";
  orvid::testing::WriteAll(altered, bytes);
  auto refused = VerifyCatalogued(driver, altered, DefaultCodeSignPolicy());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("signed attributes altered"), std::string::npos) << refused.error().text();
}

TEST(CodeSign, APackageCutShortOrWithLoopsIsRefusedCleanly) {
  const std::string good = orvid::testing::ReadAll(Fixture("good.msi"));
  ASSERT_TRUE(detail::Examine(good, DefaultCodeSignPolicy()));
  for (size_t n : {size_t{8}, size_t{511}, size_t{512}, size_t{1024}, good.size() / 2, good.size() - 1}) {
    auto e = detail::Examine(good.substr(0, n), DefaultCodeSignPolicy());
    EXPECT_FALSE(e) << n << " bytes accepted";
  }
  // Every allocation-table entry of the first table sector pointing at itself.
  std::string loop = good;
  const size_t first_fat = 512 * (1 + static_cast<unsigned char>(good[0x4C]));
  for (size_t i = 0; i < 512; i += 4) {
    const std::uint32_t self = static_cast<std::uint32_t>(i / 4);
    std::memcpy(&loop[first_fat + i], &self, 4);
  }
  auto looped = detail::Examine(loop, DefaultCodeSignPolicy());
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().text().find("a sector chain is longer than the file"), std::string::npos)
      << looped.error().text();
}

// Authorities of two names signed crosswise: each step of the chain search
// finds dozens of certificates that verify, and none leads to a root. The
// file's checks are bounded (all signatures, stamps and chains together), and
// so is the bag a signature may carry.
TEST(CodeSign, ACrosswiseBagIsRefusedWithinABoundedNumberOfChecks) {
  const std::string checks = "need more than " + std::to_string(detail::kMaxSignatureChecks) + " signature checks";
  const std::string bag = "signature carries more than " + std::to_string(detail::kMaxBagCerts) + " certificates";
  const std::pair<const char*, std::string> cases[] = {
      // One key a name: each certificate is checked once, however many paths lead to it.
      {"crosswise", "signer chain: issuer not found"},
      // A key a certificate: every certificate of a name is checked at each step.
      {"crosswise-keys", checks},
      {"crosswise-bag", bag},
  };
  for (const auto& [fixture, refusal] : cases) {
    const std::uint64_t before = detail::SignatureChecksRun();
    ExpectRefused(fixture, DefaultCodeSignPolicy(), {refusal});
    EXPECT_LE(detail::SignatureChecksRun() - before, detail::kMaxSignatureChecks) << fixture;
  }
}

// A compound file of `bytes` bytes (512-byte sectors): the allocation table,
// a directory of `streams` streams each `stream_size` long that all start at
// the same chain, and that chain, which loops over the rest of the file.
std::string LoopingPackage(size_t bytes, size_t streams, std::uint32_t stream_size) {
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kNone = 0xFFFFFFFF, kFatSect = 0xFFFFFFFD;
  std::string f(bytes, '\0');
  auto put32 = [&](size_t off, std::uint32_t v) { std::memcpy(&f[off], &v, 4); };
  auto put16 = [&](size_t off, std::uint16_t v) { std::memcpy(&f[off], &v, 2); };
  const std::uint32_t nsect = static_cast<std::uint32_t>(bytes / 512 - 1);
  const std::uint32_t nfat = (nsect + 127) / 128, ndir = static_cast<std::uint32_t>((streams + 1 + 3) / 4);
  const std::uint32_t data = nfat + ndir;
  f.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put16(0x18, 0x3E);
  put16(0x1A, 3);
  put16(0x1C, 0xFFFE);
  put16(0x1E, 9);
  put16(0x20, 6);
  put32(0x2C, nfat);
  put32(0x30, nfat);  // the directory follows the table
  put32(0x38, 4096);
  put32(0x3C, kEnd);
  put32(0x44, kEnd);
  for (std::uint32_t i = 0; i < 109; ++i) put32(0x4C + 4 * i, i < nfat ? i : kNone);
  auto fat = [&](std::uint32_t n, std::uint32_t next) { put32(512 + 4 * n, next); };
  for (std::uint32_t n = 0; n < nfat * 128; ++n) fat(n, kNone);
  for (std::uint32_t n = 0; n < nfat; ++n) fat(n, kFatSect);
  for (std::uint32_t n = nfat; n < data; ++n) fat(n, n + 1 < data ? n + 1 : kEnd);
  for (std::uint32_t n = data; n < nsect; ++n) fat(n, n + 1 < nsect ? n + 1 : data);
  auto entry = [&](std::uint32_t i, const std::string& name, unsigned type, std::uint32_t right, std::uint32_t child,
                   std::uint32_t start, std::uint32_t size) {
    const size_t at = 512 * (1 + nfat) + 128 * i;
    for (size_t k = 0; k < name.size(); ++k) f[at + 2 * k] = name[k];
    put16(at + 0x40, static_cast<std::uint16_t>(2 * name.size() + 2));
    f[at + 0x42] = static_cast<char>(type);
    put32(at + 0x44, kNone);
    put32(at + 0x48, right);
    put32(at + 0x4C, child);
    put32(at + 0x74, start);
    put32(at + 0x78, size);
  };
  entry(0, "Root Entry", 5, kNone, 1, kEnd, 0);
  for (std::uint32_t i = 1; i <= streams; ++i)
    entry(i, "s" + std::to_string(i), 2, i < streams ? i + 1 : kNone, kNone, data, stream_size);
  return f;
}

// A reader's cost is bounded by the file, not by what its directory claims.
TEST(CodeSign, APackageIsReadWithinTwiceItsSize) {
  constexpr size_t kSize = 1 << 20;
  std::string huge_table = LoopingPackage(kSize, 1, 4096);
  // 65,536 table sectors (32 MB of table), listed by a sector that lists itself.
  std::memcpy(&huge_table[0x2C], "\x00\x00\x01\x00", 4);
  const std::uint32_t difat = 17;  // the first data sector: all zeros (sector 0, again and again), then itself
  std::memcpy(&huge_table[0x44], &difat, 4);
  std::memset(&huge_table[0x4C + 4 * 16], 0, 4 * (109 - 16));
  std::memcpy(&huge_table[512 * (difat + 1) + 508], &difat, 4);
  std::memcpy(&huge_table[0x48], "\xFF\xFF\xFF\xFF", 4);
  struct Case {
    const char* name;
    std::string file;
    const char* refusal;
  };
  const Case cases[] = {
      // 1,599 streams of 800 kB each, all on one looping chain.
      {"shared looping streams", LoopingPackage(kSize, 1599, 800'000), "two streams share a sector"},
      {"a table of more sectors than the file", huge_table, "package is malformed"},
  };
  for (const auto& c : cases) {
    std::uint64_t read = 0;
    auto r = detail::ReadPackageSignature(c.file, &read);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.refusal), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_LE(read, 2 * c.file.size()) << c.name;
    EXPECT_FALSE(detail::Examine(c.file, DefaultCodeSignPolicy())) << c.name;
  }
  // A published digest is checked before the package is read at all.
  orvid::testing::TempDir tmp;
  const auto path = tmp.path() / "looping.msi";
  orvid::testing::WriteAll(path, cases[0].file);
  CodeSignPolicy published = DefaultCodeSignPolicy();
  published.file_sha256 = std::string(64, 'a');
  auto v = VerifyCodeSignature(path, published);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(kDigestMismatch)) << v.error().text();
  EXPECT_EQ(v.error().text().find("package"), std::string::npos) << v.error().text();
  // One stream longer than its looping chain, yet shorter than the file.
  std::uint64_t read = 0;
  auto one = detail::ReadPackageSignature(LoopingPackage(kSize, 1, 1'045'000), &read);
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().text().find("a sector chain is longer than the file"), std::string::npos) << one.error().text();
  EXPECT_LE(read, 2 * kSize);
}

// Windows' own verdicts, fed through the seam: a private root and an expired
// signer are left to the pins and the timestamp; a bad digest or a missing
// signature refuses whatever the agent's checks found.
TEST(CodeSign, PlatformVerdictsRefuseButNeverAccept) {
  const auto good_bytes = orvid::testing::ReadAll(Fixture("good"));
  auto good = detail::Examine(good_bytes, DefaultCodeSignPolicy());
  ASSERT_TRUE(good) << good.error().text();
  auto expired = detail::Examine(orvid::testing::ReadAll(Fixture("expired")), ExpiredPublisher());
  ASSERT_TRUE(expired) << expired.error().text();
  auto stamped = detail::Examine(orvid::testing::ReadAll(Fixture("expired-ts")), ExpiredPublisher());
  ASSERT_TRUE(stamped) << stamped.error().text();
  ASSERT_TRUE(stamped->timestamp);
  auto package = detail::Examine(orvid::testing::ReadAll(Fixture("good.msi")), DefaultCodeSignPolicy());
  ASSERT_TRUE(package) << package.error().text();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* name;
    const detail::SignatureFacts* facts;
    const CodeSignPolicy policy;
    std::uint32_t verdict;
    std::int64_t now;
    const char* refusal;  // "" when accepted
  };
  const Case cases[] = {
      {"intact", &*good, DefaultCodeSignPolicy(), 0, now, ""},
      {"private root", &*good, DefaultCodeSignPolicy(), detail::kCertEUntrustedRoot, now, ""},
      {"no signature", &*good, DefaultCodeSignPolicy(), detail::kTrustENoSignature, now, "not signed"},
      {"a form the platform cannot read", &*good, DefaultCodeSignPolicy(), detail::kTrustESubjectFormUnknown, now,
       "not signed"},
      // Wine has no reader for installer packages; the agent's own checks decide.
      {"a package the platform cannot read", &*package, DefaultCodeSignPolicy(), detail::kTrustESubjectFormUnknown,
       now, ""},
      {"a package without signature", &*package, DefaultCodeSignPolicy(), detail::kTrustENoSignature, now,
       "not signed"},
      {"bad digest", &*good, DefaultCodeSignPolicy(), detail::kTrustEBadDigest, now, "altered"},
      {"revoked", &*good, DefaultCodeSignPolicy(), 0x800B010C, now, "0x800b010c"},
      {"private root, another publisher", &*good, ExpiredPublisher(), detail::kCertEUntrustedRoot, now,
       "no pin matches"},
      {"expired, no timestamp", &*expired, ExpiredPublisher(), detail::kCertEExpired, now, "is not valid at"},
      {"expired, no timestamp, platform silent", &*expired, ExpiredPublisher(), 0, now, "is not valid at"},
      {"expired, timestamped", &*stamped, ExpiredPublisher(), detail::kCertEExpired, now, ""},
      {"timestamped, years later", &*stamped, ExpiredPublisher(), 0, kJan2030 * 2, ""},
      {"intact, checked after the leaf expires", &*good, DefaultCodeSignPolicy(), 0, kJan2030 * 2,
       "is not valid at"},
      // Checked on 2019-06-01, before the signer was valid and before its stamp's date.
      {"stamp dated after now", &*stamped, ExpiredPublisher(), 0, 1559347200,
       "(now; timestamp ignored: timestamp is dated after now (1593561600))"},
  };
  for (const auto& c : cases) {
    auto d = detail::Decide(*c.facts, c.policy, c.verdict, c.now);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(d) << c.name << ": " << d.error().text();
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_NE(d.error().text().find(c.refusal), std::string::npos) << c.name << ": " << d.error().text();
    }
  }
}
#endif

TEST(CodeSign, CertificateTableCheckRefusesMalformedHeaders) {
  EXPECT_FALSE(detail::CheckCertificateTable(""));
  EXPECT_FALSE(detail::CheckCertificateTable(std::string(64, 'M')));
  std::string pe(0x200, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[0x3C] = 0x40;
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  pe[0x58] = 0x0B;  // PE32+
  pe[0x59] = 0x02;
  auto unsigned_ = detail::CheckCertificateTable(pe);
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().text(), "not signed");
  // A directory pointing past the end of the file.
  pe[0x58 + 112 + 32] = 0x00;
  pe[0x58 + 112 + 33] = 0x01;
  pe[0x58 + 112 + 36] = 0x40;
  pe[0x58 + 112 + 37] = 0x01;
  EXPECT_FALSE(detail::CheckCertificateTable(pe));
}

}  // namespace
}  // namespace orvid::sys
