/*
 * Runs a real batch file through the hidden start and polls for its output file, which shows both
 * the early return and that the batch goes on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/utf.h"
#include "internal/sys/files.h"
#include "internal/winexec/winexec.h"
#include "testing/helpers.h"

namespace orvid::winexec {
namespace {

using namespace std::chrono_literals;

TEST(StartHiddenBatch, ReturnsAtOnceAndTheBatchRunsOn) {
  orvid::testing::TempDir dir;
  auto done = dir.path() / "done.txt";
  // The space in the name covers a path that needs quoting for cmd.exe.
  auto bat = dir.path() / "relaunch script.bat";
  // The batch waits a little first, so returning early is visible.
  orvid::testing::WriteAll(bat, "@echo off\r\nping -n 2 127.0.0.1 >NUL\r\necho finished> \"" +
                                    base::PathU8(done) + "\"\r\n");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartHiddenBatch(base::PathU8(bat)));
  EXPECT_FALSE(sys::Exists(done)) << "returned only after the batch ended";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (int i = 0; i < 300 && !sys::Exists(done); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(sys::Exists(done));
  // The redirection creates the file before echo has written to it, so the text gets a moment to
  // arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(orvid::testing::ReadAll(done).find("finished"), std::string::npos);
}

}  // namespace
}  // namespace orvid::winexec
