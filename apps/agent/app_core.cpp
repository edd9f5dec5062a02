// The application object: creation, shut-down and the small shared helpers
// (user notice, window geometry, block states, role, site address).
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/utf.h"
#include "internal/install/seams.h"
#include "internal/resources/policies.h"
#include "internal/sys/env.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/sysinfo.h"
#include "internal/winsvc/winsvc.h"
#include "orvid_build_config.h"

namespace orvid::agent {

// Stores fn under key and hands back the function it replaced, or an empty one if there was none.
// The old function is returned rather than called, so the caller can run it once m_ is released.
std::function<void()> SessionWatchMap::Swap(const std::string& key, std::function<void()> fn) {
  std::lock_guard lk(m_);
  std::function<void()> old;
  auto it = items_.find(key);
  if (it != items_.end()) old = std::move(it->second);
  items_[key] = std::move(fn);
  return old;
}

// Finds and removes in one step under m_, so of two callers racing for the same key only one gets
// the function and the other gets an empty one.
std::function<void()> SessionWatchMap::LoadAndDelete(const std::string& key) {
  std::lock_guard lk(m_);
  auto it = items_.find(key);
  if (it == items_.end()) return {};
  auto fn = std::move(it->second);
  items_.erase(it);
  return fn;
}

// Lets a caller remove an entry only if it is still the one it means: after a Swap by someone
// else, own can say no and the newer entry stays. own runs with m_ held, so it must not call back
// into this map.
bool SessionWatchMap::DeleteIf(const std::string& key,
                               const std::function<bool(const std::function<void()>&)>& own) {
  std::lock_guard lk(m_);
  auto it = items_.find(key);
  if (it == items_.end() || !own(it->second)) return false;
  items_.erase(it);
  return true;
}

size_t SessionWatchMap::Size() const {
  std::lock_guard lk(m_);
  return items_.size();
}

App::App() {
#ifdef _WIN32
  usersRoot = base::U8Path("C:\\Users");
#else
  usersRoot = sys::StandInRoot() / "Users";
#endif
  // A replaceable callable, not a stored name: the console user can change while the App lives, so
  // the session is asked at each call.
  consoleUserName = [] { return winsvc::ConsoleSessionUserName(); };
}

App::~App() {
  // A task that took the App's life before the quit finishes with the App
  // whole; the quit has ended their waits, so this is a push or a refresh
  // in flight, not a delay.
  std::weak_ptr<int> life = resourcesLife;
  // The App's own reference goes first, or life could never expire. Whoever still holds a copy
  // then has up to 1000 waits of 10 ms, about 10 seconds, to let go; after that the members are
  // destroyed anyway and only a warning is logged.
  resourcesLife.reset();
  for (int i = 0; i < 1000 && !life.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!life.expired()) agentlog::Warn("app: a background task still holds the app at its end");
}

std::unique_ptr<App> NewApp() {
  auto app = std::make_unique<App>();
  if (auto h = sys::HostName()) app->host = *h;
  // The hook runs under the bundle lock and takes mu (and saveConfigMu when
  // it saves): the bundle lock comes first.
  App* raw = app.get();
  // The hook keeps a plain pointer, which stays right when the returned unique_ptr is moved,
  // because the App itself does not move.
  rustdesk::SetInboundPlatformIDAllocator(
      [raw](const std::string& api_base) { return raw->allocateInboundPlatformID(api_base); });
  return app;
}

// May be called more than once and from several threads: the swap under mu gives the signal and
// the tray callback to one caller, and the others find nothing to raise.
void App::shutdown() {
  stopHeartbeat();
  stopPairingPoll();
  // None, not a default Signal, which would be a live one: after the swap the member must be left
  // invalid.
  base::Signal nudge = base::Signal::None();
  std::function<void()> end_tray;
  {
    std::lock_guard lk(mu);
    std::swap(nudge, stopAcceptNudge);
    std::swap(end_tray, trayEnd);
  }
  // Raised after mu is released, so whatever wakes up or runs in the callback can take mu itself.
  if (nudge.valid()) nudge.Close();
  if (end_tray) end_tray();
}

namespace {
// Keeps the disk write off the caller's thread; a failure reaches only the log. The task takes the
// locks saveConfig needs, so it does not matter to it what the caller held.
void SaveInBackground(App* app) {
  base::Go("save-config", [app] {
    if (auto st = app->saveConfig(); !st) agentlog::Warn("save config: {}", st.error().text());
  });
}
}  // namespace

void App::SaveStatusWindowGeom(int x, int y, int w, int h) {
  {
    std::lock_guard lk(mu);
    // The position is kept as given, since a monitor to the left of or above the main one has
    // negative coordinates. Only the size is limited: 100 by 5000 becomes 360 by 2000.
    cfg.StatusWinX = x;
    cfg.StatusWinY = y;
    cfg.StatusWinW = std::clamp(w, 360, 2400);
    cfg.StatusWinH = std::clamp(h, 280, 2000);
  }
  if (auto st = saveConfig(); !st) agentlog::Warn("save config: {}", st.error().text());
}

std::tuple<int, int, int, int> App::StatusWindowGeom() {
  std::lock_guard lk(mu);
  return {cfg.StatusWinX, cfg.StatusWinY, cfg.StatusWinW, cfg.StatusWinH};
}

namespace {
// Returns a pointer into c, so the caller must hold mu for as long as it uses it. Ids match
// exactly, case included; an unknown id gives null, which callers treat as a collapsed block.
bool* BlockFlag(Config& c, const std::string& id) {
  if (id == "manage") return &c.BlockManageExpanded;
  if (id == "support") return &c.BlockSupportExpanded;
  if (id == "resources") return &c.BlockResourcesExpanded;
  return nullptr;
}
}  // namespace

bool App::blockExpanded(const std::string& id) {
  std::lock_guard lk(mu);
  bool* flag = BlockFlag(cfg, id);
  return flag && *flag;
}

void App::toggleBlock(const std::string& id) {
  bool support_open = false;
  {
    std::lock_guard lk(mu);
    if (bool* flag = BlockFlag(cfg, id)) *flag = !*flag;
    // Read under the same lock as the flip, so the chat decision below follows the state this call
    // produced. An unknown id flips nothing but is still followed by a save.
    support_open = cfg.BlockSupportExpanded;
  }
  SaveInBackground(this);
  if (id != "support") return;
  // Only the support block has a chat behind it: opening it marks the messages as read and starts
  // polling, with one refresh at once so the user need not wait for the next poll. All of this
  // runs with mu released.
  if (support_open) {
    clearChatUnread();
    ensureChatPoll();
    chatRefreshAsync();
  } else {
    stopChatPoll();
  }
}

bool App::resourceExpanded(const std::string& raw) {
  std::string id = base::ToLower(base::TrimSpace(raw));
  std::lock_guard lk(mu);
  // Compares without regard to case, so an entry that came from the configuration file as "Mns"
  // still matches "mns".
  return std::any_of(cfg.ExpandedResources.begin(), cfg.ExpandedResources.end(),
                     [&](const std::string& e) { return base::EqualFold(e, id); });
}

void App::toggleResource(const std::string& raw) {
  std::string id = base::ToLower(base::TrimSpace(raw));
  // A blank id would otherwise be stored as an entry of its own; it returns before the save too.
  if (id.empty()) return;
  {
    std::lock_guard lk(mu);
    auto& list = cfg.ExpandedResources;
    // The list works as a set: a match is erased, otherwise the lower-case id is appended, so "
    // MNS " adds "mns" and a later "mns" takes it out.
    auto it = std::find_if(list.begin(), list.end(), [&](const std::string& e) { return base::EqualFold(e, id); });
    if (it != list.end()) list.erase(it);
    else list.push_back(id);
  }
  SaveInBackground(this);
}

// Reduces the configured API address to the root of its site. mu is held only to copy the address.
std::string App::siteHomeURL() {
  std::string raw;
  {
    std::lock_guard lk(mu);
    raw = std::string(base::TrimSpace(cfg.APIURL));
  }
  if (raw.empty()) raw = orvid::build::kPublicBaseURL;
  // A bare host such as portal.example.org needs a scheme before it can be parsed as an address.
  if (!base::Contains(raw, "://")) raw = "https://" + raw;
  auto u = base::ParseURL(raw);
  if (!u || u->host.empty()) return std::string(orvid::build::kPublicBaseURL) + "/";
  return canonicalPublicURL(u->scheme + "://" + u->Authority() + "/");
}

void App::OpenSiteHome() { openBrowser(siteHomeURL()); }

void App::setUserNotice(const std::string& text) {
  {
    std::lock_guard lk(mu);
    userNotice = std::string(base::TrimSpace(text));
  }
  // Called after the block above has released mu.
  notifyStatusUIForce(true);
}

namespace {
#if defined(ORVID_TEST_BUILD)
// Test builds only: while the file named by ORVID_TEST_NOTICE_HOLD exists a
// notice's time runs out without clearing it, so a scenario can photograph a
// notice that some earlier notice's timer would otherwise take away.
bool NoticeHeldForTest() { return TestHoldFileExists("ORVID_TEST_NOTICE_HOLD"); }
#else
constexpr bool NoticeHeldForTest() { return false; }
#endif
}  // namespace

// Clears whatever notice is showing when d runs out, not just the one it was started for: a later
// notice can vanish early when an earlier timer ends.
void App::clearUserNoticeLater(Duration d) {
  // Taken before the task starts, so the wait is tied to the quit signal of this moment. Without a
  // valid one the task simply sleeps for d.
  const base::Signal done = quitSignal();
  base::Go("clear-user-notice", [this, d, done] {
    // A quit ends the wait, so no task outlives the shut-down.
    if (done.valid() ? done.Wait(d) : (std::this_thread::sleep_for(d), false)) return;
    if (NoticeHeldForTest()) return;
    {
      std::lock_guard lk(mu);
      userNotice.clear();
    }
    notifyStatusUIForce(true);  // the window stops showing it now, not at its next refresh
  });
}

bool App::isAdminRole() {
  std::lock_guard lk(mu);
  return base::EqualFold(user.UserType, "admin");
}

// Asks the platform for this device's id, stores it in the configuration and returns it. The
// address argument is ignored: the current client already stands for the platform in use.
base::Result<std::string> App::allocateInboundPlatformID(const std::string&) {
  std::shared_ptr<platform::Client> c;
  std::string token, device;
  {
    std::lock_guard lk(mu);
    // The shared pointer keeps this client alive through the request even if the App switches to
    // another; the request itself runs without mu, so other users of the state are not held up by
    // the network.
    c = client;
    token = bindingLocked().deviceToken;
    device = cfg.DeviceID;
  }
  if (!c || token.empty() || device.empty()) return base::Fail("device not bound");
  auto res = c->AllocateRDID(token, device);
  if (!res) return std::unexpected(res.error());
  std::string id(base::TrimSpace(res->RustDeskID));
  // Checked before anything is stored, so an unexpected answer leaves the previous id in place.
  if (!rustdesk::IsPlatformSeqID(id)) return base::Fail(fmt::format("api returned non-platform id {}", base::Quote(id)));
  {
    std::lock_guard lk(mu);
    cfg.RustDeskID = id;
  }
  // Saved after mu is released: saveConfig takes saveConfigMu before mu.
  if (auto st = saveConfig(); !st) agentlog::Warn("save config: {}", st.error().text());
  // Returned even when the save failed: the id is already in the configuration in memory.
  return id;
}

void WireMachineParts() {
  install::SetMachinePolicies([] { return resources::ServiceApplyMachinePolicies(); });
}

winsvc::WatchdogHooks MachineWatchdogHooks() {
  winsvc::WatchdogHooks h;
  h.applyPolicies = [] { return resources::ServiceApplyMachinePolicies(); };
  h.applyPending = [] { return resources::ServiceApplyPendingIfNeeded(); };
  return h;
}

#if defined(ORVID_TEST_BUILD)
// False when the variable is unset or empty, or when the file it names does not exist.
bool TestHoldFileExists(const char* env) {
  auto name = sys::GetEnv(env);
  return name && !name->empty() && sys::Exists(base::U8Path(*name));
}
#endif

}  // namespace orvid::agent
