#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/resources/kit.h"
#include "testing/helpers.h"

namespace orvid::resources {
namespace {

namespace fs = std::filesystem;

#ifdef ORVID_CODESIGN_FIXTURES
fs::path Fx(const std::string& name) { return fs::path(ORVID_CODESIGN_FIXTURES) / name; }

// A kit's unpacked folder: the vendor's setup, its installer package and patch
// signed in their own form, and a runtime signed by Microsoft.
class KitCode : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "vcredist");
    fs::copy_file(Fx("good.exe"), dir / "AvPKISetup2.exe");
    fs::copy_file(Fx("good.msi"), dir / "avest.msi");
    fs::copy_file(Fx("good.msp"), dir / "avest-update.msp");
    fs::copy_file(Fx("microsoft.exe"), dir / "vcredist" / "msvcp140.dll");
    ms.root_der = orvid::testing::ReadAll(Fx("ms-root.der"));
  }
  orvid::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  sys::CodeSignPolicy ms;
  const std::string runtime = base::PathU8(fs::path("vcredist") / "msvcp140.dll");
};

TEST_F(KitCode, PackagesPassByTheirOwnSignatureAndMicrosoftFilesOnlyByMicrosoftsPin) {
  // The build carries no pin for Microsoft: its file is refused by name.
  auto none = verifyKitCode(dir);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text().starts_with(runtime + ": ")) << none.error().text();
  EXPECT_TRUE(base::Contains(none.error().text(), "Microsoft Corporation")) << none.error().text();
  EXPECT_TRUE(base::Contains(none.error().text(), "no pin is configured for Microsoft's signatures"))
      << none.error().text();

  {
    auto with_ms = verifyKitCode(dir, ms);
    ASSERT_TRUE(with_ms) << with_ms.error().text();
    ASSERT_EQ(with_ms->size(), 4u);
    for (const auto& v : *with_ms) EXPECT_TRUE(v.hold) << base::PathU8(v.path);
  }

  sys::CodeSignPolicy other;  // a Microsoft pin that is not this signer's root
  other.root_der = orvid::testing::ReadAll(Fx("old-root.der"));
  auto wrong = verifyKitCode(dir, other);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Contains(wrong.error().text(), "by Microsoft's pin: ")) << wrong.error().text();

  // An altered package is refused for what it is, whatever pins there are.
  fs::copy_file(Fx("altered.msi"), dir / "avest.msi", fs::copy_options::overwrite_existing);
  auto altered = verifyKitCode(dir, ms);
  ASSERT_FALSE(altered);
  EXPECT_TRUE(altered.error().text().starts_with("avest.msi: ")) << altered.error().text();
  EXPECT_TRUE(base::Contains(altered.error().text(), "altered after signing")) << altered.error().text();
  EXPECT_FALSE(base::Contains(altered.error().text(), "Microsoft")) << altered.error().text();
}

// A token driver as its vendor ships it: the driver signed only through its
// catalogue, a tool signed by the vendor itself.
TEST_F(KitCode, ADriverPassesByItsCatalogueAndASecondVendorByItsOwnPin) {
  fs::create_directories(dir / "driver");
  fs::copy_file(Fx("catalogued/driver.sys"), dir / "driver" / "token.sys");
  const KitPublisher microsoft{"Microsoft's", ms};
  auto alone = verifyKitCode(dir, std::vector<KitPublisher>{microsoft});
  ASSERT_FALSE(alone);
  EXPECT_TRUE(alone.error().text().starts_with(base::PathU8(fs::path("driver") / "token.sys") + ": "))
      << alone.error().text();
  EXPECT_TRUE(base::Contains(alone.error().text(), "not signed")) << alone.error().text();
  // A catalogue that lists it, signed by a publisher the kit does not pin, vouches for nothing.
  fs::copy_file(Fx("foreign-driver.cat"), dir / "driver" / "token.cat");
  auto foreign = verifyKitCode(dir, std::vector<KitPublisher>{microsoft});
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(base::Contains(foreign.error().text(), "by a catalogue: catalogue token.cat: signer chain"))
      << foreign.error().text();

  // The catalogue lists the driver by its hash, whatever it is named.
  fs::copy_file(Fx("catalogued/driver.cat"), dir / "driver" / "token.cat", fs::copy_options::overwrite_existing);
  {
    auto listed = verifyKitCode(dir, std::vector<KitPublisher>{microsoft});
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), 5u);
    for (const auto& v : *listed)
      if (v.path.filename() == "token.sys") EXPECT_EQ(v.pinned_by, "root+catalogue");
  }  // the files are held while the result lives

  // One catalogue at the driver package's root for the binaries in its
  // architecture folders; one outside the kit vouches for nothing.
  fs::create_directories(dir / "driver" / "x64");
  fs::rename(dir / "driver" / "token.sys", dir / "driver" / "x64" / "token.sys");
  {
    auto up = verifyKitCode(dir, std::vector<KitPublisher>{microsoft});
    ASSERT_TRUE(up) << up.error().text();
    EXPECT_EQ(up->size(), 5u);
  }
  fs::rename(dir / "driver" / "token.cat", dir / "token.cat");
  {  // the kit here is the driver folder alone
    auto outside = verifyKitCode(dir / "driver", std::vector<KitPublisher>{microsoft});
    ASSERT_FALSE(outside);
    EXPECT_TRUE(base::Contains(outside.error().text(), "no catalogue of the kit lists it")) << outside.error().text();
  }
  fs::rename(dir / "token.cat", dir / "driver" / "token.cat");
  fs::rename(dir / "driver" / "x64" / "token.sys", dir / "driver" / "token.sys");

  // The second vendor's file (here the one under the other test root) passes by that vendor's pins alone.
  fs::remove(dir / "vcredist" / "msvcp140.dll");
  fs::copy_file(Fx("microsoft.exe"), dir / "driver" / "tokentool.exe");
  auto no_vendor_pin = verifyKitCode(dir, std::vector<KitPublisher>{{"the token driver vendor's", {}}});
  ASSERT_FALSE(no_vendor_pin);
  EXPECT_TRUE(base::Contains(no_vendor_pin.error().text(), "no pin is configured for the token driver vendor's"))
      << no_vendor_pin.error().text();
  auto by_vendor = verifyKitCode(dir, std::vector<KitPublisher>{{"Microsoft's", {}}, {"the token driver vendor's", ms}});
  ASSERT_TRUE(by_vendor) << by_vendor.error().text();
}
#endif

}  // namespace
}  // namespace orvid::resources
