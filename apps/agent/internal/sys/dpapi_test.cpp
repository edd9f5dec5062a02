#include "internal/sys/dpapi.h"

#include <gtest/gtest.h>

#include "internal/sys/crypto.h"

namespace orvid::sys {
namespace {

TEST(Dpapi, RoundTripAndHonestMarking) {
  // The explicit length keeps the embedded null, which would otherwise end the literal: 4 + 1 + 5
  // bytes, as ö takes two in UTF-8.
  const std::string secret = std::string("p@ss\0wörd", 10);
  for (ProtectScope scope : {ProtectScope::Machine, ProtectScope::CurrentUser}) {
    auto blob = Protect(secret, scope);
    ASSERT_TRUE(blob) << blob.error().text();
    if (ProtectionIsReal()) {
      EXPECT_EQ(blob->find("p@ss"), std::string::npos) << "plaintext visible in the blob";
      EXPECT_FALSE(blob->starts_with(kUnprotectedMarker));
    } else {
      EXPECT_TRUE(blob->starts_with(kUnprotectedMarker));
    }
    auto back = Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, secret);
  }
}

TEST(Dpapi, GarbageIsRefused) {
  auto rnd = RandomBytes(64);
  ASSERT_TRUE(rnd);
  for (const std::string& garbage : {std::string(), std::string("hello"), *rnd}) {
    EXPECT_FALSE(Unprotect(garbage)) << garbage.size();
  }
}

TEST(Crypto, Sha256RandomAndPasswordFingerprint) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(PasswordForLog("secret"), "len=6 fp=2bb80d53");
  // An empty password still gets a fingerprint: the first eight digits of the empty-input digest
  // checked above.
  EXPECT_EQ(PasswordForLog(""), "len=0 fp=e3b0c442");
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // The fallback "x" tells a failed call apart from a successful empty result.
  EXPECT_EQ(RandomBytes(0).value_or("x"), "");
}

}  // namespace
}  // namespace orvid::sys
