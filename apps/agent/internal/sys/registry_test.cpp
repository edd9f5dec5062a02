#include "internal/sys/registry.h"

#include <gtest/gtest.h>

#include <memory>

#include "internal/sys/process.h"
#include "testing/helpers.h"

namespace orvid::sys::registry {
namespace {

// A private key per test; the stand-in also gets a private root.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<orvid::testing::TempDir>();
    env_ = std::make_unique<orvid::testing::ScopedEnv>("ORVID_STANDIN_ROOT", root_->path().string());
    // The process id and the test name make the key unique, so test processes running at the same
    // time do not touch each other's values in a real registry.
    base_ = Key{Hive::CurrentUser, "Software\\OrvidSysTest-" + std::to_string(CurrentPid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  }
  // The status is dropped on purpose: a test that created nothing gets "not found" here. The
  // members are still alive at this point, so the delete goes to the private root.
  void TearDown() override { (void)DeleteTree(base_); }
  Key Sub(const std::string& rel) const { return Key{base_.hive, base_.path + "\\" + rel, base_.view}; }

  // Declared before env_ and so destroyed after it; the folder outlives the setting that points to
  // it.
  std::unique_ptr<orvid::testing::TempDir> root_;
  std::unique_ptr<orvid::testing::ScopedEnv> env_;
  Key base_;
};

TEST_F(RegistryTest, TypedValuesRoundTrip) {
  Key k = Sub("Values");
  ASSERT_TRUE(SetString(k, "Name", "Орвид агент"));
  ASSERT_TRUE(SetExpandString(k, "Path", "%ProgramFiles%\\Orvid"));
  ASSERT_TRUE(SetDWord(k, "Count", 0xFFFFFFFFu));
  ASSERT_TRUE(SetQWord(k, "Big", 0x1122334455667788ull));
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  ASSERT_TRUE(SetBinary(k, "Blob", std::string("\0\x01\xfe", 3)));
  ASSERT_TRUE(SetMultiString(k, "List", {"один", "two"}));
  // The empty name is the key's default value, read back below by GetDefault.
  ASSERT_TRUE(SetString(k, "", "default text"));

  EXPECT_EQ(GetString(k, "name").value_or("?"), "Орвид агент");  // names ignore case
  auto path = GetValue(k, "Path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->type, ValueType::ExpandString);
  EXPECT_EQ(path->text, "%ProgramFiles%\\Orvid");  // not expanded
  EXPECT_EQ(GetDWord(k, "Count").value_or(0), 0xFFFFFFFFu);
  EXPECT_EQ(GetQWord(k, "Big").value_or(0), 0x1122334455667788ull);
  // A DWORD may be read as a QWORD, widened without sign extension.
  EXPECT_EQ(GetQWord(k, "Count").value_or(0), 0xFFFFFFFFull);
  EXPECT_EQ(GetBinary(k, "Blob").value_or(""), std::string("\0\x01\xfe", 3));
  EXPECT_EQ(GetMultiString(k, "List").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"один", "two"}));
  EXPECT_EQ(GetDefault(k).value_or("?"), "default text");

  // Wrong type, missing value, missing key.
  EXPECT_FALSE(GetDWord(k, "Name"));
  EXPECT_FALSE(GetString(k, "Count"));
  auto missing = GetString(k, "Nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
  EXPECT_TRUE(GetString(Sub("NoKey"), "x").error().Is(base::kNotFound));
  // Overwrite changes the type.
  ASSERT_TRUE(SetDWord(k, "Name", 7));
  EXPECT_EQ(GetDWord(k, "Name").value_or(0), 7u);
  // Values Windows would truncate are refused.
  EXPECT_FALSE(SetMultiString(k, "Bad", {"a", "", "b"}));
  EXPECT_FALSE(SetString(k, "Bad", std::string("a\0b", 3)));
}

TEST_F(RegistryTest, ListDeleteAndTree) {
  // Neither Tree nor A exists yet; writing a value creates the whole chain of keys.
  ASSERT_TRUE(SetString(Sub("Tree\\A\\Deep"), "v", "1"));
  ASSERT_TRUE(SetString(Sub("Tree\\B"), "v", "2"));
  ASSERT_TRUE(SetDWord(Sub("Tree"), "x", 1));
  ASSERT_TRUE(SetDWord(Sub("Tree"), "y", 2));
  ASSERT_TRUE(CreateKey(Sub("Empty")));
  EXPECT_TRUE(KeyExists(Sub("Empty")));

  auto subs = ListSubkeys(Sub("Tree"));
  ASSERT_TRUE(subs);
  std::sort(subs->begin(), subs->end());
  EXPECT_EQ(*subs, (std::vector<std::string>{"A", "B"}));
  auto names = ListValueNames(Sub("Tree"));
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"x", "y"}));

  // Removes "x" by another case; the second delete then shows that it is really gone.
  ASSERT_TRUE(DeleteValue(Sub("Tree"), "X"));
  EXPECT_TRUE(DeleteValue(Sub("Tree"), "x").error().Is(base::kNotFound));
  EXPECT_EQ(ListValueNames(Sub("Tree")).value_or(std::vector<std::string>{"?"}), (std::vector<std::string>{"y"}));

  ASSERT_TRUE(DeleteTree(Sub("tree\\a")));
  EXPECT_FALSE(KeyExists(Sub("Tree\\A\\Deep")));
  EXPECT_FALSE(KeyExists(Sub("Tree\\A")));
  EXPECT_TRUE(KeyExists(Sub("Tree\\B")));
  ASSERT_TRUE(DeleteTree(Sub("Tree")));
  EXPECT_FALSE(KeyExists(Sub("Tree")));
  EXPECT_TRUE(DeleteTree(Sub("Tree")).error().Is(base::kNotFound));
  EXPECT_TRUE(ListSubkeys(Sub("Tree")).error().Is(base::kNotFound));
}

// Arms the hook before a write and before a delete, checking each time that the old state is still
// readable. The last write succeeds without any reset, so the failure applies to one change only.
TEST_F(RegistryTest, InjectedWriteFailureChangesNothing) {
  Key k = Sub("Fault");
  ASSERT_TRUE(SetString(k, "v", "old"));
  orvid::sys::testing::FailNextRegistryWrite();
  EXPECT_FALSE(SetString(k, "v", "new"));
  EXPECT_EQ(GetString(k, "v").value_or("?"), "old");
  orvid::sys::testing::FailNextRegistryWrite();
  EXPECT_FALSE(DeleteTree(k));
  EXPECT_TRUE(KeyExists(k));
  ASSERT_TRUE(SetString(k, "v", "new"));
  EXPECT_EQ(GetString(k, "v").value_or("?"), "new");
}

}  // namespace
}  // namespace orvid::sys::registry
