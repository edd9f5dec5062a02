/*
 * Checks, with no child left running, that hiding a command keeps the flags it already had and
 * that a program which cannot be found gives an error.
 */
#include "internal/winexec/winexec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/sys/files.h"
#include "testing/helpers.h"

namespace orvid::winexec {
namespace {

TEST(Hide, AddsFlagsToExistingOnes) {
  sys::Command cmd;
  cmd.creation_flags = sys::kCreateNewProcessGroup;
  Hide(cmd);
  EXPECT_TRUE(cmd.hidden);
  EXPECT_EQ(cmd.creation_flags, sys::kCreateNewProcessGroup | sys::kCreateNoWindow);
}

TEST(StartDetachedHidden, MissingProgramIsAnError) {
  EXPECT_FALSE(StartDetachedHidden("orvid-no-such-program-here.exe", {}));
}

}  // namespace
}  // namespace orvid::winexec
