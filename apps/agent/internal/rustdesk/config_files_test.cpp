// Writers of the copy's two TOML files racing on threads: each edits the
// file as it stands, so none may undo another's key.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/utf.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/files.h"
#include "testing/helpers.h"

namespace orvid::rustdesk {
namespace {

// One writer: writes value i in round i and, before the next round, checks
// that value i is still in the file.
struct Writer {
  const char* name;
  // An error ends this writer's rounds early and is recorded with its text.
  std::function<base::Status(int)> write;
  // The two writers of a race must own different keys, since a missing value is blamed on the
  // other writer.
  std::function<bool(std::string_view text, int)> holds;
};

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetPackageState();
    ASSERT_TRUE(ensureBundleDirs());
  }
  void TearDown() override { testing::ResetPackageState(); }

  // Takes the lock that the edits in connect.cpp hold from read to write, so it never sees their
  // half-written text. An unreadable file reads as empty, which counts as a lost value.
  std::string Read(const char* file) {
    std::lock_guard lk(ConfigFilesLock());
    auto r = sys::ReadFile(*configDir() / file);
    return r ? *r : std::string();
  }

  // Both writers, many rounds at once; the lost values, named.
  std::vector<std::string> Race(const char* file, const Writer& a, const Writer& b, int rounds) {
    std::mutex mu;
    std::vector<std::string> lost;
    auto run = [&](const Writer& w) {
      for (int i = 0; i < rounds; ++i) {
        if (auto st = w.write(i); !st) {
          std::lock_guard lk(mu);
          lost.push_back(fmt::format("{} round {}: {}", w.name, i, st.error().text()));
          return;
        }
        // With a stale rewrite, A reads b=4, B writes 5, A puts 4 back, and B's check for 5 fails
        // here. An undo landing after this check is hidden by B's next write, hence the many
        // rounds.
        if (!w.holds(Read(file), i)) {
          std::lock_guard lk(mu);
          lost.push_back(fmt::format("{} round {} undone", w.name, i));
        }
      }
    };
    std::thread ta(run, std::cref(a)), tb(run, std::cref(b));
    ta.join();
    tb.join();
    // One writer can finish while the other still edits, so the last values are checked again once
    // both have stopped.
    const std::string end = Read(file);
    if (!a.holds(end, rounds - 1)) lost.push_back(std::string(a.name) + " lost at the end");
    if (!b.holds(end, rounds - 1)) lost.push_back(std::string(b.name) + " lost at the end");
    return lost;
  }

  orvid::testing::TempDir dir_;
  // Must stay below dir_, whose path its initializer uses.
  orvid::testing::ScopedEnv local_{"LOCALAPPDATA", base::PathU8(dir_.path() / "local")};
};

// A missing key gives an empty string, which equals no value written here.
std::string Option(std::string_view text, const std::string& key) { return parseOptionsSection(text)[key]; }

// Under Windows every write of RustDesk2.toml starts attrib: fewer rounds.
#ifdef _WIN32
constexpr int kRounds = 10;
#else
constexpr int kRounds = 80;
#endif

TEST_F(ConfigFiles, RacingWritersNeverUndoEachOther) {
  const Writer password{"password", [](int i) { return writeSandboxPermanentPassword(fmt::format("pw-{}", i)); },
                        [](std::string_view t, int i) { return tomlFirstValue(t, "password") == fmt::format("pw-{}", i); }};
  const Writer seed{"platform ID", [](int i) { return writeSeedIDToToml(fmt::format("ov{}", 1000 + i)); },
                    [](std::string_view t, int i) { return tomlFirstValue(t, "id") == fmt::format("ov{}", 1000 + i); }};
  EXPECT_EQ(Race("RustDesk.toml", password, seed, kRounds), std::vector<std::string>{});

  const std::string key = "AbC+dEfGhIjKlMnOpQrStUvWxYz0123456789/xyzab";
  // SetOptions checks the file under one hold of the lock and edits under a second, reading it
  // again, so a server key written in between survives. A write deferred because the copy runs is
  // an error and ends this writer.
  const Writer connect{"connect password", [](int i) { return SetDefaultConnectPassword(fmt::format("cp-{}", i)); },
                       [](std::string_view t, int i) {
                         return Option(t, "default-connect-password") == fmt::format("cp-{}", i);
                       }};
  const Writer server{"server key", [&](int i) { return WriteServerKeyLocal("127.0.0.1", fmt::format("{}{}", key, i)); },
                      [&](std::string_view t, int i) { return Option(t, "key") == fmt::format("{}{}", key, i); }};
  EXPECT_EQ(Race("RustDesk2.toml", connect, server, kRounds), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvid::rustdesk
