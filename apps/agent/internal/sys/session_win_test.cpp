#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <gtest/gtest.h>

#include "internal/sys/session.h"

namespace orvid::sys::session {
namespace {

// The session's own word on its user, read through the terminal services
// and the account lookup: under Wine (one user, this process's) it is this
// user. A real PC adds the other answers: another user's session, no user.
TEST(SessionWin, TheSessionsUserIsThisProcesssUser) {
  auto us = DesktopUserIsThisUser();
  ASSERT_TRUE(us.has_value()) << "whose desktop this is could not be told";
  EXPECT_TRUE(*us);
}

}  // namespace
}  // namespace orvid::sys::session
