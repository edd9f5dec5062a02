// The status window and the tray as Windows delivers their messages: the
// real window thread and procedure, driven by the messages a user's clicks,
// keys and the shell produce.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <set>

#include "app_test_fixture.h"
#include "app_ui_window.h"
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
  bool before = app_->blockExpanded("resources");
  LPARAM at = MAKELPARAM(100, 12 + 17 + 17 + 10);  // the first block title below the header
  PostMessageW(hwnd_, WM_LBUTTONUP, 0, at);
  PostMessageW(hwnd_, WM_LBUTTONUP, 0, at);
  PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(ui::kBtnStatus, BN_CLICKED), reinterpret_cast<LPARAM>(status));
  ASSERT_TRUE(Eventually([&] { return repairs_.load() == 2; }));
  EXPECT_NE(app_->blockExpanded("resources"), before) << "toggled once, not twice";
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

// The tray under a shell that is late at logon and restarts later.
TEST_F(AppTest, TrayIconIsAddedUntilTheShellTakesItAndAfterARestart) {
  std::atomic<int> adds{0};
  std::atomic<unsigned> allowed{0};
  uiwin::testing::SetTrayShellForTest(
      [&](unsigned op) { return op != NIM_ADD || ++adds > 2; },  // the first two adds fail
      [&](unsigned msg) { allowed = msg; }, 20);
  app_->initTray();
  ASSERT_TRUE(Eventually([] { return uiwin::testing::TrayWindowForTest() != nullptr; }));
  EXPECT_TRUE(Eventually([&] { return adds.load() == 3; })) << adds.load();
  UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  EXPECT_EQ(allowed.load(), taskbar_created) << "an elevated agent must let the shell's message in";

  auto tray = static_cast<HWND>(uiwin::testing::TrayWindowForTest());
  SendMessageW(tray, taskbar_created, 0, 0);  // Explorer restarted
  EXPECT_EQ(adds.load(), 4);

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

}  // namespace
}  // namespace orvid::agent::testing
