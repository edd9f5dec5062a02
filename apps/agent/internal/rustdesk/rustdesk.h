// The agent's private remote-desktop copy: its folder and payload, its two
// TOML files, the server settings and key trust, the server process, the
// platform-allocated ID, detection and the window watchers.
//
// Locks of this package. The bundle lock (BundleLock()) serialises every
// extraction, start, stop and live query of the copy; it is taken before the
// App's locks (the allocator hook runs under it and takes saveConfigMu/mu),
// so nothing here that takes it may be called while App::mu is held.
// Functions named ...Locked expect the caller to hold it and never take it.
// The lock of the copy's TOML files (ConfigFilesLock, internal.h) comes after
// it and is held around each read-modify-write of either file. Every other
// lock of the package is a leaf, held only for a copy in or out.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/signal.h"
#include "internal/sys/env.h"
#include "internal/sys/process.h"
#include "internal/sys/top_windows.h"

namespace orvid::rustdesk {

using Path = std::filesystem::path;

// ===========================================================================
// Status of the copy
// ===========================================================================

struct Status {
  bool Installed = false;
  std::string Path;
  std::string ID;
  std::string Status = "not_installed";  // not_installed installed configured ready key_mismatch outbound_ok
  std::string Host;
  std::string Version;
  std::string Service = "missing";  // missing running stopped
  bool ServiceOK = false;
  bool Ready = false;
  bool OutboundOK = false;
  std::string Message;
  bool NeedsUpgrade = false;
  std::string PermanentPassword;    // left out of JSON when empty
  bool ServiceKeyVerified = false;  // left out of JSON when false

  bool operator==(const rustdesk::Status&) const = default;
};

// The JSON form (keys installed, path, id, ...; the two optional keys only when set).
nlohmann::json StatusJSON(const Status& s);

inline constexpr char kMinVersion[] = "1.4.9";
inline constexpr char kBundledVersion[] = "1.4.9";

// A fresh detection: disk, process list, configuration files. Never fails.
Status Detect();
// At most 20 s old.
Status DetectCached();
void SetDetectCache(const Status& s);
void InvalidateDetectCache();
// Flags, word and message from the fields; profile_ok empty means true.
Status recomputeDetectFlagsWith(const std::function<bool()>& profile_ok, Status st);
Status recomputeDetectFlags(Status st);  // with BundleProfileOK
// Fills a missing platform ID from RustDesk.toml, else the marker, and derives again.
Status refreshIDIfMissing(Status st);
inline Status RefreshIDIfMissing(Status st) { return refreshIDIfMissing(std::move(st)); }
// "1.4.9" for a portable image (cached by path and modification time), else empty.
std::string cachedVersionOnly(const std::string& exe);
int compareSemver(std::string_view a, std::string_view b);
struct Ver3 {
  int a = 0, b = 0, c = 0;
};
Ver3 splitVer(std::string_view v);
// Turns a ready copy whose server key differs from the platform's into
// key_mismatch and records the trusted fingerprint.
Status GateReadyOnAPIKey(const std::string& api_host, const std::string& api_key, Status st);
Status applyKeyGate(bool match, const std::string& key, const std::string& copy_fp, Status st);

// ===========================================================================
// Folder, payload, extraction (the copy lives under %LOCALAPPDATA%\Orvid\rustdesk)
// ===========================================================================

// Empty when LOCALAPPDATA is unset or empty: then the copy counts as absent.
Path BundleRoot();
Path bundleSetupPath();     // root\rustdesk-setup.exe
Path bundleAltExePath();    // root\rustdesk.exe
Path bundleExtractedDir();  // root\AppData\Local\rustdesk
Path bundleExtractedExe();  // root\AppData\Local\rustdesk\rustdesk.exe
// rustdesk.exe with a librustdesk.dll of more than 1000 bytes beside it.
bool isPortableImage(const Path& exe);
inline bool IsPortableImagePath(const Path& exe) { return isPortableImage(exe); }
std::vector<Path> BundleExeCandidates();
// The copy's executable (first candidate that is a portable image), or empty.
Path findExe();
[[nodiscard]] base::Status ensureBundleDirs();
// The agent's environment with the six profile variables pointed into the root.
sys::EnvList bundleEnv();
// A prepared command of the copy: redirected environment, working folder the
// exe's own (portable image) or the root, hidden when asked.
sys::Command rdCmdOpts(const Path& exe, bool hidden, const std::vector<std::string>& args);
inline sys::Command rdCmd(const Path& exe, const std::vector<std::string>& args) {
  return rdCmdOpts(exe, true, args);
}
[[nodiscard]] base::Status startRDVisible(const Path& exe, const std::vector<std::string>& args);
// Self-extraction of the portable image from the setup; takes the bundle lock.
[[nodiscard]] base::Status ensurePortableExtracted(const base::Context& ctx = base::Context::Background());
[[nodiscard]] base::Status ensurePortableExtractedLocked(const base::Context& ctx = base::Context::Background());
// Ends the process and its descendants; gives up after 3 s.
void killExtractTree(int pid);
// Ends what runs from the unpacked image (the setup's hand-over).
void endUnpackedProcessesLocked();
// The argument the setup is started with and hands to the unpacked program.
inline constexpr char kSetupHandOverArg[] = "--version";
inline constexpr char kElevatedNoArgsText[] =
    "Orvid RD not started: an elevated agent never starts the copy without arguments (its service helper would run "
    "as SYSTEM)";
// Notes, once, that the copy's files appeared in the user's own RustDesk
// folders instead of the private root.
void noteCopyPlacement(std::filesystem::file_time_type since);
// Records the agent's own write of one of the copy's files.
void noteOwnCopyWrite(const Path& p);
// What keeps the copy from serving, in the user's words; empty when nothing.
std::string CopyBlocker();
std::string otherRustDeskRunning();
bool PersonalRustDeskInstalled();

// The bundle lock.
std::mutex& BundleLock();

// ===========================================================================
// Server process
// ===========================================================================

// A process of the copy runs (15 s cache; a failed query counts as not running).
bool ServerProcessRunning();
// Live; nullopt when the process list could not be read.
std::optional<bool> serverProcessRunningUncached();
void invalidateServerProcCache();
// Makes sure the copy's --server runs (extracts when needed, retry, 10 s back-off).
[[nodiscard]] base::Status EnsureServerRunning();
inline base::Status EnsureServiceRunning() { return EnsureServerRunning(); }
[[nodiscard]] base::Status ensureServerRunningLocked();
// exit_code, when given, gets the code of a start that ended early.
bool startAndStayUp(const Path& exe, const std::string& arg, std::chrono::nanoseconds d, int* exit_code = nullptr);
// Stops every process of the copy and starts the server; unless forced,
// defers while an incoming prompt or session is visible.
[[nodiscard]] base::Status RestartServerProcessSafe(bool force);
// Runs write (a change of the copy's files) while no process of the copy
// runs: a running copy is stopped first and started again after. While an
// inbound session is on, nothing is written (error kind kDeferred) and the
// change is noted as waiting for a restart.
[[nodiscard]] base::Status WriteWhileStopped(std::string_view what, const std::function<base::Status()>& write);
[[nodiscard]] base::Status writeWhileStoppedLocked(std::string_view what, const std::function<base::Status()>& write);
// The changes waiting for that restart ("; " between them); empty when none.
std::string PendingCopyChange();
// What holds the latest of them back, in the user's words, to follow
// "ждёт перезапуска Orvid RD" (" после входящей сессии"); empty when none waits.
std::string PendingCopyChangeWhy();
inline base::Status NudgeServiceReregister() { return RestartServerProcessSafe(false); }
void stopBundleUIProcesses();
inline void StopInboundServer() { stopBundleUIProcesses(); }
// While held (the agent removes itself), the copy is neither unpacked nor
// started; every such call fails with a reason.
void HoldForRemoval(bool on);
bool HeldForRemoval();
void stopBundleUIProcessesLocked();
// RustDesk2.toml names the service's server and a plausible key.
bool BundleProfileOK();
// Runs hidden with a limit; at the limit the tree is ended and "timeout" returned.
[[nodiscard]] base::Result<std::string> runWithTimeout(sys::Command cmd, std::chrono::nanoseconds limit);
// The processes of the copy (own root only), for tests and diagnostics.
std::vector<sys::ProcessInfo> bundleProcesses(const std::vector<sys::ProcessInfo>& all, bool with_setup);

// ===========================================================================
// TOML files (RustDesk.toml, RustDesk2.toml in root\AppData\Roaming\RustDesk\config)
// ===========================================================================

[[nodiscard]] base::Result<Path> configDir();
[[nodiscard]] base::Result<Path> rustDesk2Path();  // creates the folder
[[nodiscard]] base::Result<Path> rustDeskTomlPath();
void clearRustDesk2ReadOnly();
[[nodiscard]] base::Result<std::string> readServiceConfigTOML();
// Missing or unreadable file: empty text.
std::string readRustDeskToml();

struct ServerConfig;
// Values holding a quote, a backslash or a control character are written as
// escaped double-quoted strings.
std::string tomlKeyLine(std::string_view key, std::string_view value);
// The text is a TOML document RustDesk can read; why says what is wrong.
bool tomlParses(std::string_view text, std::string* why = nullptr);
// Edits of a parsed document, statement by statement. Text that is not valid
// TOML is refused as damaged (the caller rewrites or repairs the file), and
// an edit is handed back only when the result parses again.
[[nodiscard]] base::Result<std::string> tomlWithOptions(std::string_view text,
                                                        const std::map<std::string, std::string>& opts);
[[nodiscard]] base::Result<std::string> tomlWithoutOption(std::string_view text, std::string_view key);
[[nodiscard]] base::Result<std::string> tomlWithTopLevel(std::string_view text, std::string_view key,
                                                         std::string_view value);
[[nodiscard]] base::Result<std::string> tomlWithoutTopLevel(std::string_view text, std::string_view key);
[[nodiscard]] base::Result<std::string> tomlMergeServer(std::string_view text, const ServerConfig& c);
// First value of `key` in any table (strings decoded, other values as
// written); empty when none. Damaged text is read line by line.
std::string tomlFirstValue(std::string_view text, std::string_view key);
std::vector<std::string> tomlValues(std::string_view text, std::string_view key);
bool tomlHasKey(std::string_view text, std::string_view key);
std::string readTomlPasswordField(const Path& path);
std::string sandboxPasswordValue();
std::string sandboxSaltValue();
bool sandboxPasswordConfigured();
inline bool SandboxPasswordConfigured() { return sandboxPasswordConfigured(); }
std::string readIDFromConfig();
std::string readHostFromConfig();
std::map<std::string, std::string> parseOptionsSection(std::string_view text);

// ===========================================================================
// Server settings and key trust
// ===========================================================================

struct ServerConfig {
  std::string Host;            // host
  std::string Relay;           // relay
  std::string Key;             // key
  std::string DownloadURL;     // download_url
  std::string PortableZipURL;  // portable_zip_url
  bool operator==(const ServerConfig&) const = default;
};

ServerConfig DefaultServerConfig();
std::string FixedRendezvousAddress();
// Cache 600 s; a failed fetch gives the last good answer (else the defaults),
// cached 120 s. Never fails.
ServerConfig FetchServerConfig(const std::string& api_base);
void cacheServerConfig(std::chrono::nanoseconds lifetime, const ServerConfig& c);
void resetServerConfigCacheForTesting();
// The address to write: literal addresses unchanged, names resolved (300 ms,
// cached 300 s; the fixed address when resolution fails).
std::string preferredRendezvousHost(std::string_view host);
// The host part of a host[:port] text, without quotes, brackets or port.
std::string hostPart(std::string_view text);
// The relay for an address: host:21117, [v6]:21117.
std::string relayFor(std::string_view address);
// Exact host match against the accepted set: the built-in name, the fixed
// address, the platform's host and what they resolved to.
bool IsOurRendezvousHost(std::string_view host);
void addAcceptedHost(std::string_view host);
std::string normalizeKey(std::string_view key);
bool keysMatch(std::string_view a, std::string_view b);
bool keyLooksValid(std::string_view key);
std::string parseHostFromTOML(std::string_view text);
std::string parseKeyFromTOML(std::string_view text);
struct ConfigCheck {
  bool match = false;
  bool readable = false;
};
ConfigCheck ServiceConfigCheck(const std::string& expected_host, const std::string& expected_key);
struct UserNetwork {
  std::string host;
  bool ok = false;
};
UserNetwork readUserNetwork(const std::string& expected_host, const std::string& expected_key);
inline UserNetwork UserNetworkOK(const std::string& h, const std::string& k) { return readUserNetwork(h, k); }
void SetTrustedServiceKeyFP(std::string_view fp);
std::string TrustedServiceKeyFP();
bool KeyTrustMatches(std::string_view key);
// First 4 bytes, "…", last 4 bytes; "(short)" under 8 bytes.
std::string KeyFingerprint(std::string_view key);
[[nodiscard]] base::Result<std::string> buildRustDesk2ContentMode(const ServerConfig& c);
[[nodiscard]] base::Result<std::string> applyServerOptionsMode(std::string_view text, const ServerConfig& c);
// Whether the copy, reading next at its start, would take what it takes from cur.
bool copyReadsSame(std::string_view cur, std::string_view next);
[[nodiscard]] base::Status WriteServerKeyLocal(const std::string& host, const std::string& key);
[[nodiscard]] base::Status ReassertOurServer(const std::string& api_base);
struct ApplyResult {
  Status status;
  std::optional<base::Error> error;
};
ApplyResult applyConfig(const std::string& api_base, bool inbound);
inline ApplyResult ApplyConfig(const std::string& api_base, bool inbound) { return applyConfig(api_base, inbound); }

// ===========================================================================
// Platform-allocated ID
// ===========================================================================

// "ov" + a number of at least 1000, 6 to 16 characters.
bool isPlatformSeqID(std::string_view id);
inline bool IsPlatformSeqID(std::string_view id) { return isPlatformSeqID(id); }
inline bool IsTrustedID(std::string_view id) { return isPlatformSeqID(id); }
// A platform ID, or 4 to 16 ASCII digits.
bool isPlausibleRustDeskID(std::string_view id);
inline bool IsPlausibleID(std::string_view id) { return isPlausibleRustDeskID(id); }
base::Result<std::uint64_t> parseUintDigits(std::string_view s);

using Allocator = std::function<base::Result<std::string>(const std::string& api_base)>;
void SetInboundPlatformIDAllocator(Allocator fn);
void SetInboundAPIBase(const std::string& api_base);
std::string InboundAPIBase();
void SetPrepBusy(bool busy);

[[nodiscard]] base::Status ensureInboundPlatformIdentity(const std::string& api_base);
[[nodiscard]] base::Result<std::string> EnsurePlatformSeqID(const std::string& api_base, Path exe);
// The ID is written with the copy stopped (a running copy saves its own ID
// over the file) and read back from the started copy. It is returned beside
// an error when it was written but the server could not be started. While
// an inbound session is on nothing is written (error kind kDeferred): the
// seed waits for the restart, and a later pass seeds the same ID.
// Error kind of a seed the copy did not take: it runs under another ID.
inline constexpr char kIDRejected[] = "id_rejected";
// The copy answers under another ID than the platform's it was seeded with
// (a ghost): the user's words for it, empty when none; cleared once the copy
// answers with the platform's ID. The marker keeps it across restarts. After
// a seed the copy rejected, the next seed of that ID waits a pause that
// doubles with each rejection in a row (5 min to 1 h); from the second, the
// platform is asked again first.
std::string ghostIDText();
void clearGhost();
struct GhostID {
  std::string live, want;
};
GhostID currentGhost();
// A ghost the repairs found: live heard while want is the platform's ID.
void recordGhost(const std::string& live, const std::string& want);
// After the second rejection of the same ID the platform is asked again;
// when it answers that ID, the rendezvous server holds it for another
// machine and the seeds stop (a day, or until a repair or another ID).
bool IDHeldElsewhere();
// While the next seed of the platform's ID waits (the pause after a rejected
// seed, or the seeds stopped for an ID held elsewhere): the time left; none
// when the next pass may act.
std::optional<std::chrono::nanoseconds> SeedPauseLeft();
// A repair job: the stopped seeds are made again from the next pass on.
void RetryIDHeldElsewhere();
// The user's words for an ID held by another machine.
std::string heldElsewhereWords(std::string_view want, std::string_view live);
// The job's words for a copy that answers under live while want was seeded.
std::string ghostIDMessage(std::string_view live, std::string_view want);
// The user's words for the same.
std::string ghostIDWords(std::string_view live, std::string_view want);
// Asks the running copy its ID again when its RustDesk.toml changed since the
// last answer (the copy saves every ID it takes there) or that answer is
// older than a few minutes, or when forced; records a ghost or clears it.
// Never starts the server, and gives way to a seed or restart under way.
enum class LiveCheck { Skipped, Same, Ghost };
LiveCheck RecheckLiveID(bool force = false);
struct SeedResult {
  std::string id;
  std::optional<base::Error> error;
};
SeedResult seedPlatformRDID(const Path& exe, const std::string& id);
SeedResult seedPlatformRDIDLocked(const Path& exe, const std::string& id);
[[nodiscard]] base::Result<std::string> GetIDQuick(Path exe);
bool WaitServerProcess(std::chrono::nanoseconds d);
bool WaitServerProcessLocked(std::chrono::nanoseconds d);
[[nodiscard]] base::Result<std::string> getIDLocked(Path exe);
std::string parseIDFromCLIOutput(std::string_view out);
std::string truncateDiagOut(std::string_view s, size_t n);
Status fetchIDIfMissing(bool force, Status st);
inline Status FetchIDIfMissing(Status st) { return fetchIDIfMissing(false, std::move(st)); }
inline Status FetchIDIfMissingForce(Status st) { return fetchIDIfMissing(true, std::move(st)); }
bool tomlHasEncID();
bool tomlHasKeyPair();
std::string stripTomlKeyPair(std::string_view text);
[[nodiscard]] base::Status writeSeedIDToToml(const std::string& id);
[[nodiscard]] base::Status persistPlainIDToConfig(const std::string& id);
[[nodiscard]] base::Status wipeRDIdentityToml();
[[nodiscard]] base::Result<Path> hardSeedMarkerPath();
std::string readHardSeedMarker();
[[nodiscard]] base::Status writeHardSeedMarker(const std::string& id);

// ===========================================================================
// Window watchers
// ===========================================================================

bool looksLikeIncomingAccept(std::string_view title);
bool looksLikeActiveInboundSession(std::string_view title);
bool looksLikeOutboundConnect(std::string_view title, std::string_view remote_id);
// By class and title: the connection manager titled with a peer (prompt or
// accepted session), a session window to remote_id, the main window.
bool isIncomingPromptWindow(const sys::TopWindow& w);
bool isOutboundSessionWindow(const sys::TopWindow& w, std::string_view remote_id);
bool isMainWindow(const sys::TopWindow& w);
// Whose main window would take a --connect handed to the copy.
enum class MainWindowOwner { kNone, kCopy, kOther, kUnknown };
MainWindowOwner mainWindowOwner();
bool looksLikeDigits(std::string_view s);
bool looksLikePlatformPeerID(std::string_view s);
bool looksLikePeerID(std::string_view s);
// Every 1.5 s raises the copy's visible Accept prompts, until stop closes.
// A look that finds no window of the prompt's class and title lists no
// processes.
void StartAcceptDialogWatch(base::Signal stop);
void nudgeIncomingAcceptDialogs();
// Looks for the copy's session window of remote_id up to 20 s and raises it.
void NudgeOutboundConnect(const std::string& remote_id);
bool nudgeOutboundOnce(const std::string& remote_id);
// An Accept prompt or inbound session window of the copy is visible. Takes no lock.
bool inboundSessionLikelyActiveUnlocked();
// How many times so far the agent has set out to take back a topmost state it gave.
size_t scheduledTopmostResets();
inline bool InboundSessionLikelyActive() { return inboundSessionLikelyActiveUnlocked(); }

// ===========================================================================
// Outbound connect (engineer's computer)
// ===========================================================================

struct LaunchConnectOpts {
  std::string RemoteID, Host, Key, Password;
};
// Starts the copy towards a remote ID: server settings written, display preset,
// then up to three ways of handing the target over, each tried only when the
// previous one could not be started.
[[nodiscard]] base::Status LaunchConnect(const LaunchConnectOpts& o);
// "id@host[?key=..&password=..]"; an empty host is the service's rendezvous host.
std::string connectTarget(std::string_view remote_id, std::string_view host, std::string_view key,
                          std::string_view password);
std::string ConnectURI(std::string_view remote_id, std::string_view host, std::string_view key,
                       std::string_view password);
std::string urlQueryEscapeKey(std::string_view s);
std::string urlQueryEscape(std::string_view s);
// The display preset, and a window of its own for each session (the local
// option RustDesk_local.toml enable-open-new-connections-in-tabs = N). These
// and the default connect password are written only while no process of the
// copy runs (it would save its memory over them); finding one running, they
// are left for a later connect (error kind kDeferred) and nothing is stopped.
[[nodiscard]] base::Status ApplyAdminDensePreset();
// Blank passwords write nothing.
[[nodiscard]] base::Status SetDefaultConnectPassword(const std::string& password);
// Removes the default connect password; a missing file or entry is fine.
[[nodiscard]] base::Status ClearDefaultConnectPassword();
// Text edit: the [options] entry `key` removed.
std::string removeOption(std::string_view text, std::string_view key);

// One look for the copy's process that controls an outbound session.
struct ConnectProbe {
  enum class Answer { kFound, kNone, kUnknown };
  Answer answer = Answer::kUnknown;  // kUnknown: the list failed, was slow or hid a command line
  int pid = 0;
};
ConnectProbe probeControllingConnect(std::string_view remote_id);
// The same test on a given list.
ConnectProbe controllingConnectIn(const std::vector<sys::ProcessInfo>& all, std::string_view remote_id);
// The command line of a copy's process connects to remote_id (any remote when empty).
bool commandLineConnectsTo(std::string_view command_line, std::string_view remote_id);
// 0 for none and for any failure.
// The copy's visible session window to remote_id, by class and title: the
// process that started a session is not the one that carries it.
ConnectProbe probeOutboundSessionWindow(std::string_view remote_id);
int ControllingConnectPIDForRemote(std::string_view remote_id);
bool ControllingConnectRunning();
// Opens the copy's own window; never stops a copy that carries a session.
[[nodiscard]] base::Status Launch();
[[nodiscard]] base::Status launchVisibleRD(const Path& exe);

// ===========================================================================
// Download and silent install
// ===========================================================================

// Puts a portable image in place: one on disk, the carried setup, the
// platform's portable zip, then the setup downloads. Downloaded code runs only
// after the code-signature check has passed the exact file that runs.
[[nodiscard]] base::Result<Path> silentInstall(const base::Context& ctx, const std::string& api_base);
[[nodiscard]] base::Result<Path> ensureFromBundled(const base::Context& ctx);
[[nodiscard]] base::Result<Path> portableExeOrErr();
std::vector<std::string> setupDownloadCandidates(const std::string& api_base, const std::string& configured);
std::string absDownloadURL(const std::string& base, const std::string& address);
// The verified setup, held open (no write or delete sharing) until released.
[[nodiscard]] base::Result<std::shared_ptr<void>> downloadSetupExe(const base::Context& ctx, const std::string& url);
[[nodiscard]] base::Status extractPortableZip(const base::Context& ctx, const std::string& url);
[[nodiscard]] base::Status downloadFileRetry(const base::Context& ctx, const std::string& url, const Path& dest,
                                             int attempts);
[[nodiscard]] base::Status downloadFile(const base::Context& ctx, const std::string& url, const Path& dest);
[[nodiscard]] base::Status copyFile(const Path& from, const Path& to);
// The carried setup is there (test builds: unless ORVID_TEST_RD_PAYLOAD=off).
bool payloadAvailable();

// ===========================================================================
// Setup pipelines
// ===========================================================================

struct PipelineResult {
  Status status;
  std::optional<base::Error> error;
};
// Client computer: installed, our server, click-Accept, platform ID, server up,
// and the unattended password written into the copy (only a password the copy
// holds is reported in PermanentPassword).
PipelineResult EnsurePipelineInboundCtx(const base::Context& ctx, const std::string& api_base,
                                        const std::string& password, const std::string& sync_fp);
// Engineer's computer: installed and configured for our server and key.
PipelineResult EnsurePipelineOutboundCtx(const base::Context& ctx, const std::string& api_base);
PipelineResult ensurePipelineBaseCtx(const base::Context& ctx, const std::string& api_base, bool inbound);
// The inbound pipeline's last word from the final checks (no I/O but the
// accepted-host test).
Status inboundFinalWord(Status st, bool verified, ConfigCheck final_check, bool profile_ok);

// ===========================================================================
// Access mode, unattended password and security summary
// ===========================================================================

struct SecuritySummary {
  std::string ApproveMode = "click";
  std::string VerificationMethod = "use-both-passwords";
  std::string AccessMode;
  bool PermanentKnown = false;
  bool TemporaryEnabled = true;
  bool PermanentEnabled = false;
  bool UnattendedOK = false;
  std::string ConnectStrategy = "accept_only";
  bool ConnectOK = false;
  bool ConnectUsesPassword = false;
  std::string Message;
};

// The sixteen click-Accept options (without the server entries).
const std::map<std::string, std::string>& clickAcceptOptions();
// The options and the server entries; a host of ours, its relay and a key of
// plausible length found in the file are kept.
[[nodiscard]] base::Result<std::string> clickAcceptText(std::string_view text);
[[nodiscard]] base::Status writeClickAcceptOptions();
// Written with the copy stopped; while an inbound session is on it waits for
// the restart and succeeds (ClickModeWaits says so meanwhile).
[[nodiscard]] base::Status ApplyClickMode();
// The click-Accept settings are not yet written and wait for the copy's
// restart: the words for the user ("ждёт перезапуска Orvid RD" and why); empty
// when nothing of them waits.
std::string ClickModeWaits();
// True when it repaired something.
[[nodiscard]] base::Result<bool> EnsureInboundSecurityAdopt();
[[nodiscard]] base::Status TryRestoreUnattendedMode();
inline base::Status ApplyClickAccept() { return TryRestoreUnattendedMode(); }
std::string accessModeFromToml();
struct SecurityOptions {
  std::string approve, verify;
};
SecurityOptions ReadSecurityOptions();
// Writes the password (a new one when empty) into RustDesk.toml and restarts
// the copy. Unless forced, defers while an incoming prompt or session is
// visible (error kind kDeferred, nothing stopped). The password is returned
// beside the error once it was written.
struct PasswordSync {
  std::string password;
  std::optional<base::Error> error;
};
inline constexpr char kDeferred[] = "deferred";
PasswordSync SyncPermanentPassword(const Path& exe, const std::string& password, bool force = false);
// The password a failed or finished sync leaves known: only one in force in the copy.
std::string passwordHeldAfterSync(const PasswordSync& s);
[[nodiscard]] base::Status writeSandboxPermanentPassword(const std::string& password);
// Whether the copy holds password: the file still has it as written, or the
// copy has rewritten a clean write of it in its sealed form.
bool PasswordInForce(const std::string& password);
void forgetWrittenPasswordForTesting();
SecuritySummary BuildSecurity(const std::string& password);

// "empty" for a blank password, else the first 4 bytes of the SHA-256 of the
// trimmed password in lower-case hex.
std::string PasswordFingerprint(std::string_view password);

// ===========================================================================
// Timings (tests shorten them)
// ===========================================================================

struct Timings {
  std::chrono::nanoseconds stayUp = std::chrono::seconds(4);
  std::chrono::nanoseconds retryPause = std::chrono::milliseconds(500);
  std::chrono::nanoseconds extractLimit = std::chrono::seconds(20);
  std::chrono::nanoseconds extractPoll = std::chrono::milliseconds(150);
  std::chrono::nanoseconds afterServerStart = std::chrono::seconds(2);
  std::chrono::nanoseconds afterSeedStart = std::chrono::milliseconds(1200);
  std::chrono::nanoseconds afterStop = std::chrono::milliseconds(200);
  std::chrono::nanoseconds getIDLimit = std::chrono::seconds(10);
  std::chrono::nanoseconds getIDQuickLimit = std::chrono::seconds(3);
  std::chrono::nanoseconds acceptTick = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds outboundLimit = std::chrono::seconds(20);
  std::chrono::nanoseconds downloadRetryUnit = std::chrono::seconds(1);  // k*k units before attempt k
  std::chrono::nanoseconds pipeBaseSettle = std::chrono::milliseconds(500);
  std::chrono::nanoseconds pipeReassert = std::chrono::seconds(2);
  std::chrono::nanoseconds clickHot = std::chrono::milliseconds(300);
  std::chrono::nanoseconds clickCold = std::chrono::milliseconds(800);
  std::chrono::nanoseconds pwStopPoll = std::chrono::milliseconds(400);
  std::chrono::nanoseconds pwBeforeWrite = std::chrono::milliseconds(300);
  std::chrono::nanoseconds pwAfterStart = std::chrono::seconds(2);
};
Timings& timings();

}  // namespace orvid::rustdesk
