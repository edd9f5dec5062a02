// Entry point of every unit-test program.
#include <gtest/gtest.h>

#include "internal/sys/process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
#ifdef _WIN32
  // As the agent ends: a task a test left running (a login's background
  // work) must not meet the runtime's teardown of statics under it, which
  // crashed such a task on a destroyed mutex after every test had passed.
  orvid::sys::ExitNow(rc);
#else
  return rc;  // natively LeakSanitizer, where enabled, checks at exit
#endif
}
