/*
 * Checks the App's shared state, what of it reaches the configuration file, and how its background
 * tasks end. The settings tests change app_ and then look at the file or at a second App that
 * reads it. Saves and notice timers run as tasks, so WaitTasks has to come before a check of their
 * results. The tests of the App's end call it from one thread while another still works, then
 * check that each signal was raised once and that no task was cut off.
 */
#include <atomic>

#include "app_test_fixture.h"
#include "internal/protocol/user_quit.h"
#include "orvid_build_config.h"

namespace orvid::agent::testing {
namespace {

// Adds nothing to the fixture; it gives these tests their own suite name.
class AppCoreTest : public AppTest {};

TEST_F(AppCoreTest, StatusWindowGeomClampsSizeOnlyAndSaves) {
  struct Case {
    int x, y, w, h;
    std::tuple<int, int, int, int> want;
  };
  // The rows cover a size outside both limits, a size exactly on a limit with a negative position,
  // and a width above with a height below the range.
  for (const Case& c : std::vector<Case>{{10, 20, 100, 5000, {10, 20, 360, 2000}},
                                         {-50, -50, 2400, 280, {-50, -50, 2400, 280}},
                                         {0, 0, 9999, 1, {0, 0, 2400, 280}}}) {
    app_->SaveStatusWindowGeom(c.x, c.y, c.w, c.h);
    EXPECT_EQ(app_->StatusWindowGeom(), c.want);
    // A second App that knows only the file, so equal values prove that the save reached the disk
    // and not just memory.
    auto again = Reopen();
    ASSERT_TRUE(again->readConfigFile(File()));
    EXPECT_EQ(again->StatusWindowGeom(), c.want);
  }
}

TEST_F(AppCoreTest, BlocksAndResources) {
  app_->toggleBlock("support");
  EXPECT_TRUE(app_->blockExpanded("support"));
  // Block ids are matched exactly, unlike resource ids below.
  EXPECT_FALSE(app_->blockExpanded("Support"));
  app_->toggleBlock("Support");  // not a block: nothing changes, still saved
  EXPECT_TRUE(app_->blockExpanded("support"));
  app_->toggleBlock("support");  // closing it stops the chat poll again
  EXPECT_FALSE(app_->blockExpanded("support"));
  // toggleBlock saves in the background, so the file may not exist until the tasks are done.
  WaitTasks();
  EXPECT_TRUE(sys::Exists(File()));

  app_->toggleResource("  MNS ");
  EXPECT_EQ(app_->cfg.ExpandedResources, std::vector<std::string>{"mns"});
  EXPECT_TRUE(app_->resourceExpanded("Mns"));
  app_->toggleResource("mns");
  EXPECT_FALSE(app_->resourceExpanded("mns"));
  WaitTasks();

  std::filesystem::remove(File());
  // A save of an unchanged configuration writes nothing. With the remembered copy cleared, any
  // save would bring the file back, so its absence below shows that none was made.
  app_->lastSavedCFG.clear();
  app_->toggleResource("   ");
  WaitTasks();
  EXPECT_FALSE(sys::Exists(File()));  // an empty id does not save
}

TEST_F(AppCoreTest, SiteHomeURL) {
  struct Case {
    std::string api;
    std::string want;
  };
  // The default address goes through the public-address normaliser like any other.
  const std::string def = App::canonicalPublicURL(std::string(orvid::build::kPublicBaseURL) + "/");
  // The fallback for an address without a host skips the normaliser, so it is expected as written
  // and kept apart from def.
  const std::string unparsable = std::string(orvid::build::kPublicBaseURL) + "/";
  for (const Case& c : std::vector<Case>{{"", def},
                                         {"  ", def},
                                         {"portal.example.org", "https://portal.example.org/"},
                                         {"https://h.example:8443/api/x?y", "https://h.example:8443/"},
                                         {"http://[::1]:99/p", "http://[::1]:99/"},
                                         {"https://", unparsable}}) {
    // Set directly, so the address is used exactly as the row gives it.
    app_->cfg.APIURL = c.api;
    EXPECT_EQ(app_->siteHomeURL(), c.want) << c.api;
  }
}

TEST_F(AppCoreTest, AdminRoleAnyCase) {
  for (auto [type, want] : std::vector<std::pair<std::string, bool>>{{"ADMIN", true}, {"admin", true}, {"client", false}, {"", false}}) {
    app_->user.UserType = type;
    EXPECT_EQ(app_->isAdminRole(), want) << type;
  }
}

TEST_F(AppCoreTest, EarlierNoticeClearWinsOverLaterNotice) {
  app_->setUserNotice("  first  ");
  EXPECT_EQ(app_->userNotice, "first");
  // This timer ends at about 150 ms while the second notice arrives at about 50 ms, so the timer
  // of the first notice takes the second one away.
  app_->clearUserNoticeLater(std::chrono::milliseconds(150));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  app_->setUserNotice("second");
  WaitTasks();
  std::lock_guard lk(app_->mu);
  EXPECT_EQ(app_->userNotice, "");
}

TEST_F(AppCoreTest, HeldNoticeOutlivesItsTime) {
  const auto hold = tmp_.path() / "notice.hold";
  orvid::testing::ScopedEnv env("ORVID_TEST_NOTICE_HOLD", base::PathU8(hold));
  // The first round has the hold file and the second removes it. The second shows that the same
  // timer does clear the notice, so it was the file that kept it in the first.
  for (bool held : {true, false}) {
    if (held) orvid::testing::WriteAll(hold, "");
    else std::filesystem::remove(hold);
    app_->setUserNotice("answer");
    app_->clearUserNoticeLater(std::chrono::milliseconds(20));
    // Waits out the 20 ms timer, so the check sees its outcome and not a notice whose time is
    // still running.
    WaitTasks();
    std::lock_guard lk(app_->mu);
    EXPECT_EQ(app_->userNotice, held ? "answer" : "") << held;
  }
}

// A task that reached the App before the quit (a configure job's refresh
// pushing its summary) is not cut off by the App's end.
TEST_F(AppCoreTest, TheAppEndsOnceATaskThatReachedItLetsGo) {
  std::atomic<bool> done{false};
  // Takes a strong reference the way a task would, while the App still holds its own.
  std::shared_ptr<int> held = std::weak_ptr<int>(app_->resourcesLife).lock();
  ASSERT_TRUE(held);
  // The reference is moved into the thread, so the test keeps none; a copy left here would make
  // the App wait its full time.
  std::thread task([&done, held = std::move(held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Set before the reference is dropped: once the destructor sees the life expired, done must
    // already be true.
    done = true;
    held.reset();
  });
  // Blocks in the destructor for about 300 ms, far below the 10 seconds after which it would give
  // up.
  app_.reset();
  EXPECT_TRUE(done) << "the App went while a task still used it";
  task.join();
}

TEST_F(AppCoreTest, ShutdownTwiceRaisesEachSignalOnce) {
  std::atomic<int> tray_calls{0};
  // A default Signal is live and its copies share one state, so closing the App's copy shows in
  // this one.
  base::Signal nudge;
  app_->stopAcceptNudge = nudge;
  app_->trayEnd = [&] { ++tray_calls; };
  // Two threads at once, so the test covers racing calls as well as repeated ones; whichever comes
  // second must find the tray callback already taken.
  std::thread a([&] { app_->shutdown(); });
  std::thread b([&] { app_->shutdown(); });
  a.join();
  b.join();
  EXPECT_TRUE(nudge.Closed());
  EXPECT_EQ(tray_calls.load(), 1);
  EXPECT_FALSE(app_->stopAcceptNudge.valid());
}

#ifndef _WIN32  // the start sequence registers the scheme in the real registry on Windows
TEST_F(AppCoreTest, QuitDuringStartEndsThinModeAndMarksUserQuit) {
  // Removes a marker left from before, so the one found at the end comes from this quit.
  protocol::ClearUserQuit();
  std::atomic<bool> returned{false};
  std::thread t([&] {
    app_->runThin({"--autostart"});
    returned = true;
  });
  // Quit as soon as the run's done signal exists, possibly before the start sequence ends.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(app_->mu);
      // A doneCh equal to quit_ does not count: the quit has to hit the signal belonging to this
      // run. The loop gives up after 500 rounds of about 1 ms.
      if (app_->doneCh.valid() && !(app_->doneCh == quit_)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  app_->QuitApp();
  // Returns only if the quit really ended runThin; otherwise the test hangs here.
  t.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(protocol::UserQuitActive());
  EXPECT_FALSE(app_->doneCh.valid());
  app_->quitForUpdate();  // a second quit finds no done signal and clears the marker
  EXPECT_FALSE(protocol::UserQuitActive());
}
#endif

TEST_F(AppCoreTest, ProtocolLinkOnTheCommandLineConnectsWithoutLoggingItsSecrets) {
  // Keeps anything written below the local application data folder inside the test's own
  // directory.
  orvid::testing::ScopedEnv local("LOCALAPPDATA", base::PathU8(tmp_.path() / "local"));
  std::mutex m;
  std::vector<std::string> passwords;
  app_->rdServerConfigFn = [](const std::string&) {
    return rustdesk::ServerConfig{"", "", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789xyzabc=", "", ""};
  };
  // Takes the place of the real launch and records what it would have been given. It can run on
  // another thread, hence the lock around passwords.
  app_->rdLaunchConnectFn = [&](const rustdesk::LaunchConnectOpts& o) {
    std::lock_guard lk(m);
    passwords.push_back(o.RemoteID + ":" + o.Password);
    return base::Status(base::Ok());
  };
  app_->handleProtocolArgs({"--silent", "orvid://claim/SECRET-claim-token", "orvid://connect/123456789?password=hunter2"});
  // The link is worked off in the background, so the launch is awaited for up to 600 rounds of 5
  // ms, about 3 seconds.
  for (int i = 0; i < 600; ++i) {
    {
      std::lock_guard lk(m);
      if (!passwords.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  WaitTasks();
  {
    std::lock_guard lk(m);
    // Exactly one entry: the connect link launched once with its password intact, and the other
    // arguments launched nothing.
    EXPECT_EQ(passwords, std::vector<std::string>{"123456789:hunter2"});
  }
  const std::string log = Log();
  // Checked first, because it proves that the connect was logged; only then does the absence of
  // the secrets below mean anything.
  EXPECT_NE(log.find("LaunchRustDeskConnect ok id=123456789"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvid::agent::testing
