// The application object of the per-user agent process and its configuration.
//
// One App lives from NewApp to process exit. Its methods are spread over
// app_<area>.cpp files; each area below has a marked section for its fields
// and methods, so an area's owner adds declarations in its own section only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_binding_notice.h"
#include "internal/base/clock.h"
#include "internal/base/coalesce.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/install/install.h"
#include "internal/jobs/runner.h"
#include "internal/pairing/pairing.h"
#include "internal/platform/client.h"
#include "internal/prep/prep.h"
#include "internal/protocol/connect.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/ui/model.h"
#include "internal/selfupdate/plan.h"
#include "internal/updates/coordinator.h"
#include "internal/winsvc/winsvc.h"

namespace orvid::agent {

// Every time stamp of the App measures an interval, so it is monotonic: a
// wall clock set back by hours must not stop a throttle or a cache for hours.
using Time = base::MonoTime;  // Time{} is "zero": never happened
using Duration = base::Duration;
using ResultMap = nlohmann::json;  // an object: "ok", "error" and operation-specific keys

// ---------------------------------------------------------------------------
// Configuration (agent.json)
// ---------------------------------------------------------------------------

// The persisted settings and device binding. The JSON keys, their order and
// which of them are left out when empty live in app_config.cpp.
struct Config {
  std::string APIURL;             // api_url
  std::string Email;              // email
  std::string DeviceID;           // device_id
  std::string DeviceToken;        // device_token (secret, protected on disk)
  std::string UserType;           // user_type, omitempty
  std::string RustDeskID;         // rustdesk_id
  std::string RustDeskPassword;   // rustdesk_password (secret), omitempty
  bool RDServiceSynced = false;   // rd_service_synced, omitempty
  std::string RDServiceKeyFP;     // rd_service_key_fp, omitempty
  bool RDPasswordSynced = false;  // rd_password_synced, omitempty
  std::string RDPasswordSyncFP;   // rd_password_sync_fp, omitempty
  double LeftPanePct = 0;         // left_pane_pct
  bool LeftPaneCollapsed = false; // left_pane_collapsed, omitempty
  int WindowWidth = 0;            // window_width, omitempty
  int WindowHeight = 0;           // window_height, omitempty
  int StatusWinW = 0;             // status_win_w, omitempty
  int StatusWinH = 0;             // status_win_h, omitempty
  int StatusWinX = 0;             // status_win_x, omitempty
  int StatusWinY = 0;             // status_win_y, omitempty
  bool BlockResourcesExpanded = false;          // block_resources_expanded, omitempty
  bool BlockSupportExpanded = false;            // block_support_expanded, omitempty
  bool BlockManageExpanded = false;             // block_manage_expanded, omitempty
  std::vector<std::string> ExpandedResources;   // expanded_resources, omitempty
  bool AutoUpdateCRL = false;                   // auto_update_crl, omitempty
  bool BlocksLayoutInit = false;                // blocks_layout_init, omitempty
  double UIScale = 0;                           // ui_scale
  std::string Page;                             // page

  bool operator==(const Config&) const = default;
};

// The configuration a fresh App starts with.
Config DefaultConfig();
// Both device_id and device_token are non-empty after trimming.
bool ConfigHasBinding(const Config& c);

// Secrets on disk: "dpapi:" + base64 of the machine-scope protected blob.
inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// The JSON text of c (two-space indent, keys in file order, no trailing
// newline) with the secrets exactly as given in c; sealing happens in saveConfig.
std::string EncodeConfigJSON(const Config& c);
// Parses agent.json text into a new, empty Config without load rules; the
// secrets stay as stored. Errors for invalid JSON, a non-object or a key of the
// wrong type. legacy_session_token receives the trimmed session_token.
base::Result<Config> DecodeConfigJSON(std::string_view text, std::string* legacy_session_token = nullptr);
// The load rules: defaults, clamps and the api_url normalisation.
void ApplyConfigLoadRules(Config& c);
double clampUIScale(double v);

// The newest bound agent.json among the user profiles under users_root
// (C:\Users on Windows). When only_user is set, only that user's profile
// folder is considered.
std::filesystem::path findUserRoamingAgentJSON(const std::filesystem::path& users_root,
                                               const std::string& only_user = {});
// The stored API base for callers that run before the App exists.
std::string LoadStoredAPIURL();

// ---------------------------------------------------------------------------
// Records other areas keep in the App
// ---------------------------------------------------------------------------

// One support-chat message as the status window shows it.
struct ChatMessage {
  std::string ID;
  std::string SenderID;
  std::string Body;
  bool Mine = false;
  std::string Created;
};

// session key -> cancel function of an outbound session watch; has its own lock.
class SessionWatchMap {
 public:
  // Stores fn for key and returns the function it replaced (empty when none).
  std::function<void()> Swap(const std::string& key, std::function<void()> fn);
  // Removes and returns the entry for key (empty when none).
  std::function<void()> LoadAndDelete(const std::string& key);
  // Removes the entry for key only while own(entry) holds; true when removed.
  bool DeleteIf(const std::string& key, const std::function<bool(const std::function<void()>&)>& own);
  size_t Size() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::function<void()>> items_;
};

using UpdateOutcome = updates::Outcome;

// ---------------------------------------------------------------------------
// App
// ---------------------------------------------------------------------------

class App {
 public:
  App();
  // Waits (a while) for tasks that borrowed resourcesLife to let go.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ===== Locks ==============================================================
  // Lock order: saveConfigMu before mu, never the other way. authMu and
  // pairingMu are never held together with another lock. mu is held only to
  // copy fields in or out: no network, process, disk or window call, and no
  // call of an operation that takes mu, while it is held. The remote-support
  // bundle lock is taken before mu, the job runner's and the update
  // coordinator's own locks after it (never both at once).
  std::mutex mu;            // every field below unless noted otherwise; all of cfg
  std::mutex authMu;        // authGen only
  std::mutex saveConfigMu;  // serialises saveConfig for the whole save
  std::mutex pairingMu;     // pairingStop only

  // ===== Core: start-up, configuration, this object (app_core, app_config, app_thin)
  Config cfg = DefaultConfig();
  std::string configDirOverride;  // folder of agent.json when not the own roaming one
  bool configDirAdopted = false;  // it is the console user's, taken under LocalSystem: reached through sys::HeldDir only
  std::string lastSavedCFG;       // the JSON text last written to agent.json
  std::string host;               // host name, written once at creation
  std::string userNotice;         // the status window's one-line notice
  bool quietStart = false;
  base::Signal doneCh = base::Signal::None();          // raised once by the quit path
  base::Signal stopAcceptNudge = base::Signal::None(); // stops the prompt watcher
  std::function<void()> trayEnd;                       // ends the tray loop
  // Protected form of each secret as last read or written, reused while the clear value is unchanged (stable text).
  std::map<std::string, std::pair<std::string, std::string>> sealedSecrets;  // key -> (clear, stored)
  BindingDisk bindingDisk;  // its own lock: the binding on disk, the confirmed one, the notice given

  // ===== Platform session, pairing and login (app_session, app_pairing, app_login)
  std::uint64_t authGen = 0;  // under authMu
  std::shared_ptr<platform::Client> client;
  platform::User user;
  nlohmann::json inv = nlohmann::json::object();
  Time lastLogPush{};
  bool pairingActive = false;
  std::string pairingBindURL;
  base::Signal pairingStop = base::Signal::None();  // under pairingMu

  // ===== Heartbeat and WebSocket (app_heartbeat, app_ws)
  bool online = false;
  std::string lastHB;
  std::string lastErr;
  std::string walletBalance, walletRate, walletDisplay, walletSource;
  bool walletLimitHit = false, walletBilling = false, walletTariffOK = false;
  int walletMinutes = 0;
  std::string orgName;
  base::Signal stopHB = base::Signal::None();
  base::Signal stopWS = base::Signal::None();
  int hbTick = 0;
  std::string lastHBHeavyHash;
  Time lastHBHeavyAt{};
  std::string pendingProbeAck;
  bool pendingClearRD = false;
  bool wsConnected = false;
  Time lastJobPullAt{};
  // Replaces DialAgentWS in tests (empty: the real connection).
  std::function<base::Status(const std::string& url, const net::Headers& headers, const base::Signal& stop,
                             std::function<void(const std::string&, const std::map<std::string, std::string>&)>)>
      agentWSDial;

  // ===== Support chat (app_chat)
  std::string chatConvID, chatOwnerID;
  std::vector<ChatMessage> chatMsgs;
  Time chatMsgsAt{}, lastChatBalloon{}, lastChatFlash{};
  int chatUnread = 0;
  base::Signal chatPollStop = base::Signal::None();
  bool chatPollRunning = false;
  std::string chatDeviceID;  // the binding the cached conversation belongs to
  // One refresh in flight and at most one more asked for meanwhile.
  bool chatRefreshRunning = false, chatRefreshPending = false;
  // Replaces chatLoadMessages in tests (empty: the platform).
  std::function<std::optional<std::vector<ChatMessage>>()> chatLoader;
  // The tray tooltip that the chat asks for; the tray's refresher shows it.
  std::string chatTrayTip = "Orvid Agent — работает в фоне";
  // Ends the chat poll when the App goes; it is declared after the fields
  // the poll uses, so they are still there.
  struct ChatPollEnd {
    App* app;
    ~ChatPollEnd();
  };
  ChatPollEnd chatPollEnd{this};

  // ===== Jobs (app_jobs, app_job_handlers): the lifecycle is the runner's
  // (its own lock, taken after mu); the names below forward to it.
  using JobSource = jobs::Source;
  using JobOutcome = jobs::Outcome;
  struct JobContext {  // what the remote-support install job is given
    std::shared_ptr<const platform::Client> client;
    std::string deviceToken, deviceID, apiURL, rdPassword;
  };
  // The binding now, its values as stored: jobSession takes mu, bindingLocked needs it held.
  jobs::Session jobSession();
  jobs::Session bindingLocked();
  // job type -> lane and handler: the one list of the job types.
  jobs::Table jobTable();
  // Caller holds mu (the runner's lock comes after it).
  void admitJobsLocked(const std::vector<platform::AgentJob>& jobs, JobSource source, const jobs::Session* listed = nullptr);
  void admitJobs(const std::vector<platform::AgentJob>& jobs, JobSource source);
  void markJobCancelled(const std::string& job_id);
  void dispatchJob(const platform::AgentJob& job);
  // The run frame alone (no cache, no deferral), as dispatchJob ends in it.
  void runSilentJob(const platform::AgentJob& job);
  // The agent.logs result for a payload (also starts no upload).
  nlohmann::json collectAgentLogs(const nlohmann::json& payload);
  // Seams, set only by tests and the benchmark: replaces the job update call.
  std::function<base::Status(const std::string& job_id, const std::string& status, const nlohmann::json& result,
                             const std::string& err_text)>
      jobReporter;
  Duration jobQuitDelay = std::chrono::milliseconds(400);
  std::function<base::Result<int>()> killOtherInstancesFn;  // empty: install::KillOtherInstances
  // Declared after what its inputs use: its retrier ends before they go.
  jobs::Runner jobRunner{jobInputs()};
  jobs::Inputs jobInputs();

  // ===== Remote support (app_rd_*)
  std::string rdStat = "not_installed";
  std::string rdVersion, lastDiagState;
  std::string rdSetupErr;
  Time lastSoftLogAt{}, lastDiagLogAt{};
  Time lastPipeAt{};
  bool rdPipeRunning = false;
  std::optional<base::Context> rdPipeCtx;
  std::function<void()> rdPipeCancel;
  Time lastProbeAt{}, lastSvcTryAt{}, lastNudgeAt{}, lastRDConfigAt{};
  bool rdReadyRunning = false, autoEnsureBusy = false;
  SessionWatchMap outboundSessionWatch;  // its own lock
  // Connect links (app_rd_connect.cpp). One connect flow writes the copy's
  // default connect password and launches at a time; taken before the bundle
  // lock and never while mu is held.
  std::mutex connectFlowMu;
  Duration rdWatchStartWindow = std::chrono::seconds(60);
  Duration rdWatchStartPoll = std::chrono::seconds(3);
  Duration rdWatchFollowPoll = std::chrono::seconds(8);
  Duration rdWatchCap = std::chrono::hours(8);
  // Seams, set only by tests: the launch, the process search, the platform's
  // session end and the server settings.
  std::function<base::Status(const rustdesk::LaunchConnectOpts&)> rdLaunchConnectFn;
  std::function<rustdesk::ConnectProbe(const std::string& remote_id)> rdConnectProbeFn;
  std::function<base::Status(const std::string& api, const std::string& token, const std::string& device,
                             const std::string& session)>
      rdEndSessionFn;
  std::function<rustdesk::ServerConfig(const std::string& api)> rdServerConfigFn;
  // The pipeline's limit and the grace after its cancellation; the run's own
  // task frees the slot when it really ends, whatever the waiter saw.
  Duration rdPipeLimit = std::chrono::seconds(120);
  Duration rdPipeGrace = std::chrono::seconds(2);
  // Seam, set only by tests: replaces the role's pipeline.
  std::function<rustdesk::PipelineResult(const base::Context&, const std::string& api, const std::string& pw)>
      rdPipelineFn;

  // ===== Remote support: readiness supervision and repair (app_rd_ready, app_rd_repair)
  // The copy's operations the upkeep, the repair and the refresh job call;
  // tests replace members. sleep is every pause of those runs.
  struct RDOps {
    std::function<rustdesk::Status()> detect, detectCached;
    std::function<rustdesk::Status(rustdesk::Status)> refreshID, fetchID, fetchIDForce;
    std::function<rustdesk::Status(const std::string& host, const std::string& key, rustdesk::Status)> gate;
    std::function<base::Status()> ensureServer, nudge, clickAccept;
    std::function<base::Status(const std::string& api)> reassertServer;
    std::function<rustdesk::ServerConfig(const std::string& api)> fetchServerConfig;
    std::function<rustdesk::ConfigCheck(const std::string& host, const std::string& key)> configCheck;
    std::function<base::Status(const std::string& host, const std::string& key)> writeServerKey;
    std::function<rustdesk::ApplyResult(const std::string& api)> applyConfig;
    std::function<rustdesk::PasswordSync(const std::string& exe, const std::string& pw)> syncPassword;
    std::function<bool(const std::string& pw)> passwordInForce;  // the copy holds pw
    std::function<bool()> inboundActive, profileOK, personalInstalled;
    std::function<base::Result<std::string>(const std::string& exe)> getIDQuick;
    std::function<bool(Duration)> waitServer;
    std::function<base::Result<bool>()> adoptSecurity;
    std::function<rustdesk::SecurityOptions()> securityOptions;
    std::function<void(Duration)> sleep;
  };
  static RDOps DefaultRDOps();
  RDOps rdOps = DefaultRDOps();
  // Seams set only by tests: the supervisor's wait (true: stopped; empty: the
  // stop signal, scaled) and a replacement of autoEnsureRustDesk's body.
  std::function<bool(Duration, const base::Signal&)> rdSupervisorWait;
  std::function<void()> rdRepairFn;
  // Probe notices: one answer in flight and one queued, however many came.
  base::Coalescer probeRuns{"admin-probe", [this] { handleAdminProbe(); }};

  // ===== Updates (app_update)
  updates::Coordinator updateCoordinator;  // own lock: the queue, the single flight, the elevation wish
  std::vector<std::string> updateArgs;  // the process's arguments, for an elevated relaunch
  // Seams, set only by tests.
  std::function<UpdateOutcome(bool apply)> checkForUpdateFn;  // empty: checkForUpdate
  std::function<base::Result<selfupdate::CheckResult>(const net::Client& http, const std::string& api,
                                                      const std::string& version)>
      updateManifestCheckFn;  // empty: selfupdate::Check
  std::function<bool()> inboundSessionFn;                     // empty: remote support's own check
  std::function<bool(Duration)> updateSleepFn;                // empty: waits on the done signal; false: stop
  std::function<void()> updateExitFn;                         // empty: quit for update

  // ===== Desktop interface (app_ui_*)
  Time lastStatusUIAt{};
  bool statusUITrailing = false;  // a dropped refresh waits for its trailing post
  // Seams for tests: the removal question (empty: the message box) and how a
  // command's background part starts (empty: a task of its own).
  std::function<bool()> confirmFullUninstall;
  std::function<void(const char* name, std::function<void()>)> uiBackground;

  // ---------------------------------------------------------------------------
  // Methods, by area
  // ---------------------------------------------------------------------------

  // ----- Start-up and thin mode (app_thin.cpp)
  void runThin(const std::vector<std::string>& args);
  void startupThin(const std::vector<std::string>& args);

  // ----- Application object helpers (app_core.cpp)
  void shutdown();
  void SaveStatusWindowGeom(int x, int y, int w, int h);
  std::tuple<int, int, int, int> StatusWindowGeom();
  bool blockExpanded(const std::string& id);
  void toggleBlock(const std::string& id);
  bool resourceExpanded(const std::string& id);
  void toggleResource(const std::string& id);
  std::string siteHomeURL();
  void OpenSiteHome();
  void setUserNotice(const std::string& text);
  void clearUserNoticeLater(Duration d);
  bool isAdminRole();
  // The remote-desktop ID allocator hook's body.
  base::Result<std::string> allocateInboundPlatformID(const std::string& api_base);
  // ----- Configuration (app_config.cpp)
  base::Result<std::filesystem::path> configPath();
  void loadConfig();
  bool readConfigFile(const std::filesystem::path& path);
  // readConfigFile telling why a file was not taken.
  enum class ConfigReadOutcome { kOk, kMissing, kUnreadable, kInvalid };
  ConfigReadOutcome readConfigFileOutcome(const std::filesystem::path& path, std::string* why);
  void tryRestoreBindingBackup(const std::filesystem::path& path);
  bool hasDeviceBinding();
  base::Status saveConfig();
  // A failed save is logged; the state in memory stands.
  static void LogSaveError(const base::Status& st);
  // Where findUserRoamingAgentJSON looks (C:\Users); tests point it elsewhere.
  std::filesystem::path usersRoot;
  // Who may be adopted under the LocalSystem profile: the console session's
  // user; tests set it.
  std::function<std::string()> consoleUserName;

  // ----- Desktop interface (app_ui_*.cpp)
  void initTray();
  void showStatusWindow();
  void notifyStatusUIForce(bool force);
  void hideStatusWindow();
  void flashStatusForChat();
  void openBrowser(const std::string& url);
  // openBrowser with its outcome: refused, or the handler not started (the system's message).
  base::Status launchBrowser(const std::string& url);
  void QuitApp();
  void quitForUpdate();
  void quitInternal();
  void OpenCabinet();
  // The status window's content for the present state.
  std::vector<ui::statusViewLine> statusWindowModel();
  ui::ModelSource statusModelSource();
  // The commands the footer and the tray share.
  void trayInstallAgent();
  void trayCheckUpdate();
  void trayFullUninstall();
  // A footer button's command and a clicked action id of the status window.
  void runStatusCommand(int id);
  void runStatusAction(const std::string& id);
  // The tray menu's item by its place in the menu (ui::kTray*).
  void runTrayItem(int index);
  void uiRunBackground(const char* name, std::function<void()> fn);

  // ----- Installation (app_install*.cpp)
  // The installation state as a result map (portable, installed, elevated,
  // autostart_ok, in_programs_list, stable_path, running_path, message).
  ResultMap GetInstallStatus();
  // Installs into Program Files when this process is elevated; the map of
  // GetInstallStatus and the install's error. Does not hand over or quit.
  std::pair<ResultMap, base::Status> InstallAgent();

  // ----- Self-update (app_update*.cpp)
  void runBackgroundUpdateCoordinator();
  void runFleetUpdateSupervisor();
  void noteUpdateAvailable(const std::string& latest, std::int64_t window_sec, const std::string& device_id);
  void maybePeriodicUpdateCheck();
  base::Result<ResultMap> CheckForUpdate(bool force);
  void withUpdateElevationAllowed(const std::function<void()>& fn);
  void clearUpdateQueue();
  bool updateBlocksRDPipeline(const std::string& reason);
  bool applyUpdateIfAvailableOpts(const std::string& reason);
  // known: the manifest the caller has read already (empty: fetched here).
  UpdateOutcome checkForUpdate(bool apply, const selfupdate::CheckResult* known = nullptr);
  // CheckForUpdate with the map kept on failure (the agent.update job sends it).
  UpdateOutcome CheckForUpdateOutcome(bool force, std::optional<selfupdate::CheckResult> known = std::nullopt);
  bool mayElevateForUpdate();
  bool tryElevateForUpdate(const std::string& version);
  bool inboundSessionActive();
  bool updateElevationDeclinedFor(const std::string& version);
  void rememberUpdateElevationDeclined(const std::string& version);
  // False when the done signal fired during the wait.
  bool updateSleep(Duration d, const base::Signal& done);

  // ----- Workplace resources (app_resources*.cpp)
  nlohmann::json resourcesPrepForInventory();
  void pushInventoryResourcesPrep();
  bool AutoUpdateCRLEnabled();
  void SetAutoUpdateCRL(bool on);
  // Starts the background revocation-list check when the last one is stale.
  void SOSCheckMaybe();
  // A status-window action; its start error becomes the notice.
  void RunWorkplaceAction(const std::string& resourceID, const std::string& actionID);
  void RebootNowFromStatus();
  void RebootLaterFromStatus();
  void LaunchResource(const std::string& id);
  // Keeps the detection caches warm until the done signal.
  void runResourcesWarmer();
  // The resources package opens addresses through openBrowser.
  void ensureResourceURLOpener();
  // Tasks that outlive a job or a command borrow this while they reach the
  // App (lock, use, let go); the App's end waits for them to let go.
  std::shared_ptr<int> resourcesLife = std::make_shared<int>(0);
  Duration resourcesWarmerTick = std::chrono::seconds(15);  // tests shorten it
  // After an accepted resource.configure job, the inventory summary is pushed this much later.
  Duration resourcesPrepRefreshDelay = std::chrono::seconds(3);

  // ----- Device binding, pairing, login (app_session, app_pairing, app_login)
  // Device session (app_session.cpp).
  void bootstrapDeviceSession();
  // "resume_device", "resume_pairing" or "start_pairing".
  static std::string bootstrapBindMode(const std::string& device_id, const std::string& device_token,
                                       bool valid_pairing);
  // False only when no binding is stored.
  bool tryResumeBoundDevice();
  // An error only when the platform rejected the credential (the binding is
  // then cleared and saved).
  base::Status resumeDeviceOnly(const std::string& api_url, const std::string& device_id,
                                const std::string& device_token);
  bool tryResumeDeviceByFingerprint();
  bool tryResumePairing();
  void handleDeviceRevoked();
  // The same for a rejection of these credentials: nothing happens when the
  // binding has been replaced since they were sent.
  void handleDeviceRevoked(const std::string& device_token, const std::string& device_id);
  // A rejected device credential; nullptr (no error) is false.
  static bool isDeviceAuthError(const base::Error* err);
  bool isDeviceBound();
  bool isPairingActive();
  Duration bootstrapDelay = std::chrono::milliseconds(400);  // tests shorten it

  // Browser pairing (app_pairing.cpp).
  void startPairingFlow(bool open_browser);
  void startPairingPoll(const pairing::Session& s);
  void stopPairingPoll();
  void runPairingPollLoop(pairing::Session s, base::Signal stop);
  base::Status applyPairingSuccess(std::shared_ptr<platform::Client> c, const std::string& device_id,
                                   const std::string& device_token, const std::string& user_type,
                                   const std::string& owner_email_masked);
  void offerProgramFilesInstallAfterPairing();
  void OpenPairingBrowser();
  void retryPairing();
  // Web addresses of the platform shown to the user or opened in the browser.
  static std::string canonicalPublicURL(std::string_view url);
  // Opens a bind address in the browser when it is https (http only on a
  // loopback host); anything else is logged and not opened.
  bool openPairingURL(const std::string& url);
  // The folder of pairing.json: agent.json's.
  Duration pairingPollInterval = std::chrono::seconds(2);  // tests shorten it

  // Login completion and session state (app_login.cpp).
  std::uint64_t beginAuth();
  bool authStale(std::uint64_t gen);
  void finishLoginOpts(const std::string& device_token, const std::string& device_id, bool start_supervisors);
  void seedStartupInventory();
  void refreshSessionInventory();
  void emitSession();
  void pushLogToServer(bool force);
  // The log upload's body without device_id, whose text is cut at line starts
  // from the front until the whole body, device_id included, is at most cap bytes.
  static nlohmann::json logPushPayload(std::string text, const std::string& session_id,
                                       const nlohmann::json& summary, const std::string& device_id, size_t cap);
  Duration lateLoginCheckDelay = std::chrono::seconds(20);  // tests shorten it

  // ----- Heartbeat (app_heartbeat)
  void startHeartbeat(const std::string& device_token, const std::string& device_id);  // defined in app_heartbeat.cpp
  void stopHeartbeat();
  // Lists the pending jobs and admits the new ones; unless forced, skipped
  // while the WebSocket is up and the last listing is under 45 s old.
  void pullJobs(bool force);
  void heartbeatLoop(const std::string& device_token, const std::string& device_id, base::Signal stop);
  // One round: remote-desktop upkeep, the beat, its answer, the job pull.
  void heartbeatTick(const std::string& device_token, const std::string& device_id, bool first);
  // 30 s while remote support is ready, else 15 s (scaled).
  Duration heartbeatWait();
  // Whether this tick sends the heavy inventory keys; caller holds mu.
  bool heavyKeysDueLocked(bool first, const std::string& digest, int tick, Time now) const;
  // Copies the account display data of a heartbeat's wallet; caller holds mu.
  void applyWalletLocked(const nlohmann::json& wallet);
  static std::string heavyKeysDigest(const nlohmann::json& prep, const nlohmann::json& rd_security,
                                     const nlohmann::json& log_summary);
  // Loop waits; test builds multiply them by ORVID_TEST_TIME_SCALE (0 < s <= 1).
  static Duration scaledInterval(Duration d);

  // Agent WebSocket (app_ws.cpp): dials, redials with back-off, handles events.
  void runAgentWS(const std::string& device_token, const std::string& device_id, base::Signal stop,
                  std::function<void()> pull);
  void handleAgentWSEvent(const std::string& type, const std::map<std::string, std::string>& event,
                          const std::function<void()>& pull);

  // ----- Support chat (app_chat)
  void clearChatUnread();
  void ensureChatPoll();
  void chatRefreshAsync();
  void stopChatPoll();
  // nullopt when unbound or the platform failed.
  std::optional<std::vector<ChatMessage>> chatLoadMessages();
  base::Status chatSendMessage(const std::string& text);
  // chatRefreshAsync's body, in the caller's task.
  void chatRefresh();
  // The poll's next round after one due at next ran at now: rounds missed
  // during a stall or a sleep are dropped, not caught up.
  static std::chrono::steady_clock::time_point nextChatTick(std::chrono::steady_clock::time_point next,
                                                            std::chrono::steady_clock::time_point now,
                                                            Duration period);
  void onInboundChatNotify();
  int chatUnreadCount();
  std::vector<ChatMessage> chatCached();
  void notifyChatAttention();
  void refreshChatTrayTip(bool allow_notification);
  // Forgets the cached conversation when it belongs to another binding than
  // device_id; caller holds mu.
  void chatForgetOtherBindingLocked(const std::string& device_id);
  // Folds a loaded conversation into the cache and the unread count; caller
  // holds mu. known: the cached IDs before the load.
  void chatApplyLoadedLocked(std::vector<ChatMessage> loaded, const std::vector<std::string>& known,
                             bool block_open);

  // ----- Remote support (app_rd_*)
  void handleProtocolArgs(const std::vector<std::string>& args);
  // The quit path's signal (invalid before the thin mode starts).
  base::Signal quitSignal();
  void watchPendingConnect();
  // Connect links and the copy's window (app_rd_connect.cpp).
  void handlePendingContent(const std::string& content);
  void startConnect(protocol::ConnectRequest r, Duration delay);
  std::pair<ResultMap, base::Status> launchRustDeskConnect(const std::string& remote_id, const std::string& host,
                                                           const std::string& key, const std::string& password,
                                                           const std::string& device_id,
                                                           const std::string& session_id);
  void watchOutboundRDSessionEnd(const std::string& session_id, const std::string& remote_id);
  std::pair<ResultMap, base::Status> LaunchRustDesk();
  void stopBundleUIProcesses();
  // The remote-support checklist from the cached detection and one snapshot
  // of the App: the one shape the heartbeat, the jobs and the window show.
  prep::Checklist rdChecklist();

  // Pipeline coordination (app_rd_pipeline.cpp): one run at a time.
  bool tryBeginPipeline();
  void endPipeline();
  void waitPipelineIdle(Duration d);
  rustdesk::PipelineResult runRustDeskPipeline(const base::Context& ctx, const std::string& api_base,
                                               const std::string& password);
  // Caller holds the slot; the run's task releases it when it ends.
  rustdesk::PipelineResult executeRustDeskPipeline(const std::string& api_base, const std::string& password);
  // Starts a background run; the status map with "started" or "error".
  std::pair<ResultMap, base::Status> InstallRustDesk();
  void pipelineWorker();
  rustdesk::PipelineResult runRustDeskPipelineLocked(const std::string& api_base, const std::string& password);
  void persistRDServiceSynced(const std::string& api_base, const rustdesk::Status& st);
  struct RDServiceSync {
    bool synced = false;
    std::string fp;
  };
  static RDServiceSync decideRDServiceSynced(rustdesk::ConfigCheck chk, bool key_trusted, const rustdesk::Status& st,
                                             const std::string& key_fp);

  // State, reports and diagnostics (app_rd_report.cpp).
  void applyRustDeskStatus(const rustdesk::Status& st);
  static ResultMap statusMap(const rustdesk::Status& st);
  prep::Checklist buildPrepReport();
  ResultMap GetPrepReport();
  ResultMap rdSecurityForInventory();
  void emitRustDeskUI(const rustdesk::Status& st);
  void logRDConnectDiag(bool force, const rustdesk::Status& st);
  // The blocked diagnosis's items, in their order.
  static std::vector<std::string> rdConnectBlockers(const rustdesk::Status& st, bool is_admin, bool network_ok,
                                                    rustdesk::ConfigCheck chk, bool synced);
  void pushRustDeskHeartbeat();
  // One INFO line at most every 120 s, for every caller together.
  void logSoftRD(const std::string& line);
  void markPasswordSynced(bool synced);
  // The rustdesk.install job (app_rd_jobs.cpp).
  JobOutcome runRustDeskInstallJob(const JobContext& jc);

  // Readiness supervision and self-repair (app_rd_ready.cpp).
  void ensureReadyOnce(const std::string& reason);
  void runClientRDReadinessSync();
  void startPrepSupervisor();
  void runPrepSupervisor(base::Signal stop);
  // 12 s doubled n times, at most 300 s.
  static Duration prepSupervisorInterval(int n);
  void autoEnsureRustDesk();
  rustdesk::Status keepRustDeskServiceAlive(bool soft);
  void handleAdminProbe();
  // The heartbeat tick's remote-desktop upkeep for the agent's role.
  void rdHeartbeatUpkeep();
  // The repair jobs (app_rd_repair.cpp).
  JobOutcome runRustDeskRefreshJob(const nlohmann::json& payload);
  JobOutcome runForceDisconnectJob();
};

// Desktop interface helpers without an App (app_ui_*.cpp).
void EnableProcessDPI();
// Asks a running agent's status window to come forward; false when none.
bool pingRunningStatusWindow();
void showTrayBalloon(const std::string& title, const std::string& text);
// Explorer on this run's agent log, the file selected.
void openAgentLogInExplorer();
bool trayConfirmFullUninstall();

// The minimum pause between setup runs that the repair starts.
Duration pipelineCooldown(const rustdesk::Status& st);

// Creates the one App (values at creation, host name, allocator hook).
std::unique_ptr<App> NewApp();

// ---------------------------------------------------------------------------
// Entry point (app_main.cpp)
// ---------------------------------------------------------------------------

// What the entry point calls of the rest of the system; tests replace members.
struct StartupDeps {
  std::function<base::Status()> runService;
  std::function<bool()> isElevated;
  std::function<bool(const std::vector<std::string>&)> ensureElevated;
  std::function<base::Status(const std::string&)> runInstall;
  std::function<base::Result<bool>()> finishInstallHandoff;
  std::function<void(const std::string&, const std::string&)> userAlert;
  std::function<void()> clearUserQuit;
  std::function<bool()> userQuitActive;
  std::function<std::pair<bool, bool>(const std::string&, const std::vector<std::string>&)> preferStableMigrate;
  // The removal's outcome: an error names the steps that failed.
  std::function<base::Status(bool wipe)> runUninstall;
  // Service, Program Files folder or programs entry exist (need elevation to remove).
  std::function<bool()> machineInstallPresent;
  std::function<std::pair<std::function<void()>, bool>()> acquire;
  std::function<bool()> ourAgentProcessAlive;
  std::function<void()> killOtherInstances;
  // Returns the text written (empty when nothing was).
  std::function<std::string(const std::vector<std::string>&)> writePending;
  // Takes back this process's own hand-over write while the file still holds it.
  std::function<void(const std::string&)> takeBackPending;
  std::function<bool()> pingRunningStatusWindow;
  std::function<void(Duration)> sleep;
  std::function<void(const std::string&)> print;  // a line on standard output
  // Steps 9 to 12: log, update elevation, stable-copy check, App and thin mode.
  std::function<void(const std::vector<std::string>& raw, const std::vector<std::string>& cleaned)> runAgent;
};

// The real dependencies.
StartupDeps DefaultStartupDeps();
// Where the packages meet (app_core.cpp): the workplace resources' machine-wide
// work for the installer and for the service's rounds.
void WireMachineParts();
winsvc::WatchdogHooks MachineWatchdogHooks();
// Decides the process's role and runs it; returns the exit code.
int RunEntry(const std::vector<std::string>& raw, const StartupDeps& deps);
// main(): EnableProcessDPI, then RunEntry with the real dependencies.
int Main(const std::vector<std::string>& raw);
// Registers with the system's application-restart facility.
void registerAppRestart();
// Go's %v of a list: "[a b c]".
std::string FormatList(const std::vector<std::string>& list);

#if defined(ORVID_TEST_BUILD)
// Test builds only: a scenario holds some of the agent's own work still while
// the file named by the variable env exists.
bool TestHoldFileExists(const char* env);
#endif

}  // namespace orvid::agent
