#include "app_pairing.h"

#include <gtest/gtest.h>

#include "app_test_fixture.h"
#include "internal/pairing/pairing.h"
#include "internal/base/text.h"
#include "internal/sys/files.h"

#include <thread>

namespace orvid::agent::testing {
namespace {

using platform::PairingPollResult;

// Takes id and token unchecked, so the table can also build confirmations in which one of them is
// empty or blank.
PairingPollResult Confirmed(std::string id, std::string token) {
  PairingPollResult r;
  r.DeviceID = std::move(id);
  r.DeviceToken = std::move(token);
  r.UserType = "client";
  return r;
}

// A confirmation counts only with a non-blank id and a token. Of the failures, "expired" in any
// letter case and "already_delivered" end the pairing, while other texts keep the poll going. The
// error's kind outranks its text: a malformed answer that quotes 'expired' is still a retry, or a
// garbled reply would throw away a live pairing.
TEST(PairingPollDecision, HostileAndOrdinaryAnswers) {
  using A = PairingPollAction;
  PairingPollResult pending;
  pending.Pending = true;
  struct Case {
    const char* name;
    base::Result<PairingPollResult> answer;
    A want;
  } cases[] = {
      {"pending", pending, A::kPending},
      {"confirmed", Confirmed("dev-1", "tok"), A::kConfirmed},
      {"confirmation without id", Confirmed("", "tok"), A::kRetry},
      {"confirmation without token", Confirmed("dev-1", ""), A::kRetry},
      {"blank id", Confirmed("  ", "tok"), A::kRetry},
      {"410 expired", base::Fail("expired"), A::kExpired},
      {"capitals", base::Fail("Pairing EXPIRED"), A::kExpired},
      {"delivered", base::Fail("already_delivered"), A::kExpired},
      {"502 keeps polling", base::Fail("http 502: bad gateway"), A::kRetry},
      {"transport", base::Fail("connect 127.0.0.1:1: connection refused"), A::kRetry},
      // a 2xx answer that is not a binding is never an expiry, whatever it says
      {"malformed saying expired",
       base::FailKind(std::string(platform::kMalformedAnswer), "pairing poll: invalid answer: not JSON (last read: 'expired')"),
       A::kRetry},
      {"malformed wrong types",
       base::FailKind(std::string(platform::kMalformedAnswer), "pairing poll: invalid answer: device_id is not a text"),
       A::kRetry},
  };
  for (const auto& c : cases) {
    auto d = DecidePairingPoll(c.answer);
    EXPECT_EQ(d.action, c.want) << c.name;
    // The loop logs this text, so a retry must bring one. That includes the confirmations lacking
    // an id or token: they arrive without an error, and the decision has to supply its own words.
    if (c.want == A::kRetry) {
      EXPECT_FALSE(d.error.empty()) << c.name;
    }
  }
}

TEST(CanonicalPublicURL, Table) {
  const platform::Addresses a{"platform.orvid.example", "https://platform.orvid.example", "192.0.2.10", "192.0.2.11"};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "https://platform.orvid.example"},
      {"  ", "https://platform.orvid.example"},
      {"no scheme or host", "https://platform.orvid.example"},
      {"http://192.0.2.11:8080/bind/p1?x=1", "https://platform.orvid.example/bind/p1?x=1"},
      {"http://platform.orvid.example:8443/bind", "https://platform.orvid.example:8443/bind"},
      {"http://cab.platform.orvid.example/bind", "https://cab.platform.orvid.example/bind"},
      {"http://other.example/bind/", "http://other.example/bind/"},
      {"https://other.example/", "https://other.example/"},
      // whole host names only
      {"http://platform.orvid.example.evil.test/b", "http://platform.orvid.example.evil.test/b"},
      {"http://192.0.2.111/b", "http://192.0.2.111/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalPublicURL(c.in, a), c.want) << c.in;
}

// The scheme is compared without regard to case and the host as a whole, so 127.0.0.1.evil.test is
// not loopback. "https:relative" fails although its scheme is right, because it names no host.
TEST(OpenableBindURL, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://platform.orvid.example/bind/p1", true},
      {"HTTPS://platform.orvid.example/bind", true},
      {"http://127.0.0.1:18480/cabinet/bind/p", true},
      {"http://localhost:8080/b", true},
      {"http://[::1]:8080/b", true},
      {"http://platform.orvid.example/bind", false},
      {"http://127.0.0.1.evil.test/b", false},
      {"file://fileserver/share/calc.exe", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"javascript:alert(1)", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"calc.exe", false},
      {"https:relative", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOpenableBindURL(c.url), c.ok) << c.url;
}

class AppPairingTest : public AppTest {};

// A retry drops the old session before it has a new one. When the start then fails, no pairing may
// be left on disk or active, and the user is told what to press next.
TEST_F(AppPairingTest, RetryAgainstAnUnreachablePlatformLeavesNoPairing) {
  {
    std::lock_guard lk(app_->mu);
    app_->cfg.APIURL = "http://127.0.0.1:1";
  }
  ASSERT_TRUE(pairing::Save(Dir(), pairing::Session{"old", "sec", "https://x.example/b", ""}));
  app_->retryPairing();
  EXPECT_FALSE(pairing::Load(Dir())) << "the old pairing is deleted";
  EXPECT_FALSE(app_->isPairingActive());
  // The notice is checked by its two ends, because the cause between them is the system's error
  // text and can vary.
  EXPECT_TRUE(app_->userNotice.starts_with("Не удалось начать привязку: ")) << app_->userNotice;
  EXPECT_TRUE(app_->userNotice.ends_with(". Проверьте интернет и нажмите «Статус» / «Новый код».")) << app_->userNotice;
  EXPECT_NE(Log().find("[WARN] pairing start: "), std::string::npos);
}

// Closing the quit signal is the whole setup: the offer must notice it and return without a notice
// or a log entry.
TEST_F(AppPairingTest, NoInstallationOfferOnceTheAgentIsQuitting) {
  quit_.Close();
  app_->offerProgramFilesInstallAfterPairing();
  EXPECT_EQ(app_->userNotice, "");
  EXPECT_EQ(Log().find("InstallAgent"), std::string::npos);
}

TEST_F(AppPairingTest, SavedPairingWithBadExpiryEndsAtTheFirstTick) {
  // The direct call of the loop below blocks this thread until its first tick, so the tick is made
  // short.
  app_->pairingPollInterval = std::chrono::milliseconds(20);
  {
    std::lock_guard lk(app_->mu);
    app_->cfg.APIURL = "http://127.0.0.1:1";
  }
  // The date itself is far ahead; the leading space is what makes the expiry invalid. An expiry is
  // not trimmed into shape, and the refused session is deleted too.
  ASSERT_TRUE(pairing::Save(Dir(), pairing::Session{"p1", "sec", "https://x.example/b", " 2099-01-01T00:00:00Z"}));
  EXPECT_FALSE(app_->tryResumePairing()) << "an invalid saved pairing is not taken up";
  EXPECT_FALSE(pairing::Load(Dir()));

  // The second half hands an unreadable expiry straight to the loop, past the check made on
  // resuming. The loop must treat it as run out, not as a pairing without an end.
  const pairing::Session s{"p2", "sec", "https://x.example/b", "not a time"};
  ASSERT_TRUE(pairing::Save(Dir(), s));
  {
    // The loop is called directly, so the flag is set by hand; finding it cleared afterwards shows
    // that the loop did it.
    std::lock_guard lk(app_->mu);
    app_->pairingActive = true;
  }
  app_->runPairingPollLoop(s, base::Signal());  // returns at its first tick
  EXPECT_FALSE(app_->isPairingActive());
  EXPECT_EQ(app_->userNotice, "Время привязки истекло. Нажмите «Новый код» для повторной привязки.");
  EXPECT_FALSE(pairing::Load(Dir()));
}

TEST_F(AppPairingTest, StopEndsTheLoopWithoutEffect) {
  // With 30 seconds between polls no tick falls within the test, so the loops can end only by
  // being stopped.
  app_->pairingPollInterval = std::chrono::seconds(30);
  const pairing::Session s{"p1", "sec", "https://x.example/b", ""};
  ASSERT_TRUE(pairing::Save(Dir(), s));
  {
    std::lock_guard lk(app_->mu);
    app_->pairingActive = true;
  }
  app_->startPairingPoll(s);
  app_->startPairingPoll(s);  // replaces the first loop
  app_->stopPairingPoll();
  app_->stopPairingPoll();  // nothing left to stop
  WaitTasks();
  // Zero tasks covers both loops: the second start must have ended the first, since one stop
  // follows them.
  EXPECT_EQ(base::RunningTasks(), 0);
  // Stopping the poll is not ending the pairing: the flag and the saved session stay, so it can be
  // resumed.
  EXPECT_TRUE(app_->isPairingActive());
  EXPECT_TRUE(pairing::Load(Dir()));
}

// Two starts race in each round. If both stored their stop signal without ending the other's loop,
// one signal would be lost and its loop would run on; twenty rounds give that overlap a chance to
// occur.
TEST_F(AppPairingTest, OverlappingStartsLeaveNoPollThatNothingStops) {
  app_->pairingPollInterval = std::chrono::seconds(30);
  const pairing::Session s{"p1", "sec", "https://x.example/b", ""};
  for (int round = 0; round < 20; ++round) {
    std::thread a([&] { app_->startPairingPoll(s); });
    std::thread b([&] { app_->startPairingPoll(s); });
    a.join();
    b.join();
    app_->stopPairingPoll();
    // A lost loop would sleep for 30 seconds, well beyond the 5 allowed here, so it shows up as a
    // timeout.
    ASSERT_TRUE(base::WaitTasks(0, std::chrono::seconds(5))) << "round " << round << ": a poll outlives the stop";
  }
}

TEST_F(AppPairingTest, PairingFileGoesOnlyOnceTheBindingIsOnDisk) {
  const pairing::Session s{"p1", "sec", "https://x.example/b", ""};
  ASSERT_TRUE(pairing::Save(Dir(), s));
  auto c = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:1"));
  // Every save fails (a full disk): the pairing stays, so the next start
  // resumes it instead of asking the user again. A folder where the save's
  // temporary file goes makes each save fail.
  const auto tmp = Dir() / "agent.json.tmp";
  // The inner folder keeps the blocking one non-empty, so a plain remove of the temporary path
  // fails as well.
  std::filesystem::create_directories(tmp / "x");
  (void)app_->applyPairingSuccess(c, "dev-9", "tok-9", "client", "");
  EXPECT_TRUE(pairing::Load(Dir()));
  std::filesystem::remove_all(tmp);
  // Shows that saving works again, so the next result depends on the confirmation and not on the
  // blocked path.
  ASSERT_TRUE(app_->saveConfig());
  (void)app_->applyPairingSuccess(c, "dev-9", "tok-9", "client", "");
  EXPECT_FALSE(pairing::Load(Dir()));
  // Read back through a second App, since the first would show the binding from memory even if the
  // file lacked it.
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_EQ(again->cfg.DeviceID, "dev-9");
  app_->shutdown();
}

// A full %APPDATA% at the confirmation: the binding lives on in memory, the
// window says it is not saved and why, and the next beat after space returns
// saves it.
TEST_F(AppPairingTest, FullDiskAtPairingKeepsTheBindingAndSavesItOnALaterBeat) {
  const pairing::Session s{"p1", "sec", "https://x.example/b", ""};
  ASSERT_TRUE(pairing::Save(Dir(), s));
  auto c = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:1"));
  // The simulated full disk is global to the process. The destructor lifts it even when an ASSERT
  // leaves the test early, so later tests don't inherit it.
  struct Refill {
    ~Refill() { sys::testing::ClearFileFaults(); }
  } refill;
  sys::testing::FillDisk(true);
  (void)app_->applyPairingSuccess(c, "dev-3", "tok-3", "client", "");
  app_->stopHeartbeat();  // the beats below are this test's own
  WaitTasks();            // and so are the notices after them
  EXPECT_TRUE(app_->isDeviceBound());
  auto notice = [&] {
    std::lock_guard lk(app_->mu);
    return app_->userNotice;
  };
  EXPECT_FALSE(base::Contains(orvid::testing::ReadAll(File()), "dev-3"));
  // Still full: the beat tries again and says why (over any later notice).
  app_->heartbeatTick("tok-3", "dev-3", false);
  EXPECT_FALSE(base::Contains(orvid::testing::ReadAll(File()), "dev-3"));
  EXPECT_EQ(notice(), "Привязка не сохранена: на диске нет места. Освободите место — агент сохранит её сам.");
  EXPECT_TRUE(pairing::Load(Dir())) << "the pairing goes before its binding is on disk";
  sys::testing::FillDisk(false);
  app_->setUserNotice("Обновление загружено.");  // another notice came meanwhile
  app_->heartbeatTick("tok-3", "dev-3", false);
  // The success notice must replace the unrelated one set just before, or the user would never
  // learn that the earlier warning is over.
  EXPECT_EQ(notice(), "Привязка сохранена.");
  EXPECT_FALSE(pairing::Load(Dir())) << "the finished pairing stays after the binding landed";
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_EQ(again->cfg.DeviceID, "dev-3");
  EXPECT_EQ(again->cfg.DeviceToken, "tok-3");
  app_->shutdown();
}

// On a PC whose binding is on disk, a failed save of anything else (the
// window's place) is no news about the binding.
TEST_F(AppPairingTest, FailedSaveBesideASavedBindingShowsNoBindingNotice) {
  struct Refill {
    ~Refill() { sys::testing::ClearFileFaults(); }
  } refill;
  {
    std::lock_guard lk(app_->mu);
    app_->client = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:1"));
    app_->cfg.DeviceID = "dev-1";
    app_->cfg.DeviceToken = "tok-1";
  }
  // The binding is saved while there is still space, so whatever fails from here on concerns other
  // settings.
  ASSERT_TRUE(app_->saveConfig());
  sys::testing::FillDisk(true);
  app_->SaveStatusWindowGeom(321, 10, 500, 400);
  app_->heartbeatTick("tok-1", "dev-1", false);
  WaitTasks();
  {
    std::lock_guard lk(app_->mu);
    // Compared by prefix, so the check holds whatever reason follows the fixed part.
    EXPECT_FALSE(app_->userNotice.starts_with(kUnsavedBindingNotice)) << app_->userNotice;
  }
  sys::testing::FillDisk(false);
  app_->heartbeatTick("tok-1", "dev-1", false);
  WaitTasks();
  {
    std::lock_guard lk(app_->mu);
    EXPECT_NE(app_->userNotice, kBindingSavedNotice) << "nothing to report as saved";
  }
  app_->shutdown();
}

TEST_F(AppPairingTest, ConfirmedBindingIsOnDiskBeforeTheOldLoopsStop) {
  // The platform hands a confirmation out once: it is on disk before the
  // old loops are stopped, so a crash there keeps it.
  auto c = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:1"));
  // Copies of a Signal share one state: when the app closes its stopHB, the thread waiting on hb
  // wakes.
  base::Signal hb;
  std::string on_disk_at_stop;
  {
    std::lock_guard lk(app_->mu);
    app_->stopHB = hb;
  }
  std::thread watch([&] {
    // Reads the file as soon as the stop is signalled. If it never is, the wait ends after 10
    // seconds, the string stays empty and the check below fails instead of hanging.
    if (hb.Wait(std::chrono::seconds(10))) on_disk_at_stop = orvid::testing::ReadAll(File());
  });
  // The old heartbeat's stop is where a kill was seen to lose the binding.
  (void)app_->applyPairingSuccess(c, "dev-5", "tok-5", "client", "");
  // The join comes before the string is read, as the other thread writes it without a lock.
  watch.join();
  EXPECT_NE(on_disk_at_stop.find("dev-5"), std::string::npos) << on_disk_at_stop;
  app_->shutdown();
}

// A confirmation that arrives once the quit has begun is still taken: the binding is written, the
// session file goes and the call reports success.
TEST_F(AppPairingTest, ConfirmationDuringTheQuitIsSaved) {
  {
    std::lock_guard lk(app_->mu);
    app_->doneCh = base::Signal();
  }
  app_->doneCh.Close();
  const pairing::Session s{"p1", "sec", "https://x.example/b", ""};
  ASSERT_TRUE(pairing::Save(Dir(), s));
  auto c = std::make_shared<platform::Client>(platform::NewClient("http://127.0.0.1:1"));
  EXPECT_TRUE(app_->applyPairingSuccess(c, "dev-7", "tok-7", "client", ""));
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_EQ(again->cfg.DeviceID, "dev-7");
  EXPECT_EQ(again->cfg.DeviceToken, "tok-7");
  EXPECT_FALSE(pairing::Load(Dir()));
  // This log line belongs to the quitting path, so it proves that the confirmation did not go
  // through the ordinary one.
  EXPECT_NE(Log().find("pairing confirmed device=dev-7 while quitting — binding saved"), std::string::npos);
}

}  // namespace
}  // namespace orvid::agent::testing
