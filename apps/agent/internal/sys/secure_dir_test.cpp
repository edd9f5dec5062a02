#include "internal/sys/secure_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace orvid::sys {
namespace {

// Folders as Windows answers for them: an object with an id, an owner and a
// lock; a name leads to one object, a junction is an object of its own whose
// target is never opened through it. Users may replace a name only while the
// object it names is theirs and not yet locked.
struct FakeWindows : securedir::Ops {
  struct Node {
    std::uint64_t id;
    bool dir = true;
    bool reparse = false;
    std::string owner = "user";
    bool locked = false;
  };
  std::map<std::uint64_t, Node> nodes;
  std::map<std::string, std::uint64_t> names;
  std::map<int, std::uint64_t> handles;
  std::uint64_t next = 1;
  int opens = 0;
  std::function<void(int opens)> afterOpen;  // the racing user
  std::function<void()> afterCreate;

  std::uint64_t Add(const std::string& name, Node n) {
    n.id = next++;
    nodes[n.id] = n;
    names[name] = n.id;
    return n.id;
  }
  // The user swaps the name for a junction, when the object is still theirs.
  bool UserSwapsForJunction(const std::string& name) {
    auto it = names.find(name);
    if (it != names.end()) {
      const Node& n = nodes[it->second];
      if (n.owner != "user" || n.locked) return false;
      names["moved-away"] = it->second;
    }
    Add(name, Node{0, false, true, "user", false});
    return true;
  }

  base::Status Create(const std::filesystem::path& p) override {
    if (!names.count(p.string())) Add(p.string(), Node{0, true, false, "SYSTEM", false});
    if (afterCreate) afterCreate();
    return base::Ok();
  }
  base::Result<int> Open(const std::filesystem::path& p) override {
    auto it = names.find(p.string());
    if (it == names.end()) return base::Fail("not found");
    const int h = static_cast<int>(handles.size()) + 1;
    handles[h] = it->second;
    ++opens;
    if (afterOpen) afterOpen(opens);
    return h;
  }
  base::Result<securedir::DirInfo> Info(int h) override {
    const Node& n = nodes.at(handles.at(h));
    return securedir::DirInfo{n.reparse, n.dir, 7, n.id};
  }
  base::Status Lock(int h) override {
    Node& n = nodes.at(handles.at(h));
    n.owner = "Administrators";
    n.locked = true;
    return base::Ok();
  }
  void Close(int) override {}
};

const std::string kDir = "C:\\ProgramData\\Orvid";

TEST(SecureDir, LocksTheFolderItselfAndNeverAJunctionsTarget) {
  struct Case {
    const char* name;
    std::function<void(FakeWindows&)> setup;
    bool ok;
  } cases[] = {
      {"missing: made and locked", [](FakeWindows&) {}, true},
      {"made first by a user: taken over",
       [](FakeWindows& w) { w.Add(kDir, FakeWindows::Node{0, true, false, "user", false}); }, true},
      {"a junction already there", [](FakeWindows& w) { w.UserSwapsForJunction(kDir); }, false},
      {"swapped for a junction before the open",
       [](FakeWindows& w) {
         w.Add(kDir, FakeWindows::Node{0, true, false, "user", false});
         w.afterCreate = [&w] { ASSERT_TRUE(w.UserSwapsForJunction(kDir)); };
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows w;
    const std::uint64_t target = w.Add("C:\\Windows\\System32", FakeWindows::Node{0, true, false, "TrustedInstaller", false});
    c.setup(w);
    auto st = securedir::LockWith(w, kDir);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
    if (!st) {
      EXPECT_TRUE(st.error().Is(kNotPlainFile)) << st.error().text();
    }
    EXPECT_FALSE(w.nodes[target].locked);
    EXPECT_EQ(w.nodes[target].owner, "TrustedInstaller");
    const auto& now = w.nodes[w.names[kDir]];
    if (c.ok) {
      EXPECT_TRUE(now.locked);
      EXPECT_EQ(now.owner, "Administrators");
      // Locked: the user can no longer swap it.
      EXPECT_FALSE(w.UserSwapsForJunction(kDir));
    }
    for (const auto& [id, n] : w.nodes) EXPECT_FALSE(n.reparse && n.locked);
  }
}

TEST(SecureDir, AFolderReplacedAfterTheOpenIsReported) {
  FakeWindows w;
  w.Add(kDir, FakeWindows::Node{0, true, false, "user", false});
  // Between the open and the lock the user moves the folder away: the lock
  // still lands on the folder the handle holds, and the name no longer leads
  // to it.
  w.afterOpen = [&w](int n) {
    if (n == 1) {
      w.names["moved-away"] = w.names[kDir];
      w.Add(kDir, FakeWindows::Node{0, false, true, "user", false});
    }
  };
  auto st = securedir::LockWith(w, kDir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotPlainFile)) << st.error().text();
  EXPECT_TRUE(w.nodes[w.names["moved-away"]].locked);
  EXPECT_FALSE(w.nodes[w.names[kDir]].locked);
}

}  // namespace
}  // namespace orvid::sys
