/*
 * Checks that AppendLocked keeps lines whole when several processes append to one file at once,
 * and that it reports failure when the folder is missing. The test program starts itself again as
 * the writers: the parent test hands each one the path and its number through the environment, and
 * the child test appends. Without the append mode set, the child test skips itself. The parent
 * waits for the writers before it reads the file back.
 */
#include "append_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/utf.h"
#include "internal/sys/env.h"
#include "internal/sys/process.h"
#include "internal/sys/test_child.h"
#include "testing/helpers.h"

namespace {

namespace testchild = orvid::sys::testchild;

constexpr int kLines = 1500;

// A writer process: opens the file anew for every line, as a fake does.
TEST(AppendChild, Write) {
  const auto mode = orvid::sys::GetEnv(testchild::kModeEnv);
  if (!mode || *mode != "append") GTEST_SKIP() << "a writer run by WritersAtOnceLoseNoLine";
  const auto path = orvid::base::U8Path(orvid::sys::GetEnv("FAKE_APPEND_PATH").value_or(""));
  const std::string who = orvid::sys::GetEnv("FAKE_APPEND_WRITER").value_or("?");
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "{\"w\":" + who + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(60, 'x') + "\"}\n";
    ASSERT_TRUE(orvid_fake::AppendLocked(path, line));
  }
}

// Processes appending to one file at once lose no line and tear none.
TEST(AppendLocked, WritersAtOnceLoseNoLine) {
  orvid::testing::TempDir dir;
  const auto path = dir / "journal.txt";
  constexpr int kWriters = 3;
  std::vector<orvid::sys::Process> writers;
  for (int w = 0; w < kWriters; ++w) {
    auto p = orvid::sys::Start(testchild::SelfCommand(
        "append", {{"FAKE_APPEND_PATH", orvid::base::PathU8(path)}, {"FAKE_APPEND_WRITER", std::to_string(w)}},
        "AppendChild.Write"));
    ASSERT_TRUE(p) << p.error().text();
    writers.push_back(std::move(*p));
  }
  for (auto& p : writers) {
    auto ended = p.Wait(std::chrono::minutes(2));
    ASSERT_TRUE(ended && *ended) << "a writer did not end";
    EXPECT_EQ(p.ExitCode(), 0);
  }
  std::istringstream in(orvid::testing::ReadAll(path));
  std::set<std::string> seen;
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    // The shortest whole line, with one-digit numbers, has 82 characters, so 70 rejects fragments
    // without depending on the digits.
    ASSERT_TRUE(l.size() > 70 && l.back() == '}') << "a torn line: " << l;
    // Keeps only writer and index, such as {"w":2,"i":17, so a repeated line raises the line count
    // but not the set's size.
    seen.insert(l.substr(0, l.find(",\"pad\"")));
  }
  EXPECT_EQ(lines, kWriters * kLines);
  EXPECT_EQ(seen.size(), size_t(kWriters * kLines));
}

TEST(AppendLocked, AFolderThatIsNotThereIsAFailure) {
  orvid::testing::TempDir dir;
  EXPECT_FALSE(orvid_fake::AppendLocked(dir / "missing" / "journal.txt", "line\n"));
}

}  // namespace
