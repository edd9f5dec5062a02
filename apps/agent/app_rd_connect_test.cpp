// Connect links in the App: the password rules, hostile links, the session
// watch's miss counting and hand-over, and the hand-over file's other links.
#include <atomic>
#include <deque>
#include <thread>

#include "app_test_fixture.h"
#include "internal/protocol/pending.h"
#include "internal/rustdesk/testing.h"

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#endif

namespace orvid::agent::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Answer = rustdesk::ConnectProbe::Answer;

// Comes only from the stubbed server settings, never from a link, so finding it in a launch shows
// whose key was used.
const std::string kKey = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789xyzabc=";

// Drives the App with its calls for server settings, launch, session end and process search
// replaced by stubs that record or script them. Nothing is really started; the tests look at the
// recorded calls, the copy's settings file and the log.
class ConnectTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Done here and again in TearDown, so that what one test left in the rustdesk package does not
    // reach the next.
    rustdesk::testing::ResetPackageState();
    app_->rdServerConfigFn = [](const std::string&) { return rustdesk::ServerConfig{"", "", kKey, "", ""}; };
    // Reports success each time, so a failed connect in these tests comes from the App's own
    // checks. RD2() is read inside the call: this proves the password was in the file before the
    // launch, not merely afterwards.
    app_->rdLaunchConnectFn = [this](const rustdesk::LaunchConnectOpts& o) {
      std::lock_guard lk(m_);
      launches_.push_back(o);
      // What the copy would find in its file at start.
      rd2_at_launch_.push_back(RD2());
      return base::Status(base::Ok());
    };
    app_->rdEndSessionFn = [this](const std::string&, const std::string&, const std::string&,
                                  const std::string& sid) {
      std::lock_guard lk(m_);
      ended_.push_back(sid);
      return base::Status(base::Ok());
    };
    // Each search takes one scripted answer. Once the script is used up the process counts as
    // found, so a test lists answers only up to the point it cares about. The 42 goes with kFound
    // alone; other answers carry 0.
    app_->rdConnectProbeFn = [this](const std::string&) {
      std::lock_guard lk(m_);
      if (probes_.empty()) return rustdesk::ConnectProbe{Answer::kFound, 42};
      auto a = probes_.front();
      probes_.pop_front();
      return rustdesk::ConnectProbe{a, a == Answer::kFound ? 42 : 0};
    };
    // With a look every 5 ms, a start window of 300 ms holds at most about 60 looks, and the 2 s
    // cap bounds a watch that never sees its session end.
    app_->rdWatchStartWindow = 300ms;
    app_->rdWatchStartPoll = 5ms;
    app_->rdWatchFollowPoll = 5ms;
    app_->rdWatchCap = 2s;
    // Held to the end of SetUp. The ID and password set here are the ones PasswordRules plays the
    // link's values against.
    std::lock_guard lk(app_->mu);
    app_->cfg.APIURL = "http://127.0.0.1:9";
    app_->cfg.DeviceID = "dev-1";
    app_->cfg.DeviceToken = "tok";
    app_->cfg.RustDeskID = "ov5555";
    app_->cfg.RustDeskPassword = "LocalSecret1";
  }
  void TearDown() override {
    rustdesk::testing::ResetPackageState();
    AppTest::TearDown();
  }
  std::string RD2() const {
    return orvid::testing::ReadAll(tmp_.path() / "local" / "Orvid" / "rustdesk" / "AppData" / "Roaming" / "RustDesk" /
                                   "config" / "RustDesk2.toml");
  }
  // The tests take an empty string as "no client password left in the copy".
  std::string DefaultPassword() const { return rustdesk::parseOptionsSection(RD2())["default-connect-password"]; }
  // Replaces whatever is still queued rather than adding to it. An empty list makes the stub
  // answer kFound from the next search on.
  void Probes(std::initializer_list<Answer> a) {
    std::lock_guard lk(m_);
    probes_.assign(a.begin(), a.end());
  }
  size_t Ended() {
    std::lock_guard lk(m_);
    return ended_.size();
  }

  // Members are built before SetUp runs, so LOCALAPPDATA already points into the temporary
  // directory when the App is set up. RD2() reads below the same path.
  orvid::testing::ScopedEnv local_{"LOCALAPPDATA", base::PathU8(tmp_.path() / "local")};
  // The stubs hold this around the four containers below, because the App calls them from its own
  // tasks and watch threads as well as from the test.
  std::mutex m_;
  std::vector<rustdesk::LaunchConnectOpts> launches_;
  std::vector<std::string> rd2_at_launch_;
  std::vector<std::string> ended_;
  std::deque<Answer> probes_;
};

// A link's password is trimmed and used, and a missing one still launches. This PC's own password
// is refused only when the local ID is known and differs from the remote: "LocalSecret1" for
// 123456789 fails with local ID ov5555, but passes with an empty local ID or with ov5555 as the
// remote.
TEST_F(ConnectTest, PasswordRules) {
  struct Case {
    // A non-empty error marks a case that must be refused; source and launched_pw then play no
    // part.
    std::string name, remote, pw, local_id, source, launched_pw, error;
  } cases[] = {
      {"link password", "123456789", " ClientPw ", "ov5555", "uri", "ClientPw", ""},
      {"no password", "123456789", "", "ov5555", "accept_only_no_session", "", ""},
      {"own password, other id", "123456789", "LocalSecret1", "ov5555", "", "", "empty rustdesk password for 123456789"},
      {"own password, own id", "ov5555", "LocalSecret1", "ov5555", "uri", "LocalSecret1", ""},
      {"own password, no id yet", "123456789", "LocalSecret1", "", "uri", "LocalSecret1", ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(app_->mu);
      app_->cfg.RustDeskID = c.local_id;
    }
    // An earlier link's password lies in the copy.
    ASSERT_TRUE(rustdesk::SetDefaultConnectPassword("EarlierClientPw"));
    launches_.clear();
    rd2_at_launch_.clear();
    auto [m, st] = app_->launchRustDeskConnect(c.remote, "", "", c.pw, "dev-9", "");
    // A refusal speaks twice: the status carries the technical text with the remote ID, the map
    // the Russian text for the user.
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
      EXPECT_EQ(m["ok"], false);
      EXPECT_EQ(m["error"], "нет unattended-пароля клиента в БД — на карточке ПК: «Сбросить permanent»");
      EXPECT_TRUE(launches_.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_EQ(m["ok"], true);
    EXPECT_EQ(m["source"], c.source) << c.name;
    // The fingerprint is that of the trimmed password, the one really launched, not of the raw
    // text in the link.
    EXPECT_EQ(m["pw_fp"], rustdesk::PasswordFingerprint(c.launched_pw));
    ASSERT_EQ(launches_.size(), 1u) << c.name;
    EXPECT_EQ(launches_[0].Password, c.launched_pw) << c.name;
    EXPECT_EQ(launches_[0].Key, kKey);
    // The copy sees this link's password, never an earlier one.
    EXPECT_EQ(rustdesk::parseOptionsSection(rd2_at_launch_[0])["default-connect-password"], c.launched_pw) << c.name;
  }
  // Read once after the loop, so refused and launched cases are both covered, as is the password
  // that an earlier link left behind.
  const std::string log = Log();
  for (const char* secret : {"ClientPw", "LocalSecret1", "EarlierClientPw"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(log.find("accept_only=true"), std::string::npos);
}

// The link's host and key lose to the server settings: evil.example and LINKKEY are given,
// rs.orvid.example and kKey are launched.
TEST_F(ConnectTest, ServerSettingsOverrideTheLinkAndAMissingKeyStops) {
  app_->rdServerConfigFn = [](const std::string&) { return rustdesk::ServerConfig{"rs.orvid.example", "", kKey, "", ""}; };
  auto [m, st] = app_->launchRustDeskConnect("123456789", "evil.example", "LINKKEY", "", "", "");
  ASSERT_TRUE(st);
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].Host, "rs.orvid.example");
  EXPECT_EQ(launches_[0].Key, kKey);

  // With no key from the settings and none in the link there is nothing to connect with. The
  // launch count stays at the 1 of the first call.
  app_->rdServerConfigFn = [](const std::string&) { return rustdesk::ServerConfig{}; };
  auto [m2, st2] = app_->launchRustDeskConnect("123456789", "", "", "", "", "");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().text(), "missing rustdesk key");
  EXPECT_EQ(m2["error"], "нет ключа Orvid hbbs — агент не получил конфиг с API");
  EXPECT_EQ(launches_.size(), 1u);
}

// Every case has one bad part, the remote or the session ID, while the device ID carries a line
// break throughout. A logged "12345\nFORGED" would start a log line of its own, which is why the
// marker may appear nowhere.
TEST_F(ConnectTest, HostileLinksAreRefusedAndStayOutOfTheLog) {
  struct Case {
    std::string remote, session;
  } cases[] = {
      {"12345\nFORGED", ""},
      {"../../x", ""},
      {"123", ""},
      {"123456789", "../../jobs/FORGED"},
      {"123456789", "s?x=FORGED"},
      {"123456789", "s%2FFORGED"},
  };
  for (const auto& c : cases) {
    auto [m, st] = app_->launchRustDeskConnect(c.remote, "", "", "HostilePw", "dev\nFORGED", c.session);
    EXPECT_FALSE(st) << c.remote << " " << c.session;
  }
  EXPECT_TRUE(launches_.empty());
  // The checks must come before any side effect: a refused link leaves no registered watch and no
  // password in the copy.
  EXPECT_EQ(app_->outboundSessionWatch.Size(), 0u);
  EXPECT_EQ(DefaultPassword(), "");
  const std::string log = Log();
  EXPECT_EQ(log.find("FORGED"), std::string::npos) << log;
  EXPECT_EQ(log.find("HostilePw"), std::string::npos) << log;
  EXPECT_NE(log.find("invalid session id"), std::string::npos) << log;
}

// A sighting clears the miss count, while a failed search neither adds to it nor clears it. So
// none, unknown, none ends the session, but none, found, none, found does not, and three unknowns
// with a single none are just one miss.
TEST_F(ConnectTest, SessionEndsOnlyAfterTwoCleanMissesInARow) {
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // after the first sighting
    bool ended;
  } cases[] = {
      {"closed", {Answer::kNone, Answer::kNone}, true},
      {"one miss between sightings", {Answer::kNone, Answer::kFound, Answer::kNone, Answer::kFound}, false},
      {"failed or slow searches", {Answer::kUnknown, Answer::kUnknown, Answer::kUnknown, Answer::kNone}, false},
      {"closed behind a failed search", {Answer::kNone, Answer::kUnknown, Answer::kNone}, true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lk(m_);
      ended_.clear();
      // The opening miss must not count towards the end, since the process has not been seen yet.
      probes_.assign({Answer::kNone, Answer::kFound});  // seen on the second look
      probes_.insert(probes_.end(), c.answers.begin(), c.answers.end());
      // Then the process stays, unless it is gone.
      if (!c.ended) probes_.insert(probes_.end(), 400, Answer::kFound);
    }
    // Cases that do not end run until the cap, so theirs is short: 300 ms at 5 ms a look uses
    // about 60 of the 400 queued sightings. The others get 2 s, so that the two misses come well
    // before the cap.
    app_->rdWatchCap = c.ended ? 2s : 300ms;
    ASSERT_TRUE(rustdesk::SetDefaultConnectPassword("ClientPw"));
    // Called directly, the watch blocks until it is over, so the checks below need no waiting.
    app_->watchOutboundRDSessionEnd("sess-1", "123456789");
    EXPECT_EQ(Ended(), c.ended ? 1u : 0u) << c.name;
    EXPECT_EQ(app_->outboundSessionWatch.Size(), 0u);
    EXPECT_EQ(DefaultPassword(), "") << c.name;  // the watch's end leaves no client password
  }
  // Never seen: the platform's record stays open.
  Probes({});
  // Every search now misses. Misses before a first sighting only use up the start window and must
  // not report the session as ended.
  app_->rdConnectProbeFn = [](const std::string&) { return rustdesk::ConnectProbe{Answer::kNone, 0}; };
  {
    std::lock_guard lk(m_);
    ended_.clear();
  }
  app_->watchOutboundRDSessionEnd("sess-2", "123456789");
  EXPECT_EQ(Ended(), 0u);
  EXPECT_NE(Log().find("outbound session window never seen remote=123456789 session=sess-2"), std::string::npos);
}

TEST_F(ConnectTest, ASecondConnectOfTheSessionEndsTheFirstWatchSilently) {
  // The cap is out of reach, so the first watch can stop within the test only because the second
  // one replaces it.
  app_->rdWatchCap = 1h;
  app_->rdWatchFollowPoll = 20ms;
  // The older watch always finds the process; the newer one sees it go.
  static thread_local bool newer = false;
  // Kept as a copy, because the member is replaced on the next line. Only the thread with newer
  // set draws from the queue; otherwise the older watch would eat the scripted misses.
  auto queued = app_->rdConnectProbeFn;
  app_->rdConnectProbeFn = [queued](const std::string& id) {
    return newer ? queued(id) : rustdesk::ConnectProbe{Answer::kFound, 41};
  };
  Probes({Answer::kFound, Answer::kNone, Answer::kNone});
  std::atomic<bool> first_done = false;
  std::thread first([&] {
    app_->watchOutboundRDSessionEnd("sess-1", "123456789");
    first_done = true;
  });
  while (app_->outboundSessionWatch.Size() == 0) std::this_thread::sleep_for(1ms);
  // Leaves the first watch time for a look or two at 20 ms each, to show that it does not stop by
  // itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(first_done);
  std::thread second([&] {
    // The flag is per thread, and this works because the watch searches on the thread that called
    // it.
    newer = true;
    app_->watchOutboundRDSessionEnd("sess-1", "123456789");
  });
  second.join();
  first.join();
  EXPECT_TRUE(first_done);
  // Both watches have returned, yet one end was reported: the replaced watch must stay silent, as
  // its session goes on under the newer one.
  EXPECT_EQ(Ended(), 1u);  // the newer watch's end only
  EXPECT_EQ(app_->outboundSessionWatch.Size(), 0u);
}

TEST_F(ConnectTest, TheClientPasswordLeavesTheCopyOnceTheSessionStarted) {
  // The start window is long enough for the scripted sightings, and the 1 h cap rules out that the
  // password went merely because a watch ran out.
  app_->rdWatchStartWindow = 2s;
  app_->rdWatchCap = 1h;
  app_->rdWatchFollowPoll = 20ms;
  // Looks at the file once more after the deadline, so a removal at the last moment still counts.
  auto gone_within = [&](Duration d) {
    const auto until = base::MonoNow() + d;
    while (!DefaultPassword().empty() && base::MonoNow() < until) std::this_thread::sleep_for(5ms);
    return DefaultPassword().empty();
  };
  // No session ID: nothing follows the session, yet the password goes when its window is up.
  Probes({Answer::kNone, Answer::kNone, Answer::kFound});
  rd2_at_launch_.clear();
  ASSERT_TRUE(app_->launchRustDeskConnect("123456789", "", "", "ClientPw", "dev-9", "").second);
  EXPECT_EQ(rustdesk::parseOptionsSection(rd2_at_launch_.at(0))["default-connect-password"], "ClientPw");
  EXPECT_TRUE(gone_within(8s));
  // A window that never comes: the password goes at the end of the wait.
  app_->rdWatchStartWindow = 100ms;
  // Put back further down, where the scripted answers are needed again.
  auto none = app_->rdConnectProbeFn;
  app_->rdConnectProbeFn = [](const std::string&) { return rustdesk::ConnectProbe{Answer::kNone, 0}; };
  ASSERT_TRUE(app_->launchRustDeskConnect("123456789", "", "", "ClientPw", "dev-9", "").second);
  EXPECT_TRUE(gone_within(8s));
  // With a session ID the watch takes it as soon as the session started, not at its end.
  app_->rdConnectProbeFn = none;
  app_->rdWatchStartWindow = 2s;
  Probes({Answer::kNone, Answer::kFound});  // then found for good
  ASSERT_TRUE(app_->launchRustDeskConnect("123456789", "", "", "ClientPw", "dev-9", "sess-5").second);
  EXPECT_TRUE(gone_within(8s));
  // The password is gone while the watch is still registered and no end was reported, so it was
  // the start that removed it.
  EXPECT_EQ(Ended(), 0u);  // the session is still on
  EXPECT_EQ(app_->outboundSessionWatch.Size(), 1u);
  // Its window closes: the watch ends the session and goes.
  Probes({Answer::kNone, Answer::kNone});
  // Two misses at 20 ms a look need well under a second; the 3 s only bound a failing run.
  const auto until = base::MonoNow() + 3s;
  while (app_->outboundSessionWatch.Size() != 0 && base::MonoNow() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Ended(), 1u);
}

// A quit ends the waits on the copy's window at once, and takes the client's
// password out of the copy as it goes: nothing is left running into the
// App's teardown.
TEST_F(ConnectTest, AQuitEndsTheWaitsAndTakesThePasswordAlong) {
  // The process is never found and the window lasts an hour, so nothing but the quit can end the
  // wait in time.
  app_->rdWatchStartWindow = 1h;
  app_->rdWatchStartPoll = 50ms;
  app_->rdConnectProbeFn = [](const std::string&) { return rustdesk::ConnectProbe{Answer::kNone, 0}; };
  auto running = [](const std::string& name) {
    const auto names = base::RunningTaskNames();
    return std::count(names.begin(), names.end(), name) > 0;
  };
  // The two ways to wait: without a session ID a task that only removes the password, with one the
  // session watch.
  for (const char* session : {"", "sess-7"}) {
    SCOPED_TRACE(session);
    // Each round needs its own signal, as the one before is already closed. Closing quit reaches
    // the App through the copy in doneCh.
    base::Signal quit;
    {
      std::lock_guard lk(app_->mu);
      app_->doneCh = quit;
    }
    ASSERT_TRUE(app_->launchRustDeskConnect("123456789", "", "", "ClientPw", "dev-9", session).second);
    const std::string task = *session ? "rd-session-watch" : "rd-connect-password";
    // Waits for the task to be listed first; otherwise the check after the quit could pass before
    // the task had even started.
    ASSERT_TRUE(Eventually([&] { return running(task); }));
    EXPECT_EQ(DefaultPassword(), "ClientPw");
    quit.Close();
    EXPECT_TRUE(Eventually([&] { return !running(task); }, 3s)) << task << " outlived the quit";
    EXPECT_EQ(DefaultPassword(), "");
  }
}

TEST_F(ConnectTest, HandOverFileLinks) {
  // Surrounding blanks and upper case must not keep the link from being recognised.
  app_->handlePendingContent("  ORVID://SHOW  ");
  app_->handlePendingContent("orvid://claim/OLD-TOKEN");
  {
    std::lock_guard lk(app_->mu);
    EXPECT_EQ(app_->userNotice, "Ссылка привязки устарела (v0.8). Запустите агент — откроется привязка через браузер.");
  }
  app_->handlePendingContent("orvid://connect/%ZZ");
  // The password travels encoded in the link's path; the launch must get it decoded, as SecretPw,
  // and the log only its length of 8.
  app_->handlePendingContent("orvid://connect/123456789/" + std::string("U2VjcmV0UHc") + "?session=s-1");
  // The launch happens in a task, so this waits up to 400 times 5 ms, 2 s in all. WaitTasks then
  // lets the tasks finish before the log is read.
  for (int i = 0; i < 400 && launches_.empty(); ++i) std::this_thread::sleep_for(5ms);
  WaitTasks();
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].RemoteID, "123456789");
  EXPECT_EQ(launches_[0].Password, "SecretPw");
  const std::string log = Log();
  EXPECT_NE(log.find("pending protocol: show status"), std::string::npos);
  EXPECT_NE(log.find("pending protocol: stale claim link ignored (removed in 0.8)"), std::string::npos);
  // A link that cannot be parsed is logged by length only, since its text could hold a password.
  EXPECT_NE(log.find("pending protocol parse failed len="), std::string::npos);
  EXPECT_NE(log.find("pending connect id=123456789 device= session=s-1 has_pw=true pw_len=8"), std::string::npos) << log;
  EXPECT_EQ(log.find("SecretPw"), std::string::npos);
  EXPECT_EQ(log.find("OLD-TOKEN"), std::string::npos);
}

TEST_F(ConnectTest, OpeningTheWindowDuringSetupIsRefused) {
  {
    std::lock_guard lk(app_->mu);
    // Set by hand, as tryBeginPipeline would. No run will call endPipeline here, so the test
    // clears the flag itself at the end.
    app_->rdPipeRunning = true;
  }
  auto [m, st] = app_->LaunchRustDesk();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "подождите — идёт настройка Orvid RD");
  EXPECT_TRUE(m.is_null() || m.empty());
  std::lock_guard lk(app_->mu);
  app_->rdPipeRunning = false;
}

}  // namespace
}  // namespace orvid::agent::testing

namespace orvid::agent::testing {
namespace {

#ifdef __linux__
// How often a thread of this process has slept and woken.
long WakeUps(long tid) {
  // Linux keeps this count per thread in procfs. The label with its colon is 24 characters long,
  // and stol skips the blanks after it. The result is -1 when the thread or the line is not found.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
  return -1;
}
#endif

// The hand-over file's watch wakes for a file that comes and for the quit,
// not on a timer: an idle agent sleeps, and each link handed over is taken
// at once.
TEST_F(ConnectTest, TheHandOverWatchWakesForTheFileAndTheQuitOnly) {
  base::Signal done;
  app_->doneCh = done;
  // Written by the watch's thread and read by the test. The ID has to be taken inside that thread,
  // as gettid names its caller.
  std::atomic<long> tid{0};
  std::thread watch([&] {
#ifdef __linux__
    tid = static_cast<long>(syscall(SYS_gettid));
#endif
    app_->watchPendingConnect();
  });
  // Counts the takings in the log, stepping one character past each hit so that the same one is
  // not found twice.
  auto shows = [&] {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("pending protocol: show status", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  std::this_thread::sleep_for(700ms);  // past the first look
#ifdef __linux__
  const long before = WakeUps(tid);
  std::this_thread::sleep_for(2s);
  // One wake is allowed for chance; a timer of under a second would show at least two in the 2 s.
  EXPECT_LE(WakeUps(tid) - before, 1) << "the idle watch woke on a timer";
#endif
  // The second link shows that the watch is still listening after it has taken a file.
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_FALSE(protocol::WritePending({"orvid://show"}).empty());
    EXPECT_TRUE(Eventually([&] { return shows() == n; }, 3s)) << "link " << n << " not taken";
  }
  const auto t0 = std::chrono::steady_clock::now();
  done.Close();
  watch.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the quit did not wake the watch";
}

}  // namespace
}  // namespace orvid::agent::testing
