#include "internal/sys/secure_dir.h"

#include <gtest/gtest.h>

#include "internal/sys/admin_dir.h"
#include "testing/helpers.h"

#include <functional>
#include <map>
#include <set>

namespace orvid::sys {
namespace {

// Folders as Windows answers for them: an object with an id, an owner and a
// lock; a name leads to one object, a junction is an object of its own whose
// target is never opened through it. Users may replace a name only while the
// object it names is theirs and not yet locked. A handle its owner opened
// before keeps its rights whatever the owner and ACL become; one opened
// without delete sharing stops the object being renamed.
struct FakeWindows : securedir::Ops {
  struct Node {
    std::uint64_t id;
    bool dir = true;
    bool reparse = false;
    std::string owner = "user";
    bool locked = false;
    bool userHandle = false;     // the user holds it open with WRITE_DAC
    bool userDenyDelete = false;  // ... and without delete sharing
    securedir::Access access = securedir::Access::kShared;
    // Its ACL grants its owner alone: administrators are refused WRITE_DAC
    // and READ_CONTROL, and get DELETE only through the parent's
    // delete-child right (none where the parent does not grant it).
    bool shutOut = false;
    bool parentGrantsDelete = true;
  };
  std::map<std::uint64_t, Node> nodes;
  std::map<std::string, std::uint64_t> names;
  std::map<int, std::uint64_t> handles;
  std::set<int> moveOnly;  // opened with DELETE alone
  std::uint64_t next = 1;
  int opens = 0, creates = 0;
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
  // What the user can do through a handle held from before: grant
  // themselves control again, whoever owns the object by now.
  bool UserRegainsControl(const std::string& name) {
    auto it = names.find(name);
    return it != names.end() && nodes[it->second].userHandle;
  }

  base::Result<bool> Create(const std::filesystem::path& p, securedir::Access a) override {
    ++creates;
    bool made = false;
    if (!names.count(p.string())) {
      Node n{0, true, false, "Administrators", false};
      n.access = a;
      Add(p.string(), n);
      made = true;
    }
    if (afterCreate) afterCreate();
    return made;
  }
  base::Result<int> Open(const std::filesystem::path& p) override {
    auto it = names.find(p.string());
    if (it == names.end()) return base::Fail("not found");
    if (nodes[it->second].shutOut) return base::FailKind(std::string(base::kAccessDenied), "Access is denied.");
    const int h = static_cast<int>(handles.size()) + 1;
    handles[h] = it->second;
    ++opens;
    if (afterOpen) afterOpen(opens);
    return h;
  }
  base::Result<int> OpenToMove(const std::filesystem::path& p) override {
    auto it = names.find(p.string());
    if (it == names.end()) return base::Fail("not found");
    if (!nodes[it->second].parentGrantsDelete) return base::FailKind(std::string(base::kAccessDenied), "Access is denied.");
    const int h = static_cast<int>(handles.size()) + 1;
    handles[h] = it->second;
    moveOnly.insert(h);
    return h;
  }
  base::Result<securedir::DirInfo> Info(int h) override {
    const Node& n = nodes.at(handles.at(h));
    // Without READ_CONTROL the owner cannot be read.
    const bool trusted = !moveOnly.count(h) && (n.owner == "Administrators" || n.owner == "SYSTEM");
    return securedir::DirInfo{n.reparse, n.dir, 7, n.id, trusted};
  }
  base::Status Lock(int h, securedir::Access a) override {
    if (moveOnly.count(h)) return base::FailKind(std::string(base::kAccessDenied), "Access is denied.");
    Node& n = nodes.at(handles.at(h));
    n.owner = "Administrators";
    n.locked = true;
    n.access = a;
    return base::Ok();
  }
  base::Status MoveAside(int h, const std::filesystem::path& to) override {
    const std::uint64_t id = handles.at(h);
    if (nodes[id].userDenyDelete) return base::Fail("The process cannot access the file because it is being used by another process.");
    for (auto it = names.begin(); it != names.end(); ++it) {
      if (it->second == id) {
        names.erase(it);
        break;
      }
    }
    names[to.string()] = id;
    return base::Ok();
  }
  void Close(int) override {}
};

const std::string kDir = "C:\\ProgramData\\Orvid";

// Whatever is found under the name and is not a folder of Administrators or
// SYSTEM is set aside and the folder made anew; a junction's target is never
// touched, and the folder in use is never one a user still holds.
TEST(SecureDir, LocksOnlyAFolderOfItsOwnAndNeverAJunctionsTarget) {
  struct Case {
    const char* name;
    std::function<void(FakeWindows&)> setup;
  } cases[] = {
      {"missing: made and locked", [](FakeWindows&) {}},
      {"made first by a user, still held open by them",
       [](FakeWindows& w) { w.Add(kDir, FakeWindows::Node{0, true, false, "user", false, true}); }},
      {"a junction already there", [](FakeWindows& w) { w.UserSwapsForJunction(kDir); }},
      {"a file in its place", [](FakeWindows& w) { w.Add(kDir, FakeWindows::Node{0, false, false, "user", false}); }},
      {"swapped for a junction before the open",
       [](FakeWindows& w) {
         w.Add(kDir, FakeWindows::Node{0, true, false, "user", false});
         w.afterCreate = [&w] {
           if (w.creates == 1) {
             ASSERT_TRUE(w.UserSwapsForJunction(kDir));
           }
         };
       }},
      {"an administrators' folder from before",
       [](FakeWindows& w) { w.Add(kDir, FakeWindows::Node{0, true, false, "Administrators", false}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows w;
    const std::uint64_t target = w.Add("C:\\Windows\\System32", FakeWindows::Node{0, true, false, "TrustedInstaller", false});
    c.setup(w);
    auto st = securedir::LockWith(w, kDir, securedir::Access::kAdminOnly);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_FALSE(w.nodes[target].locked);
    EXPECT_EQ(w.nodes[target].owner, "TrustedInstaller");
    const auto& now = w.nodes[w.names[kDir]];
    EXPECT_TRUE(now.locked);
    EXPECT_TRUE(now.dir && !now.reparse);
    EXPECT_EQ(now.owner, "Administrators");
    EXPECT_EQ(now.access, securedir::Access::kAdminOnly);
    // Locked and never the user's: the user can neither swap it nor take
    // it back through an old handle.
    EXPECT_FALSE(w.UserSwapsForJunction(kDir));
    EXPECT_FALSE(w.UserRegainsControl(kDir));
    for (const auto& [id, n] : w.nodes) EXPECT_FALSE(n.reparse && n.locked);
  }
}

// Someone else's folder that cannot be moved (held without delete sharing)
// is neither taken over nor used: a clear refusal, nothing made or locked.
TEST(SecureDir, AForeignFolderThatCannotBeMovedStopsTheStep) {
  FakeWindows w;
  const std::uint64_t theirs = w.Add(kDir, FakeWindows::Node{0, true, false, "user", false, true, true});
  auto st = securedir::LockWith(w, kDir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kNotPlainFile)) << st.error().text();
  EXPECT_NE(st.error().text().find("owned by someone else, and it cannot be moved aside"), std::string::npos)
      << st.error().text();
  EXPECT_EQ(w.names[kDir], theirs);
  EXPECT_FALSE(w.nodes[theirs].locked);
  EXPECT_EQ(w.nodes[theirs].owner, "user");
  EXPECT_EQ(w.nodes.size(), 1u);
}

// What a user made first with an ACL that grants only themselves (a
// folder, a file) refuses administrators the rights to lock it; it is set
// aside through a handle opened with DELETE alone and the folder made anew.
// Where even that is refused, the step fails with a line naming the folder.
TEST(SecureDir, AnEntryShutToAdministratorsIsSetAside) {
  struct Case {
    const char* name;
    bool dir, parentGrantsDelete;
  } cases[] = {
      {"a folder", true, true},
      {"a file", false, true},
      {"a folder, no delete-child right on the parent", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows w;
    FakeWindows::Node n{0, c.dir, false, "user", false};
    n.shutOut = true;
    n.parentGrantsDelete = c.parentGrantsDelete;
    const std::uint64_t theirs = w.Add(kDir, n);
    auto st = securedir::LockWith(w, kDir, securedir::Access::kAdminOnly);
    EXPECT_EQ(w.nodes[theirs].owner, "user");
    EXPECT_FALSE(w.nodes[theirs].locked);
    if (!c.parentGrantsDelete) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kNotPlainFile));
      EXPECT_EQ(st.error().text().rfind(kDir + ": someone else's, shut to administrators", 0), 0u) << st.error().text();
      EXPECT_EQ(w.names[kDir], theirs);
      EXPECT_EQ(w.nodes.size(), 1u);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    const auto& now = w.nodes[w.names[kDir]];
    EXPECT_NE(w.names[kDir], theirs);
    EXPECT_TRUE(now.locked && now.dir);
    EXPECT_EQ(now.owner, "Administrators");
    EXPECT_EQ(now.access, securedir::Access::kAdminOnly);
    int aside = 0;
    for (const auto& [name, id] : w.names) aside += id == theirs && name.rfind(kDir + ".moved-", 0) == 0;
    EXPECT_EQ(aside, 1);
  }
}

TEST(SecureDir, AFolderReplacedAfterTheOpenIsReported) {
  FakeWindows w;
  w.Add(kDir, FakeWindows::Node{0, true, false, "Administrators", false});
  // Between the open and the lock the folder is moved away and the name
  // re-pointed: the lock still lands on the folder the handle holds, and the
  // name no longer leads to it.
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

// A user's entry under the administrators' folder name (made while the
// machine folder still let users add files) and held open without delete
// sharing by a start-up program cannot be set aside: the elevated steps
// still get a folder of their own, and from now on users add nothing to the
// machine folder.
TEST(SecureDir, AHeldEntryUnderTheStagingNameBlocksNoElevatedStep) {
  struct Case {
    const char* name;
    bool squatted;
  } cases[] = {{"nothing under the name", false}, {"a user's file named staging, held open", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvid::testing::TempDir t;
    const std::filesystem::path parent = t.path() / "Orvid", staging = parent / "staging";
    FakeWindows w;
    w.Add(parent.string(), FakeWindows::Node{0, true, false, "Administrators", true});
    std::uint64_t theirs = 0;
    if (c.squatted) {
      FakeWindows::Node held{0, false, false, "user", false, true, true};
      theirs = w.Add(staging.string(), held);
    }
    testing::SetSecureDirOps(&w);
    auto dir = detail::AdminOnlyDirIn(parent);
    testing::SetSecureDirOps(nullptr);
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(dir->parent_path(), parent);
    if (c.squatted) {
      EXPECT_TRUE(dir->filename().string().starts_with("staging-")) << *dir;
      EXPECT_EQ(w.names[staging.string()], theirs) << "the user's entry is left as it is";
      EXPECT_EQ(w.nodes[theirs].owner, "user");
    } else {
      EXPECT_EQ(*dir, staging);
    }
    const auto& ours = w.nodes[w.names[dir->string()]];
    EXPECT_TRUE(ours.dir && ours.locked && !ours.reparse);
    EXPECT_EQ(ours.owner, "Administrators");
    EXPECT_EQ(ours.access, securedir::Access::kAdminOnly);
    EXPECT_EQ(w.nodes[w.names[parent.string()]].access, securedir::Access::kMachineRoot)
        << "users may add nothing to the machine folder";
  }
}

}  // namespace
}  // namespace orvid::sys
