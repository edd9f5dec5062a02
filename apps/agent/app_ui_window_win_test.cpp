// The status window and the tray as Windows delivers their messages: the
// real window thread and procedure, driven by the messages a user's clicks,
// keys and the shell produce.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "app_stub_platform_test_fixture.h"
#include "app_test_fixture.h"
#include "app_ui_window.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/utf.h"
#include "internal/platform/client.h"
#include "internal/resources/catalog.h"
#include "internal/resources/facts.h"
#include "internal/ui/footer.h"

namespace orvid::agent::testing {
namespace {

class StatusWindowTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app_->cfg.DeviceID = "d1";
    app_->cfg.DeviceToken = "t";
    app_->rdRepairFn = [this] { ++repairs_; };
    // Commands run where the window starts them; the start-up check of the
    // workplace is left out.
    app_->uiBackground = [this](const char* name, std::function<void()> fn) {
      {
        std::lock_guard lk(mu_);
        started_.insert(name);
      }
      if (std::string(name) != "sos-check" && std::string(name) != "chat-send") fn();
    };
    uiwin::EnableInteractive();
    app_->showStatusWindow();
    hwnd_ = static_cast<HWND>(uiwin::testing::WindowForTest());
    ASSERT_NE(hwnd_, nullptr) << "no status window";
    ASSERT_TRUE(Eventually([&] { return IsWindowVisible(hwnd_) != 0; }));
  }
  void TearDown() override {
    if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
    uiwin::testing::DetachForTest();
    AppTest::TearDown();
  }
  bool Started(const char* name) {
    std::lock_guard lk(mu_);
    return started_.count(name) > 0;
  }
  // A paint now, so that the hit rectangles and the edit control follow the
  // present state.
  void Paint() {
    SendMessageW(hwnd_, WM_APP + 1, 0, 0);
    SendMessageW(hwnd_, WM_PAINT, 0, 0);
  }
  RECT ClientOf(HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    MapWindowPoints(HWND_DESKTOP, hwnd_, reinterpret_cast<POINT*>(&r), 2);
    return r;
  }

  HWND hwnd_ = nullptr;
  std::atomic<int> repairs_{0};
  std::mutex mu_;
  std::set<std::string> started_;
};

TEST_F(StatusWindowTest, ADoubleClickIsOneCommand) {
  // A footer button: the click, then the double-click notification of the
  // same press.
  HWND status = GetDlgItem(hwnd_, ui::kBtnStatus);
  SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(ui::kBtnStatus, BN_CLICKED), reinterpret_cast<LPARAM>(status));
  SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(ui::kBtnStatus, BN_DOUBLECLICKED), reinterpret_cast<LPARAM>(status));
  EXPECT_EQ(repairs_.load(), 1);

  // A painted block title: a double click arrives as two clicks, queued as
  // the mouse made them; a press of «Статус» queued after them tells when
  // both were handled.
  Paint();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // seen, as a user would
  bool before = app_->blockExpanded("resources");
  LPARAM at = MAKELPARAM(100, 12 + 17 + 17 + 10);  // the first block title below the header
  PostMessageW(hwnd_, WM_LBUTTONUP, 0, at);
  PostMessageW(hwnd_, WM_LBUTTONUP, 0, at);
  PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(ui::kBtnStatus, BN_CLICKED), reinterpret_cast<LPARAM>(status));
  ASSERT_TRUE(Eventually([&] { return repairs_.load() == 2; }));
  EXPECT_NE(app_->blockExpanded("resources"), before) << "toggled once, not twice";
}

// The common controls refuse a tool record larger than their version takes
// (version 5, loaded where the manifest's dependency is not in force, refuses
// the newest size; Wine's accept any): a cut text still gets its tooltip.
WNDPROC tooltipProc = nullptr;
UINT acceptedToolSize = 0;
LRESULT CALLBACK StrictTooltip(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == TTM_ADDTOOLW && reinterpret_cast<const TTTOOLINFOW*>(lp)->cbSize > acceptedToolSize) return FALSE;
  return CallWindowProcW(tooltipProc, h, msg, wp, lp);
}

TEST_F(StatusWindowTest, ACutTextGetsItsTooltipWithTheRecordTheControlsTake) {
  auto tip = static_cast<HWND>(uiwin::testing::TooltipForTest());
  ASSERT_NE(tip, nullptr) << "no tooltip control";
  tooltipProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(tip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StrictTooltip)));
  const struct {
    int major;
    UINT accepts;
  } versions[] = {{5, TTTOOLINFOW_V2_SIZE}, {6, sizeof(TTTOOLINFOW)}};
  for (const auto& v : versions) {
    uiwin::testing::SetCommonControlsVersionForTest(v.major);
    acceptedToolSize = v.accepts;
    {
      std::lock_guard lk(app_->mu);  // a header too long for its line: cut, with a tooltip
      app_->orgName = "ООО «Очень длинное название организации, которое не помещается в строку» " +
                      std::to_string(v.major);
    }
    Paint();
    EXPECT_GE(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0), 1) << "comctl32 " << v.major;
  }
  SetWindowLongPtrW(tip, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(tooltipProc));
}

// A platform whose chat sends wait at a gate until let go, as the window's
// client, each send run as a task of its own as in the agent.
class HeldChatSends {
 public:
  using Background = std::function<void(const char* name, std::function<void()>)>;

  explicit HeldChatSends(App& app) : app_(app) {
    platform_.OnRequest([this](const std::string& path) {
      // Only the send is held: the opened chat's own reads go through.
      if (path.find("/chat/messages") == std::string::npos || platform_.seen().back().method != "POST") return;
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, std::chrono::seconds(10), [this] { return open_; });
    });
    {
      std::lock_guard lk(app_.mu);
      app_.client = std::make_shared<platform::Client>(platform::NewClient(platform_.url()));
    }
    inner_ = app_.uiBackground;
    app_.uiBackground = [inner = inner_](const char* name, std::function<void()> fn) {
      if (std::string(name) == "chat-send") base::Go(name, std::move(fn));
      else inner(name, std::move(fn));
    };
  }
  ~HeldChatSends() {
    Release();
    std::lock_guard lk(app_.mu);
    app_.client.reset();
  }
  size_t Posts() {
    size_t n = 0;
    for (const auto& r : platform_.seen()) n += r.method == "POST" && r.path.find("/chat/messages") != std::string::npos;
    return n;
  }
  void Hold() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // What ran the window's other background work before.
  const Background& Inner() const { return inner_; }

 private:
  App& app_;
  Background inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  // Last: its thread, which may wait at the gate, ends before the gate goes.
  StubPlatform platform_{200, R"({"conversation_id":"c1"})"};
};

// The chat's poll runs on while its block is open: a wait for the sends alone.
bool SendsEnded() {
  const auto running = base::RunningTaskNames();
  return std::find(running.begin(), running.end(), "chat-send") == running.end();
}

// Enter pressed again while the message is on its way sends it once.
TEST_F(StatusWindowTest, EnterTwiceWhileSendingSendsOnce) {
  HeldChatSends sends(*app_);
  if (!app_->blockExpanded("support")) app_->toggleBlock("support");
  Paint();
  HWND edit = GetDlgItem(hwnd_, 1010);
  ASSERT_TRUE(IsWindowVisible(edit));
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Не открывается ЭСЧФ"));
  SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(Eventually([&] { return sends.Posts() == 1; }));
  SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);  // within the send time
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sends.Release();
  EXPECT_TRUE(Eventually([&] { return GetWindowTextLengthW(edit) == 0; })) << "sent, the box emptied";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a second send would be posting now
  ASSERT_TRUE(Eventually(SendsEnded));
  EXPECT_EQ(sends.Posts(), 1u);

  // Once it has gone, the next message goes.
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Спасибо"));
  SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(Eventually([&] { return sends.Posts() == 2; }));
  ASSERT_TRUE(Eventually(SendsEnded));

  // A send whose task could not start holds back no later one.
  auto going = app_->uiBackground;
  app_->uiBackground = [inner = sends.Inner()](const char* name, std::function<void()> fn) {
    if (std::string(name) != "chat-send") inner(name, std::move(fn));
  };
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Ещё вопрос"));
  SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  app_->uiBackground = going;
  SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(Eventually([&] { return sends.Posts() == 3; })) << "the send that never ran still holds the next";
  ASSERT_TRUE(Eventually(SendsEnded));
}

// What the user types while a message is on its way is not lost: the box is
// emptied only when it still holds the sent text alone; anything else stays
// as typed, with the caret where the user left it, and nothing else is sent
// for it.
TEST_F(StatusWindowTest, TextTypedWhileAMessageIsSendingStays) {
  HeldChatSends sends(*app_);
  if (!app_->blockExpanded("support")) app_->toggleBlock("support");
  Paint();
  HWND edit = GetDlgItem(hwnd_, 1010), status = GetDlgItem(hwnd_, ui::kBtnStatus);
  ASSERT_TRUE(IsWindowVisible(edit));
  auto text = [&] {
    wchar_t buf[256] = L"";
    GetWindowTextW(edit, buf, 256);
    return std::wstring(buf);
  };
  constexpr int kEnd = -1;
  const struct {
    const wchar_t *sent, *typed_meanwhile;
    int caret;  // where the user leaves the caret; kEnd: after the last letter
  } cases[] = {
      {L"Не открывается ЭСЧФ", L"И ещё: токен не виден", kEnd},
      // Typed on after the sent text, and typed over it with the same first letters.
      {L"Токен вставлен", L"Токен вставлен, а портал молчит", kEnd},
      {L"Да", L"Давайте завтра в 10", kEnd},
      {L"Да", L"Давайте завтра в 10", 3},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Narrow(c.typed_meanwhile));
    sends.Hold();
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(c.sent));
    SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_TRUE(Eventually([&] { return sends.Posts() == n + 1; }));
    // Typed as a user types: the box emptied, the letters put in at the caret.
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(c.typed_meanwhile));
    const int len = static_cast<int>(wcslen(c.typed_meanwhile)), caret = c.caret == kEnd ? len : c.caret;
    SendMessageW(edit, EM_SETSEL, caret, caret);
    SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);  // while the first is held
    sends.Release();
    ASSERT_TRUE(Eventually(SendsEnded));
    // A press of «Статус» queued after the send's answer tells when the
    // window has handled it.
    int before = repairs_.load();
    PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(ui::kBtnStatus, BN_CLICKED), reinterpret_cast<LPARAM>(status));
    ASSERT_TRUE(Eventually([&] { return repairs_.load() == before + 1; }));
    EXPECT_EQ(text(), c.typed_meanwhile);
    DWORD from = 0, to = 0;
    SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
    EXPECT_EQ(from, static_cast<DWORD>(caret));
    EXPECT_EQ(to, static_cast<DWORD>(caret));
    ++n;
    ASSERT_EQ(sends.Posts(), n) << "the text typed meanwhile is not sent by itself";
  }
}

// The window shows the readiness it has and asks for a fresh one; when that
// refresh ends the window is told, and shows it without another click.
std::atomic<int> refreshesSeen{0};
WNDPROC statusProc = nullptr;
LRESULT CALLBACK CountingRefreshes(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_APP + 1) ++refreshesSeen;
  return CallWindowProcW(statusProc, h, msg, wp, lp);
}

TEST_F(StatusWindowTest, TheWindowRepaintsWhenTheReadinessItAskedForArrives) {
  if (!app_->blockExpanded("resources")) app_->toggleBlock("resources");
  if (!app_->resourceExpanded("eschf")) app_->toggleResource("eschf");
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  resources::testing::SetDetectors(
      [&] {
        if (first.exchange(false)) {
          entered.set_value();
          released.wait();
        }
        resources::AvestInfo a;
        a.OK = true;
        return a;
      },
      nullptr);
  statusProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CountingRefreshes)));
  Paint();  // the window's look at the readiness starts its refresh
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Paint();  // a look meanwhile waits for the same refresh
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  refreshesSeen = 0;
  release.set_value();
  EXPECT_TRUE(Eventually([] { return refreshesSeen.load() >= 1; })) << "the window was not told";
  // Each resource's refresh tells the window once; the window's new look
  // finds them fresh and starts none again.
  // A press of «Статус» queued after the tasks' posts tells when the window
  // has handled them.
  auto settled = [&] {
    WaitTasks();
    const int before = repairs_.load();
    PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(ui::kBtnStatus, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(hwnd_, ui::kBtnStatus)));
    EXPECT_TRUE(Eventually([&] { return repairs_.load() == before + 1; }));
    return refreshesSeen.load();
  };
  const int told = settled();
  EXPECT_LE(told, static_cast<int>(resources::Catalog().size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(settled(), told) << "the repaints go on";
  SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(statusProc));
  resources::testing::SetDetectors(nullptr, nullptr);
}

// While the window is hidden nobody sees the conversation: the chat is not
// polled; shown again, it is read at once and polled again.
TEST_F(StatusWindowTest, TheChatIsNotPolledWhileTheWindowIsHidden) {
  orvid::testing::ScopedEnv scale("ORVID_TEST_TIME_SCALE", "0.01");  // a round every 150 ms
  std::atomic<int> loads{0};
  app_->chatLoader = [&]() -> std::optional<std::vector<ChatMessage>> {
    ++loads;
    return std::vector<ChatMessage>{};
  };
  auto polling = [&] {
    std::lock_guard lk(app_->mu);
    return app_->chatPollRunning;
  };
  if (app_->blockExpanded("support")) app_->toggleBlock("support");
  app_->toggleBlock("support");
  ASSERT_TRUE(Eventually([&] { return loads.load() >= 3; })) << "polled while shown";

  SendMessageW(hwnd_, WM_CLOSE, 0, 0);  // the window's close hides it
  ASSERT_TRUE(Eventually([&] { return !polling(); }));
  WaitTasks();
  const int hidden = loads.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // four rounds
  EXPECT_EQ(loads.load(), hidden) << "polled while hidden";

  app_->showStatusWindow();
  EXPECT_TRUE(Eventually([&] { return loads.load() > hidden; })) << "not read when shown";
  EXPECT_TRUE(polling());
  app_->stopChatPoll();
  WaitTasks();
  std::lock_guard lk(app_->mu);
  app_->chatLoader = nullptr;
}

// The first click of a double click collapses a row and the content, scrolled
// to its end, moves down under the pointer: the second click is still the
// same press, not a click on the row that has come under it.
TEST_F(StatusWindowTest, TheSecondClickOfADoubleClickAfterTheContentMovedIsTheSamePress) {
  if (!app_->blockExpanded("resources")) app_->toggleBlock("resources");
  for (const char* b : {"support", "manage"})
    if (app_->blockExpanded(b)) app_->toggleBlock(b);
  const auto& cat = resources::Catalog();
  ASSERT_GE(cat.size(), 2u);
  const std::string last = cat.back().ID;
  for (const auto& c : cat)
    if (app_->resourceExpanded(c.ID) != (c.ID == last)) app_->toggleResource(c.ID);
  // A low screen: the content scrolls, to its end.
  uiwin::testing::SetWorkAreaForTest([](void*) { return std::optional<ui::Rect>(ui::Rect{0, 0, 1024, 360}); });
  SendMessageW(hwnd_, WM_APP + 3, 0, 0);
  Paint();
  SendMessageW(hwnd_, WM_MOUSEWHEEL, MAKEWPARAM(0, -120 * 40), 0);
  SendMessageW(hwnd_, WM_PAINT, 0, 0);
  auto toggle = uiwin::testing::RectForTest("resource-toggle:" + last);
  ASSERT_TRUE(toggle) << "the last row is not in view";
  const int x = (toggle->left + toggle->right) / 2, y = (toggle->top + toggle->bottom) / 2;
  HWND status = GetDlgItem(hwnd_, ui::kBtnStatus);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // seen, as a user would

  PostMessageW(hwnd_, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
  ASSERT_TRUE(Eventually([&] { return !app_->resourceExpanded(last); }));
  SendMessageW(hwnd_, WM_PAINT, 0, 0);  // the paint between the two clicks
  // Another row has come under the pointer.
  const std::string under = uiwin::testing::HitAtForTest(x, y), prefix = "action:resource-toggle:";
  ASSERT_TRUE(under.starts_with(prefix) && under != prefix + last) << under;
  const std::string other = under.substr(prefix.size());
  PostMessageW(hwnd_, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
  PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(ui::kBtnStatus, BN_CLICKED), reinterpret_cast<LPARAM>(status));
  ASSERT_TRUE(Eventually([&] { return repairs_.load() == 1; }));
  EXPECT_FALSE(app_->resourceExpanded(other)) << "the row that came under the pointer was toggled";
  EXPECT_FALSE(app_->resourceExpanded(last));
}

// On a screen lower than the primary one the window keeps to that screen.
TEST_F(StatusWindowTest, TheFitKeepsToTheWorkAreaOfTheWindowsMonitor) {
  for (const char* b : {"resources", "manage"})
    if (!app_->blockExpanded(b)) app_->toggleBlock(b);
  std::atomic<void*> asked{nullptr};
  uiwin::testing::SetWorkAreaForTest([&](void* m) {
    asked = m;
    return std::optional<ui::Rect>(ui::Rect{1024, 300, 1824, 700});  // 800 × 400, beside the primary
  });
  SendMessageW(hwnd_, WM_APP + 3, 0, 0);
  RECT cr;
  GetClientRect(hwnd_, &cr);
  EXPECT_LE(cr.bottom, 400 - 40) << "the content is taller than that screen";
  EXPECT_EQ(asked.load(), MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST));
}

TEST_F(StatusWindowTest, AShowRequestRestoresAMinimisedWindow) {
  ShowWindow(hwnd_, SW_MINIMIZE);
  ASSERT_TRUE(Eventually([&] { return IsIconic(hwnd_) != 0; }));
  app_->showStatusWindow();  // a tray click or a second start
  EXPECT_TRUE(Eventually([&] { return !IsIconic(hwnd_) && IsWindowVisible(hwnd_); }));
}

TEST_F(StatusWindowTest, TheChatBoxStaysInItsPaintedBox) {
  app_->toggleBlock("support");
  Paint();
  HWND edit = GetDlgItem(hwnd_, 1010);
  ASSERT_TRUE(IsWindowVisible(edit));
  RECT wr;
  GetWindowRect(hwnd_, &wr);
  // Narrowed by the user: the box ends left of «Отправить» at the new width.
  SetWindowPos(hwnd_, nullptr, 0, 0, (wr.right - wr.left) - 80, wr.bottom - wr.top, SWP_NOMOVE | SWP_NOZORDER);
  SendMessageW(hwnd_, WM_PAINT, 0, 0);
  RECT cr;
  GetClientRect(hwnd_, &cr);
  EXPECT_LE(ClientOf(edit).right, cr.right - 18 - 96 - 8) << "it would cover «Отправить»";

  // Lowered until the compose line is out of view: the box is hidden.
  SetWindowPos(hwnd_, nullptr, 0, 0, (wr.right - wr.left) - 80, 200, SWP_NOMOVE | SWP_NOZORDER);
  SendMessageW(hwnd_, WM_PAINT, 0, 0);
  EXPECT_FALSE(IsWindowVisible(edit)) << "it would float where its line is not shown";

  // Enter in the box sends.
  SetWindowPos(hwnd_, nullptr, 0, 0, wr.right - wr.left, wr.bottom - wr.top, SWP_NOMOVE | SWP_NOZORDER);
  Paint();
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Здравствуйте"));
  SendMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_TRUE(Started("chat-send"));
}

// A move to a screen of another scale (WM_DPICHANGED): the fonts, the chat
// box, the tooltip's width and the window's icons take the new scale, also
// past 150 %.
TEST_F(StatusWindowTest, TheWindowFollowsAMoveToAScreenOfAnotherScale) {
  auto fontHeight = [](HWND control) {
    LOGFONTW lf{};
    auto font = reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0));
    return font && GetObjectW(font, sizeof lf, &lf) ? -lf.lfHeight : 0;
  };
  auto tip = static_cast<HWND>(uiwin::testing::TooltipForTest());
  ASSERT_NE(tip, nullptr);
  HWND caption = GetDlgItem(hwnd_, ui::kBtnStatus), edit = GetDlgItem(hwnd_, 1010);
  struct Seen {
    int caption, chat, tip;
  };
  auto at = [&](int dpi) {
    SendMessageW(hwnd_, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    return Seen{fontHeight(caption), fontHeight(edit),
                static_cast<int>(SendMessageW(tip, TTM_GETMAXTIPWIDTH, 0, 0))};
  };
  const Seen base = at(96), twice = at(192), more = at(240);
  at(96);  // the next test's screen
  EXPECT_EQ(base.caption, 14);
  EXPECT_EQ(twice.caption, 2 * base.caption);
  EXPECT_EQ(more.caption, 35) << "250 %";
  EXPECT_EQ(base.chat, base.caption) << "the chat box writes in the window's font";
  EXPECT_EQ(twice.chat, 2 * base.chat);
  EXPECT_EQ(twice.tip, 2 * base.tip);
  // The icons are loaded in the sizes the system draws at each scale (a test
  // program carries no icon of its own to look at).
  EXPECT_EQ(uiwin::testing::IconSizesForTest(96), std::pair(32, 16));
  EXPECT_EQ(uiwin::testing::IconSizesForTest(192), std::pair(64, 32));
}

// Without a mouse: Tab visits every block title, every action chip and every
// footer button, then the chat box; Enter or Space presses what it is on.
TEST_F(StatusWindowTest, TabReachesEveryControlAndEnterPressesIt) {
  if (!app_->blockExpanded("resources")) app_->toggleBlock("resources");
  if (!app_->blockExpanded("support")) app_->toggleBlock("support");
  Paint();
  HWND edit = GetDlgItem(hwnd_, 1010);
  ASSERT_TRUE(IsWindowVisible(edit));
  auto key = [&](UINT vk) { SendMessageW(hwnd_, WM_KEYDOWN, vk, 0); };
  // The keyboard focus of the window's thread.
  auto focus = [&] {
    GUITHREADINFO gi{};
    gi.cbSize = sizeof gi;
    GetGUIThreadInfo(GetWindowThreadProcessId(hwnd_, nullptr), &gi);
    return gi.hwndFocus;
  };
  std::vector<std::string> seen;
  for (int i = 0; i < 80 && focus() != edit; ++i) {
    key(VK_TAB);
    if (std::string f = uiwin::testing::KeyboardFocusForTest(); !f.empty()) seen.push_back(f);
  }
  ASSERT_EQ(focus(), edit) << "Tab never reached the chat box";
  auto has = [&](const std::string& k) { return std::find(seen.begin(), seen.end(), k) != seen.end(); };
  for (const char* b : {"block:resources", "block:support", "block:manage"}) EXPECT_TRUE(has(b)) << b;
  for (int id = ui::kBtnCabinet; id <= ui::kBtnQuit; ++id)
    if (HWND b = GetDlgItem(hwnd_, id); b && IsWindowVisible(b) && IsWindowEnabled(b))
      EXPECT_TRUE(has("button:" + std::to_string(id))) << id;
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& k) { return k.starts_with("action:"); }))
      << "no resource's chip";

  // Tab from «Отправить» goes round to the first control; Enter on a block's
  // title opens or closes it, Space on a footer button presses it.
  SendMessageW(edit, WM_KEYDOWN, VK_TAB, 0);
  key(VK_TAB);
  ASSERT_EQ(uiwin::testing::KeyboardFocusForTest(), seen.front());
  while (uiwin::testing::KeyboardFocusForTest() != "block:manage") key(VK_TAB);
  const bool open = app_->blockExpanded("manage");
  key(VK_RETURN);
  EXPECT_NE(app_->blockExpanded("manage"), open);
  Paint();
  const std::string status = "button:" + std::to_string(ui::kBtnStatus);
  for (int i = 0; i < 80 && uiwin::testing::KeyboardFocusForTest() != status; ++i) key(VK_TAB);
  ASSERT_EQ(uiwin::testing::KeyboardFocusForTest(), status);
  const int before = repairs_.load();
  key(VK_SPACE);
  EXPECT_TRUE(Eventually([&] { return repairs_.load() == before + 1; })) << "«Статус» not pressed";
}

// The saved size is in units of the base scale: a restart at another scale
// opens the window as large to the eye, not half or twice as large.
TEST_F(StatusWindowTest, TheSavedSizeIsInUnitsOfTheBaseScale) {
  SendMessageW(hwnd_, WM_DPICHANGED, MAKEWPARAM(192, 192), 0);
  SetWindowPos(hwnd_, nullptr, 0, 0, 960, 720, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessageW(hwnd_, WM_EXITSIZEMOVE, 0, 0);
  RECT r{};
  GetWindowRect(hwnd_, &r);
  const auto [x, y, w, h] = app_->StatusWindowGeom();
  SendMessageW(hwnd_, WM_DPICHANGED, MAKEWPARAM(96, 96), 0);  // the next test's screen
  EXPECT_EQ(w, (r.right - r.left) / 2);
  EXPECT_EQ(h, (r.bottom - r.top) / 2);
}

// The shell as Windows has it: an add of an icon that is there fails, and so
// does a change of one that is not; while it is not up, everything fails.
struct FakeShell {
  std::mutex mu;
  bool exists = false;
  int down_adds = 0;        // adds that fail before the shell is up
  bool time_out_add = false;  // the next add puts the icon in but reports a failure
  std::atomic<int> adds{0}, modifies{0};
  bool operator()(unsigned op) {
    std::lock_guard lk(mu);
    if (op == NIM_ADD) {
      ++adds;
      if (down_adds > 0) return --down_adds, false;
      if (exists) return false;
      exists = true;
      return !std::exchange(time_out_add, false);
    }
    if (op == NIM_MODIFY) {
      if (down_adds > 0 || !exists) return false;
      ++modifies;
      return true;
    }
    if (op == NIM_DELETE) exists = false;
    return true;
  }
};

// Ends the tray as a quit does; its window goes and the shell is the system's again.
struct TrayTest : AppTest {
  void EndTray() {
    std::function<void()> end;
    {
      std::lock_guard lk(app_->mu);
      end = app_->trayEnd;
    }
    end();
    EXPECT_TRUE(Eventually([] { return uiwin::testing::TrayWindowForTest() == nullptr; }));
    uiwin::testing::SetTrayShellForTest(nullptr, nullptr, 0);
    uiwin::testing::DetachForTest();
  }
};

// The tray under a shell that is late at logon and restarts later.
TEST_F(TrayTest, TrayIconIsAddedUntilTheShellTakesItAndAfterARestart) {
  FakeShell shell;
  shell.down_adds = 2;  // the first two adds fail
  std::atomic<int>& adds = shell.adds;
  std::atomic<unsigned> allowed{0};
  uiwin::testing::SetTrayShellForTest([&](unsigned op) { return shell(op); }, [&](unsigned msg) { allowed = msg; },
                                      20);
  app_->initTray();
  ASSERT_TRUE(Eventually([] { return uiwin::testing::TrayWindowForTest() != nullptr; }));
  EXPECT_TRUE(Eventually([&] { return adds.load() == 3; })) << adds.load();
  UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  EXPECT_EQ(allowed.load(), taskbar_created) << "an elevated agent must let the shell's message in";

  auto tray = static_cast<HWND>(uiwin::testing::TrayWindowForTest());
  {
    std::lock_guard lk(shell.mu);
    shell.exists = false;  // Explorer restarted: its icons are gone
  }
  SendMessageW(tray, taskbar_created, 0, 0);
  EXPECT_EQ(adds.load(), 4);

  EndTray();
}

// The screen's scale changes: the icon is put in again at the size for the
// new DPI, once; a change that leaves the scale as it was touches nothing.
TEST_F(TrayTest, TrayIconFollowsAChangeOfTheScreensScale) {
  FakeShell shell;
  uiwin::testing::SetTrayShellForTest([&](unsigned op) { return shell(op); }, [](unsigned) {}, 20);
  app_->initTray();
  ASSERT_TRUE(Eventually([] { return uiwin::testing::TrayWindowForTest() != nullptr; }));
  ASSERT_TRUE(Eventually([] { return uiwin::testing::TrayIconDPIForTest() != 0; }));
  auto tray = static_cast<HWND>(uiwin::testing::TrayWindowForTest());
  for (int dpi : {144, 192, 96}) {
    SCOPED_TRACE(dpi);
    RECT r{0, 0, 0, 0};
    SendMessageW(tray, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&r));
    EXPECT_EQ(uiwin::testing::TrayIconDPIForTest(), dpi);
  }
  const int adds = shell.adds.load(), modifies = shell.modifies.load();
  SendMessageW(tray, WM_DISPLAYCHANGE, 32, MAKELPARAM(1024, 768));
  EXPECT_EQ(shell.adds.load() + shell.modifies.load(), adds + modifies) << "put in again at the same scale";
  EndTray();
}

// An add whose answer timed out although the shell put the icon in: the icon
// is there, so it is not added again and again, and its tooltip follows.
TEST_F(TrayTest, TrayIconThatWasPutInIsNotAddedAgain) {
  FakeShell shell;
  shell.time_out_add = true;
  uiwin::testing::SetTrayShellForTest([&](unsigned op) { return shell(op); }, [](unsigned) {}, 20);
  app_->initTray();
  ASSERT_TRUE(Eventually([] { return uiwin::testing::TrayWindowForTest() != nullptr; }));
  ASSERT_TRUE(Eventually([&] { return shell.modifies.load() >= 1; })) << "the retry finds the icon in place";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // fifteen retry periods
  EXPECT_EQ(shell.adds.load(), 1);
  size_t warns = 0;
  for (size_t at = 0; (at = Log().find("tray: icon not added", at)) != std::string::npos; ++at) ++warns;
  EXPECT_EQ(warns, 1u) << Log();

  int before = shell.modifies.load();
  {
    std::lock_guard lk(app_->mu);
    app_->chatTrayTip = "Orvid Agent — новое сообщение";
  }
  EXPECT_TRUE(Eventually([&] { return shell.modifies.load() > before; }, std::chrono::seconds(5)))
      << "the tooltip is frozen";

  EndTray();
}

}  // namespace
}  // namespace orvid::agent::testing
