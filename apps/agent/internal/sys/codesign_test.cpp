#include "internal/sys/codesign.h"

#include <gtest/gtest.h>

#include "internal/sys/crypto.h"
#include "testing/helpers.h"

namespace orvid::sys {
namespace {

#ifdef ORVID_CODESIGN_FIXTURES
std::filesystem::path Fixture(const std::string& name) {
  return std::filesystem::path(ORVID_CODESIGN_FIXTURES) / (name + ".exe");
}

TEST(CodeSign, FileSignedByThePinnedPublisherIsAccepted) {
  auto v = VerifyCodeSignature(Fixture("good"), DefaultCodeSignPolicy());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->sha256, Sha256Hex(orvid::testing::ReadAll(Fixture("good"))));
  EXPECT_EQ(v->root_sha256, DefaultCodeSignPolicy().root_sha256);
  EXPECT_TRUE(v->pinned_by == "root" || v->pinned_by == "leaf") << v->pinned_by;
  EXPECT_TRUE(v->hold);
}

TEST(CodeSign, RefusesEveryFileNotSignedByThePinnedPublisher) {
  struct Case {
    const char* fixture;
    const char* reason;  // a word of the refusal (the Win32 check's wording)
  };
  const Case cases[] = {
      {"unsigned", "not signed"},
      {"selfsigned", "signer chain"},
      {"foreign", "signer chain"},
      {"nousage", "code signing"},
      {"code", "altered"},
      {"resource", "altered"},
      {"certtable", "certificate table"},
      {"truncated", ""},
  };
  for (const auto& c : cases) {
    auto v = VerifyCodeSignature(Fixture(c.fixture), DefaultCodeSignPolicy());
    ASSERT_FALSE(v) << c.fixture << " was accepted";
#ifdef _WIN32
    EXPECT_NE(v.error().text().find(c.reason), std::string::npos) << c.fixture << ": " << v.error().text();
#endif
  }
}

TEST(CodeSign, AnotherPinRefusesAGoodSignature) {
  // The file is well signed, but not by the publisher this policy pins.
  CodeSignPolicy other;
  other.root_sha256 = std::string(64, 'a');
  auto v = VerifyCodeSignature(Fixture("good"), other);
  EXPECT_FALSE(v);
  auto none = VerifyCodeSignature(Fixture("good"), CodeSignPolicy{});
  EXPECT_FALSE(none);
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
