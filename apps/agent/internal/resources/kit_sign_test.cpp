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
#endif

}  // namespace
}  // namespace orvid::resources
