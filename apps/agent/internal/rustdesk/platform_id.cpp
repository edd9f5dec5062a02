// The platform-allocated ID: the ID rules, reading the live ID, seeding the
// platform's ID into the copy and the marker of the last seeded ID.
//
// The platform's allocation is the truth: an ID the running copy reports that
// differs from it is never written down or advertised.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/internal.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/rustdesk/testing.h"
#include "internal/sys/files.h"
#include "internal/winexec/winexec.h"

namespace orvid::rustdesk {
namespace {

std::mutex g_hook_mu;
Allocator g_alloc;
std::string g_api_base;
std::atomic<bool> g_prep_busy{false};

std::mutex g_fetch_mu;
base::MonoTime g_fetch_at{};
std::string g_fetch_id;
// A seed an inbound session held back: the next pass seeds the same ID
// instead of asking the platform for another.
std::string g_held_seed;  // g_fetch_mu
constexpr auto kFetchReuse = std::chrono::seconds(45);
// The copy answers under an ID of its own while the platform's was seeded
// (the rendezvous server gave it a ghost): live and wanted, until the copy
// answers with the wanted one. Kept in the marker too, so a restart knows it.
std::string g_ghost_live, g_ghost_want;  // g_fetch_mu
bool g_ghost_loaded = false;             // g_fetch_mu: the marker's ghost read in
// Seeds the copy rejected in a row for g_ghost_want, and when the next may be
// made: the rendezvous server that holds the ID for another machine answers
// every seed with a new random ID, each a new peer there.
int g_ghost_rejects = 0;          // g_fetch_mu
base::MonoTime g_ghost_hold{};    // g_fetch_mu
base::WallTime g_ghost_at{};      // g_fetch_mu: the last rejection, for the marker
constexpr auto kGhostHoldFirst = std::chrono::minutes(5);
constexpr auto kGhostHoldMax = std::chrono::minutes(60);
// From the second rejection of the same ID on, the platform is asked again
// (as for a fresh copy) before that ID is seeded again. When it answers the
// same ID, the server holds it for another machine: the seeds stop until a
// repair, another ID from the platform, or a day later.
constexpr int kAskAfterRejects = 2;
constexpr auto kElsewhereRetry = std::chrono::hours(24);
bool g_ask_platform = false;        // g_fetch_mu: the next pass asks the platform
base::MonoTime g_ask_hold{};        // g_fetch_mu: a failed ask waits until then
base::WallTime g_elsewhere_at{};    // g_fetch_mu: seeds stopped since (zero: not)
base::MonoTime g_elsewhere_until{}; // g_fetch_mu
// The platform ID the copy itself was last heard to answer with, and the
// state of its RustDesk.toml then: the copy saves every ID it takes there,
// so the same file means the same answer, within kLiveRecheck.
std::string g_live_heard;         // g_fetch_mu
base::MonoTime g_heard_at{};      // g_fetch_mu
struct FileStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type mtime{};
  bool ok = false;
  bool operator==(const FileStamp&) const = default;
};
FileStamp g_heard_stamp;          // g_fetch_mu
constexpr auto kLiveRecheck = std::chrono::minutes(5);
// The recheck's last read that gave no ID: the next waits kLiveRecheck, so
// a copy that never answers costs one read per pause, not one a heartbeat.
base::MonoTime g_recheck_failed_at{};  // g_fetch_mu

FileStamp TomlStamp() {
  FileStamp s;
  auto p = rustDeskTomlPath();
  if (!p) return s;
  std::error_code ec;
  s.size = std::filesystem::file_size(*p, ec);
  if (ec) return {};
  s.mtime = std::filesystem::last_write_time(*p, ec);
  if (ec) return {};
  s.ok = true;
  return s;
}

void NoteLiveID(const std::string& id, const FileStamp& stamp) {
  std::lock_guard lk(g_fetch_mu);
  g_live_heard = id;
  g_heard_at = base::MonoNow();
  g_heard_stamp = stamp;
}

base::Duration GhostPause(int rejects) {
  base::Duration d = kGhostHoldFirst;
  for (int i = 1; i < rejects && d < kGhostHoldMax; ++i) d *= 2;
  return std::min<base::Duration>(d, kGhostHoldMax);
}


std::string Lower(std::string_view s) { return base::ToLower(base::TrimSpace(s)); }


base::Status WriteRustDeskToml(const std::string& text) {
  auto d = configDir();
  if (!d) return std::unexpected(d.error());
  if (auto st = sys::CreateDirs(*d, 0755); !st) return st;
  auto st = sys::WriteFileInPlace(*d / "RustDesk.toml", text, 0600);
  noteOwnCopyWrite(*d / "RustDesk.toml");
  return st;
}

// RustDesk.toml edited by edit under the files' lock.
base::Status EditRustDeskToml(const std::function<base::Result<std::string>(std::string_view)>& edit) {
  auto p = rustDeskTomlPath();
  if (!p) return std::unexpected(p.error());
  std::lock_guard lk(ConfigFilesLock());
  auto out = editedCopyText(*p, "the edit", edit);
  if (!out) return std::unexpected(out.error());
  return WriteRustDeskToml(*out);
}

base::Result<std::string> WithoutIdentity(std::string_view text) {
  auto out = tomlWithoutTopLevel(text, "enc_id");
  if (out) out = tomlWithoutTopLevel(*out, "key_pair");
  return out;
}

// IDs inside a line: "ov" and digits, or a run of digits, as whole words.
std::string FindInLine(std::string_view line, bool platform) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = 0; i < line.size(); ++i) {
    if (i > 0 && word(line[i - 1])) continue;
    size_t j = i;
    if (platform) {
      if (i + 1 >= line.size() || std::tolower(static_cast<unsigned char>(line[i])) != 'o' ||
          std::tolower(static_cast<unsigned char>(line[i + 1])) != 'v') {
        continue;
      }
      j = i + 2;
    }
    size_t k = j;
    while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
    if (k == j || (k < line.size() && word(line[k]))) continue;
    std::string_view cand = line.substr(i, k - i);
    if (platform ? isPlatformSeqID(cand) : (cand.size() >= 4 && cand.size() <= 16)) return Lower(cand);
  }
  return {};
}

// The ID the copy should carry: the marker of the last seed from the
// platform, else a platform ID already configured.
std::string WantedID() {
  if (std::string m = readHardSeedMarker(); isPlatformSeqID(m)) return m;
  if (std::string c = readIDFromConfig(); isPlatformSeqID(c)) return c;
  std::lock_guard lk(g_fetch_mu);
  return g_held_seed;
}

// The program started directly with its standard output on a pipe, and
// waited for: a GUI program writes to a handle it was given, and nothing
// depends on whether cmd waits for it.
base::Result<std::string> RunGetIDLine(const Path& exe, std::chrono::nanoseconds limit) {
  sys::Command cmd;
  cmd.program = base::PathU8(exe);
  cmd.args = {"--get-id"};
  cmd.env = bundleEnv();
  cmd.workdir = exe.parent_path();
  winexec::Hide(cmd);
  auto r = sys::RunCapture(cmd, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!r) return std::unexpected(r.error());
  if (r->timed_out) return base::FailKind(std::string(base::kTimeout), "get-id timeout");
  return r->output;
}

struct Capture {
  std::string out;
  std::optional<base::Error> err;
};

// Every --get-id of the agent goes through here.
Capture RunGetIDCapture(const Path& exe, std::chrono::nanoseconds limit) {
  auto r = RunGetIDLine(exe, limit);
  if (!r) return {"", r.error()};
  return {*r, std::nullopt};
}

// Starts the server when it does not run; true when it was already running.
base::Status NeedServer(std::chrono::nanoseconds then_wait, bool wait_process) {
  auto running = serverProcessRunningUncached();
  if (running && *running) return base::Ok();
  if (auto st = ensureServerRunningLocked(); !st) return base::FailWrap("need --server for --get-id IPC", st.error());
  if (wait_process) (void)WaitServerProcessLocked(then_wait);
  else SleepFor(then_wait);
  return base::Ok();
}

// The live ID, accepted only as a platform ID; a live ID in the program's
// own numeric form goes to numeric.
base::Result<std::string> TryGetPlatformIDLocked(const Path& exe, std::string* numeric = nullptr) {
  auto running = serverProcessRunningUncached();
  if (!running || !*running) {
    if (auto st = ensureServerRunningLocked(); !st) return std::unexpected(st.error());
    SleepFor(timings().afterServerStart);
  }
  auto id = getIDLocked(exe);
  if (!id) return std::unexpected(id.error());
  std::string v = Lower(*id);
  if (isPlatformSeqID(v)) return v;
  if (numeric && isPlausibleRustDeskID(v)) *numeric = v;
  agentlog::Warn("tryGetPlatformID: non-platform id={} from --get-id", v);
  return base::Fail("non-platform id from --get-id");
}

}  // namespace

// --- rules -------------------------------------------------------------------

base::Result<std::uint64_t> parseUintDigits(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return base::Fail("not numeric");
    if (v > 100000000000000000ULL) return base::Fail("not numeric");
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

bool isPlatformSeqID(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.size() < 6 || t.size() > 16) return false;
  std::string l = base::ToLower(t);
  if (!l.starts_with("ov")) return false;
  auto v = parseUintDigits(std::string_view(l).substr(2));
  return v && *v >= 1000;
}

bool isPlausibleRustDeskID(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (isPlatformSeqID(t)) return true;
  return t.size() >= 4 && t.size() <= 16 && AllDigits(t);
}

std::string parseIDFromCLIOutput(std::string_view out) {
  std::string text = base::ReplaceAll(out, "\r", "\n");
  for (auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || base::StartsWithFold(line, "skip")) continue;
    if (isPlatformSeqID(line)) return Lower(line);
    if (isPlausibleRustDeskID(line)) return std::string(line);
    if (std::string p = FindInLine(line, true); !p.empty()) return p;
    if (std::string n = FindInLine(line, false); !n.empty()) return n;
  }
  return {};
}

std::string truncateDiagOut(std::string_view s, size_t n) {
  std::string one(base::TrimSpace(base::ReplaceAll(base::ReplaceAll(s, "\r", " "), "\n", " ")));
  if (one.size() <= n) return one;
  return std::string(base::CutUtf8Prefix(one, n)) + "…";
}

// --- hook and switches -----------------------------------------------------------

void SetInboundPlatformIDAllocator(Allocator fn) {
  std::lock_guard lk(g_hook_mu);
  g_alloc = std::move(fn);
}

void SetInboundAPIBase(const std::string& api_base) {
  std::string v(base::TrimSpace(api_base));
  while (v.ends_with('/')) v.pop_back();
  std::lock_guard lk(g_hook_mu);
  g_api_base = std::move(v);
}

std::string InboundAPIBase() {
  std::lock_guard lk(g_hook_mu);
  return g_api_base;
}

void SetPrepBusy(bool busy) { g_prep_busy.store(busy); }

// --- files -------------------------------------------------------------------------

base::Result<Path> hardSeedMarkerPath() {
  auto d = configDir();
  if (!d) return std::unexpected(d.error());
  return *d / ".orvid_id_hard_seeded";
}

namespace {

// The marker: the seeded ID on its first line; while the copy answers under a
// ghost, a second line "ghost <live ID> <rejected seeds> <unix time of the last>".
struct Marker {
  std::string id;
  std::string ghost;
  int rejects = 0;
  long long at = 0;
  long long elsewhere = 0;  // third line "elsewhere <unix time>": seeds stopped since
};

Marker ReadMarker() {
  Marker m;
  auto p = hardSeedMarkerPath();
  if (!p) return m;
  auto r = readCopyFile(*p);
  if (!r) return m;
  auto lines = base::Split(base::ReplaceAll(*r, "\r", ""), "\n");
  if (lines.empty()) return m;
  std::string v = Lower(lines[0]);
  if (!isPlatformSeqID(v)) return m;
  m.id = v;
  if (lines.size() > 1) {
    auto f = base::Split(std::string(base::TrimSpace(lines[1])), " ");
    if (f.size() == 4 && f[0] == "ghost" && isPlausibleRustDeskID(f[1]) && Lower(f[1]) != v) {
      auto n = parseUintDigits(f[2]);
      auto t = parseUintDigits(f[3]);
      if (n && t && *n < 1000) {
        m.ghost = Lower(f[1]);
        m.rejects = static_cast<int>(*n);
        m.at = static_cast<long long>(*t);
      }
    }
  }
  if (!m.ghost.empty() && lines.size() > 2) {
    auto f = base::Split(std::string(base::TrimSpace(lines[2])), " ");
    if (f.size() == 2 && f[0] == "elsewhere") {
      if (auto t = parseUintDigits(f[1]); t && *t > 0) m.elsewhere = static_cast<long long>(*t);
    }
  }
  return m;
}

base::Status WriteMarker(const Marker& m) {
  auto p = hardSeedMarkerPath();
  if (!p) return std::unexpected(p.error());
  if (auto st = sys::CreateDirs(p->parent_path(), 0755); !st) return st;
  std::string text = m.id + "\n";
  if (!m.ghost.empty()) text += fmt::format("ghost {} {} {}\n", m.ghost, m.rejects, m.at);
  if (!m.ghost.empty() && m.elsewhere > 0) text += fmt::format("elsewhere {}\n", m.elsewhere);
  return sys::WriteFileInPlace(*p, text, 0600);
}

// The ghost the marker keeps, taken in once per run (g_fetch_mu held). The
// pause left is counted from the wall time of the last rejection, and never
// longer than a whole pause when that clock was set back.
void LoadGhostLocked() {
  if (g_ghost_loaded) return;
  g_ghost_loaded = true;
  const Marker m = ReadMarker();
  if (m.ghost.empty() || !g_ghost_live.empty()) return;
  g_ghost_live = m.ghost;
  g_ghost_want = m.id;
  g_ghost_rejects = m.rejects;
  g_ghost_at = base::WallTime(std::chrono::seconds(m.at));
  if (m.rejects > 0) {
    const base::Duration pause = GhostPause(m.rejects);
    base::Duration since = base::Now() - g_ghost_at;
    if (since < base::Duration::zero()) since = base::Duration::zero();
    g_ghost_hold = base::MonoNow() + (since >= pause ? base::Duration::zero() : pause - since);
  }
  if (m.elsewhere > 0) {
    g_elsewhere_at = base::WallTime(std::chrono::seconds(m.elsewhere));
    base::Duration since = base::Now() - g_elsewhere_at;
    if (since < base::Duration::zero()) since = base::Duration::zero();
    g_elsewhere_until = base::MonoNow() + (since >= kElsewhereRetry ? base::Duration::zero() : kElsewhereRetry - since);
  } else {
    g_ask_platform = m.rejects >= kAskAfterRejects;
  }
}

Marker MarkerFor(const std::string& id) {
  Marker m;
  m.id = id;
  std::lock_guard lk(g_fetch_mu);
  LoadGhostLocked();
  if (!g_ghost_live.empty() && g_ghost_want == id) {
    m.ghost = g_ghost_live;
    m.rejects = g_ghost_rejects;
    m.at = std::chrono::duration_cast<std::chrono::seconds>(g_ghost_at.time_since_epoch()).count();
    if (m.at < 0) m.at = 0;
    if (g_elsewhere_at != base::WallTime{}) {
      m.elsewhere = std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(g_elsewhere_at.time_since_epoch()).count());
    }
  }
  return m;
}

// The copy answers with live while want is seeded. A rejected seed holds the
// next seed of want for a pause that doubles with each rejection in a row.
void NoteGhost(const std::string& live, const std::string& want, bool rejected) {
  {
    std::lock_guard lk(g_fetch_mu);
    LoadGhostLocked();
    if (g_ghost_want != want) {
      g_ghost_rejects = 0;
      g_ask_platform = false;
      g_ask_hold = {};
      g_elsewhere_at = {};
      g_elsewhere_until = {};
    }
    g_ghost_live = live;
    g_ghost_want = want;
    g_live_heard.clear();
    if (rejected) {
      ++g_ghost_rejects;
      g_ghost_at = base::Now();
      g_ghost_hold = base::MonoNow() + GhostPause(g_ghost_rejects);
      if (g_ghost_rejects >= kAskAfterRejects) {
        g_ask_platform = true;
        g_ask_hold = {};
      }
    }
  }
  if (auto st = WriteMarker(MarkerFor(want)); !st) agentlog::Warn("ghost id marker: {}", st.error().text());
  InvalidateDetectCache();
}

// A seed of id that waits for the pause after a rejection: the error to
// return in its place, else none.
std::optional<base::Error> HeldSeed(const std::string& id) {
  std::lock_guard lk(g_fetch_mu);
  LoadGhostLocked();
  if (g_ghost_live.empty() || g_ghost_want != id || g_ghost_rejects == 0) return std::nullopt;
  const auto now = base::MonoNow();
  // The platform is to be asked first; a failed ask waits its own pause.
  if (g_ask_platform) {
    return base::Error::Kind(kIDRejected, fmt::format("custom id rejected by RD: live={} want={} (the platform is "
                                                      "asked again first)",
                                                      g_ghost_live, id));
  }
  if (g_elsewhere_at != base::WallTime{}) {
    if (now < g_elsewhere_until) {
      return base::Error::Kind(kIDRejected, fmt::format("custom id {} held by another machine on the rendezvous server "
                                                        "(live={}; seeds stopped, next try in {})",
                                                        id, g_ghost_live, base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(g_elsewhere_until - now))));
    }
    // A day on: one more seed, and the platform is asked again if it fails.
    return std::nullopt;
  }
  if (now >= g_ghost_hold) return std::nullopt;
  return base::Error::Kind(kIDRejected, fmt::format("custom id rejected by RD: live={} want={} (next seed in {})",
                                                    g_ghost_live, id, base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(g_ghost_hold - now))));
}

// The platform is to be asked again before id is seeded again.
bool AskPlatformDue(const std::string& id) {
  std::lock_guard lk(g_fetch_mu);
  LoadGhostLocked();
  return g_ask_platform && g_ghost_want == id && !g_ghost_live.empty() && base::MonoNow() >= g_ask_hold;
}

Allocator CurrentAllocator() {
  std::lock_guard hk(g_hook_mu);
  return g_alloc;
}

}  // namespace

std::string readHardSeedMarker() { return ReadMarker().id; }

base::Status writeHardSeedMarker(const std::string& id) {
  std::string v = Lower(id);
  if (!isPlatformSeqID(v)) return base::Fail("bad marker id");
  return WriteMarker(MarkerFor(v));
}

bool tomlHasEncID() { return tomlHasKey(readRustDeskToml(), "enc_id"); }
bool tomlHasKeyPair() { return tomlHasKey(readRustDeskToml(), "key_pair"); }

std::string stripTomlKeyPair(std::string_view text) {
  // The first line that opens "key_pair = [".
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    std::string_view rest;
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (base::StartsWithFold(line.substr(i), "key_pair")) {
      std::string_view after = line.substr(i + 8);
      size_t k = 0;
      while (k < after.size() && (after[k] == ' ' || after[k] == '\t')) ++k;
      if (k < after.size() && after[k] == '=') {
        ++k;
        while (k < after.size() && (after[k] == ' ' || after[k] == '\t')) ++k;
        if (k < after.size() && after[k] == '[') {
          size_t open = pos + i + 8 + k;  // index of '['
          int depth = 1;
          size_t j = open + 1;
          for (; j < text.size(); ++j) {
            if (text[j] == '[') ++depth;
            else if (text[j] == ']' && --depth == 0) break;
          }
          if (j >= text.size()) return std::string(text.substr(0, pos));
          ++j;
          while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\r')) ++j;
          if (j < text.size() && text[j] == '\n') ++j;
          return std::string(text.substr(0, pos)) + std::string(text.substr(j));
        }
      }
    }
    (void)rest;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string(text);
}

base::Status writeSeedIDToToml(const std::string& raw) {
  const std::string id = Lower(raw);
  if (!isPlatformSeqID(id)) return base::Fail("bad seed id (need platform custom id ov1000+)");
  // The program adopts a plain id only while enc_id is empty. The key pair
  // stays: the rendezvous server refuses a known ID that comes with a new
  // key from a new address, and the copy then takes a random ID.
  return EditRustDeskToml([&](std::string_view text) -> base::Result<std::string> {
    auto out = tomlWithoutTopLevel(text, "enc_id");
    if (!out) return out;
    return tomlWithTopLevel(*out, "id", id);
  });
}

base::Status persistPlainIDToConfig(const std::string& raw) {
  const std::string id(base::TrimSpace(raw));
  if (!isPlausibleRustDeskID(id)) return base::Fail("bad id");
  return EditRustDeskToml([&](std::string_view text) { return tomlWithTopLevel(text, "id", id); });
}

base::Status wipeRDIdentityToml() {
  if (auto m = hardSeedMarkerPath()) (void)sys::Remove(*m);
  auto p = rustDeskTomlPath();
  if (!p) return std::unexpected(p.error());
  if (!sys::Exists(*p)) return base::Ok();
  return EditRustDeskToml([](std::string_view text) -> base::Result<std::string> {
    auto out = tomlWithoutTopLevel(text, "id");
    if (!out) return out;
    return WithoutIdentity(*out);
  });
}

// --- live reads ---------------------------------------------------------------------

bool WaitServerProcessLocked(std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    auto r = serverProcessRunningUncached();
    if (r && *r) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepFor(std::chrono::milliseconds(600));
  }
}

bool WaitServerProcess(std::chrono::nanoseconds d) {
  std::lock_guard lk(BundleLock());
  return WaitServerProcessLocked(d);
}

base::Result<std::string> GetIDQuick(Path exe) {
  if (exe.empty()) exe = findExe();
  if (exe.empty()) return base::Fail("rustdesk not found");
  std::lock_guard lk(BundleLock());
  if (auto st = NeedServer(std::chrono::milliseconds(800), true); !st) return std::unexpected(st.error());
  Capture c = RunGetIDCapture(exe, timings().getIDQuickLimit);
  std::string id = parseIDFromCLIOutput(c.out);
  if (isPlausibleRustDeskID(id)) return id;
  if (c.err) return std::unexpected(*c.err);
  return base::Fail("empty id from --get-id");
}

base::Result<std::string> getIDLocked(Path exe) {
  if (exe.empty()) exe = findExe();
  if (exe.empty()) return base::Fail("rustdesk not found");
  if (auto st = NeedServer(timings().afterServerStart, false); !st) return std::unexpected(st.error());
  Capture c = RunGetIDCapture(exe, timings().getIDLimit);
  std::string id = parseIDFromCLIOutput(c.out);
  if (isPlausibleRustDeskID(id)) return id;
  if (!base::TrimSpace(c.out).empty()) {
    return base::Fail(fmt::format("empty id from --get-id (err={} out={})", c.err ? c.err->text() : "<nil>",
                                  base::Quote(truncateDiagOut(c.out, 80))));
  }
  if (c.err) return std::unexpected(*c.err);
  return base::Fail("empty id from --get-id");
}

// --- seeding ---------------------------------------------------------------------------

SeedResult seedPlatformRDID(const Path& exe, const std::string& id) {
  std::lock_guard lk(BundleLock());
  return seedPlatformRDIDLocked(exe, id);
}

SeedResult seedPlatformRDIDLocked(const Path& exe, const std::string& raw) {
  const std::string id = Lower(raw);
  if (!isPlatformSeqID(id)) return {"", base::Error(fmt::format("bad platform id: {}", id))};
  // After a rejection the same seed waits its pause: each seed under a
  // lasting ghost is another random ID registered on the rendezvous server.
  if (auto held = HeldSeed(id)) return {"", *held};
  const bool has_identity = tomlHasEncID() || tomlHasKeyPair();
  if (readHardSeedMarker() == id && has_identity) {
    auto running = serverProcessRunningUncached();
    if (running && *running) {
      std::string numeric;
      auto live = TryGetPlatformIDLocked(exe, &numeric);
      if (live && *live == id) {
        clearGhost();
        NoteLiveID(id, TomlStamp());
        return {id, std::nullopt};
      }
      if (!live && numeric.empty()) {
        agentlog::Info("seedPlatformRDID id={} already seeded — skip wipe/restart", id);
        return {id, std::nullopt};
      }
      // The copy reports another ID than the one seeded: seed again.
      agentlog::Warn("seedPlatformRDID live id={} differs from seeded {} — re-seeding", live ? *live : numeric, id);
    } else {
      if (auto st = ensureServerRunningLocked(); !st) {
        agentlog::Warn("seedPlatformRDID EnsureServerRunning (keep identity): {}", st.error().text());
        return {id, st.error()};
      }
      agentlog::Info("seedPlatformRDID id={} restarted --server without wipe", id);
      return {id, std::nullopt};
    }
  }
  // A running copy saves its own ID over the file: written with it stopped.
  if (auto st = writeWhileStoppedLocked("platform ID", [&] { return writeSeedIDToToml(id); }); !st) {
    if (st.error().Is(kDeferred)) {
      std::lock_guard lk(g_fetch_mu);
      g_held_seed = id;
    }
    return {"", st.error()};
  }
  {
    std::lock_guard lk(g_fetch_mu);
    g_held_seed.clear();
  }
  agentlog::Info("seedPlatformRDID id={} (enc_id removed, key pair kept)", id);
  if (auto st = ensureServerRunningLocked(); !st) {
    agentlog::Warn("seedPlatformRDID EnsureServerRunning: {}", st.error().text());
    (void)writeHardSeedMarker(id);
    return {id, st.error()};
  }
  SleepFor(timings().afterSeedStart);
  std::string numeric;
  auto live = TryGetPlatformIDLocked(exe, &numeric);
  if (live && *live == id) {
    clearGhost();
    (void)writeHardSeedMarker(id);
    NoteLiveID(id, TomlStamp());
    return {id, std::nullopt};
  }
  // A read that truly failed says nothing of the ID; a numeric answer is
  // the program's own ID, taken over the seed (a UUID mismatch gives one).
  if (!live && numeric.empty()) {
    agentlog::Warn("seedPlatformRDID get-id after seed: {} (keeping marker {})", live.error().text(), id);
    (void)writeHardSeedMarker(id);
    return {id, std::nullopt};
  }
  const std::string got = live ? *live : numeric;
  agentlog::Error("seedPlatformRDID REJECTED get-id={} want={} — not advertising ghost id", got, id);
  NoteGhost(got, id, true);
  {
    std::lock_guard lk(g_fetch_mu);
    agentlog::Warn("seedPlatformRDID: next seed of {} held for {} (rejected {} in a row)", id,
                   base::FormatDuration(GhostPause(g_ghost_rejects)), g_ghost_rejects);
  }
  return {"", base::Error::Kind(kIDRejected, fmt::format("custom id rejected by RD: live={} want={}", got, id))};
}

namespace {

// The copy rejected the seeds of want again and again: the platform is asked
// as for a fresh copy. Another ID is a new allocation, which the rendezvous
// server holds no record of yet, and is seeded at once; the same ID is held
// by another machine, and the seeds stop.
base::Result<std::string> AskPlatformAgainLocked(const std::string& api_base, const Path& exe, const std::string& want) {
  const Allocator alloc = CurrentAllocator();
  auto failed = [&](base::Error e) -> base::Result<std::string> {
    std::lock_guard lk(g_fetch_mu);
    g_ask_hold = base::MonoNow() + GhostPause(g_ghost_rejects);
    return std::unexpected(std::move(e));
  };
  if (!alloc) return failed(base::Error("platform id allocator not set"));
  agentlog::Warn("platform id {} rejected {} times by the rendezvous server — asking the platform again", want,
                 [] {
                   std::lock_guard lk(g_fetch_mu);
                   return g_ghost_rejects;
                 }());
  auto got = alloc(api_base);
  if (!got) return failed(base::Error::Wrap("allocate-rd-id after rejected seeds", got.error()));
  const std::string id = Lower(*got);
  if (!isPlatformSeqID(id)) return failed(base::Error(fmt::format("allocator returned non-platform id {}", base::Quote(id))));
  if (id != want) {
    agentlog::Info("platform gave id={} in place of rejected {} — seeding it", id, want);
    clearGhost();
    // The old ID's marker goes first: a seed a session holds back waits with the new ID.
    if (auto m = hardSeedMarkerPath()) (void)sys::Remove(*m);
    SeedResult r = seedPlatformRDIDLocked(exe, id);
    if (r.error) return std::unexpected(*r.error);
    return r.id;
  }
  std::string live;
  {
    std::lock_guard lk(g_fetch_mu);
    g_ask_platform = false;
    g_ask_hold = {};
    g_elsewhere_at = base::Now();
    g_elsewhere_until = base::MonoNow() + kElsewhereRetry;
    live = g_ghost_live;
  }
  agentlog::Error("platform id {} is held by another machine on the rendezvous server (copy answers {}) — seeds "
                  "stopped until a repair, a new id or a day from now",
                  want, live);
  if (auto st = WriteMarker(MarkerFor(want)); !st) agentlog::Warn("ghost id marker: {}", st.error().text());
  InvalidateDetectCache();
  return std::unexpected(base::Error::Kind(
      kIDRejected, fmt::format("custom id {} held by another machine on the rendezvous server (live={}; seeds stopped)",
                               want, live)));
}

}  // namespace

base::Result<std::string> EnsurePlatformSeqID(const std::string& api_base, Path exe) {
  if (exe.empty()) exe = findExe();
  if (exe.empty()) return base::Fail("rustdesk not found");
  if (auto st = ReassertOurServer(api_base); !st) agentlog::Warn("EnsurePlatformSeqID reassert server: {}", st.error().text());
  std::lock_guard lk(BundleLock());
  const std::string wanted = WantedID();
  if (!wanted.empty() && AskPlatformDue(wanted)) return AskPlatformAgainLocked(api_base, exe, wanted);
  if (!wanted.empty()) {
    if (auto held = HeldSeed(wanted)) return std::unexpected(*held);
  }
  auto running = serverProcessRunningUncached();
  if (running && *running && !wanted.empty()) {
    // A live ID is taken only when it is the one the platform gave.
    if (auto live = TryGetPlatformIDLocked(exe); live && *live == wanted) {
      clearGhost();
      NoteLiveID(wanted, TomlStamp());
      return *live;
    }
  }
  auto finish = [](const SeedResult& r) -> base::Result<std::string> {
    if (r.error && r.id.empty()) return std::unexpected(*r.error);
    if (r.error) return std::unexpected(*r.error);
    return r.id;
  };
  if (!wanted.empty()) return finish(seedPlatformRDIDLocked(exe, wanted));
  if (tomlHasEncID() || tomlHasKeyPair()) (void)wipeRDIdentityToml();
  Allocator alloc;
  {
    std::lock_guard hk(g_hook_mu);
    alloc = g_alloc;
  }
  if (!alloc) return base::Fail("platform id allocator not set");
  auto got = alloc(api_base);
  if (!got) return std::unexpected(got.error());
  const std::string id = Lower(*got);
  if (!isPlatformSeqID(id)) return base::Fail(fmt::format("allocator returned non-platform id {}", base::Quote(id)));
  return finish(seedPlatformRDIDLocked(exe, id));
}

base::Status ensureInboundPlatformIdentity(const std::string& api_base) {
  {
    std::lock_guard hk(g_hook_mu);
    if (!g_alloc) return base::Fail("platform id allocator not set");
  }
  if (auto st = ReassertOurServer(api_base); !st) agentlog::Warn("ensureInboundPlatformIdentity reassert: {}", st.error().text());
  const Path exe = findExe();
  if (exe.empty()) return base::Fail("rustdesk not found");
  const std::string marker = readHardSeedMarker();
  const std::string configured = readIDFromConfig();
  if (!marker.empty() && AskPlatformDue(marker)) {
    auto r = EnsurePlatformSeqID(api_base, exe);
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  }
  if (!marker.empty()) {
    SeedResult r = seedPlatformRDID(exe, marker);
    if (!r.error) return base::Ok();
    // A ghost or a held seed: the marker keeps the platform's ID and the
    // ghost, so neither is wiped for a new allocation.
    if (r.error->Is(kIDRejected)) return std::unexpected(*r.error);
    agentlog::Warn("ensureInboundPlatformIdentity: re-seed marker id={}: {}", marker, r.error->text());
  } else if (isPlatformSeqID(configured)) {
    SeedResult r = seedPlatformRDID(exe, configured);
    if (!r.error) return base::Ok();
    agentlog::Warn("ensureInboundPlatformIdentity: re-seed existing platform id={}", configured);
  }
  if (!configured.empty() && !isPlatformSeqID(configured)) {
    agentlog::Warn("ensureInboundPlatformIdentity: wipe non-platform id={}", configured);
    (void)wipeRDIdentityToml();
  }
  auto r = EnsurePlatformSeqID(api_base, exe);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

Status fetchIDIfMissing(bool force, Status st) {
  st = refreshIDIfMissing(std::move(st));
  if (!st.Installed) return st;
  std::string id;
  if (!force) {
    if (g_prep_busy.load()) return st;
    {
      std::lock_guard lk(g_fetch_mu);
      if (g_fetch_at != base::MonoTime{} && base::MonoNow() - g_fetch_at < kFetchReuse && isPlatformSeqID(g_fetch_id)) {
        id = g_fetch_id;
      }
    }
    if (id.empty()) {
      std::string m = readHardSeedMarker();
      if (!m.empty() && (tomlHasEncID() || tomlHasKeyPair()) && ServerProcessRunning()) {
        std::lock_guard lk(g_fetch_mu);
        g_fetch_at = base::MonoNow();
        g_fetch_id = m;
        id = m;
      }
    }
  }
  if (id.empty()) {
    {
      std::lock_guard lk(g_fetch_mu);
      g_fetch_at = base::MonoNow();
    }
    auto r = EnsurePlatformSeqID(InboundAPIBase(), base::U8Path(st.Path));
    if (r) {
      {
        std::lock_guard lk(g_fetch_mu);
        g_fetch_id = *r;
      }
      agentlog::Info("FetchIDIfMissing got id={}", *r);
      id = *r;
    } else {
      agentlog::Warn("FetchIDIfMissing: {}", r.error().text());
      id = WantedID();
    }
  }
  st.ID = id;
  return recomputeDetectFlags(std::move(st));
}

namespace {
// The last answer still stands: the same ID, the file as it was then, and
// not older than kLiveRecheck.
bool HeardLately(const std::string& id, const FileStamp& now_stamp) {
  std::lock_guard lk(g_fetch_mu);
  return !id.empty() && g_live_heard == id && now_stamp.ok && now_stamp == g_heard_stamp &&
         base::MonoNow() - g_heard_at < kLiveRecheck;
}
}  // namespace

bool copyAnswersWith(const Path& exe, const std::string& id) {
  if (!currentGhost().live.empty()) return false;
  if (HeardLately(id, TomlStamp())) return true;
  std::lock_guard lk(BundleLock());
  std::string numeric;
  auto live = TryGetPlatformIDLocked(exe, &numeric);
  if (live && *live == id) {
    NoteLiveID(id, TomlStamp());
    return true;
  }
  // A read that failed says nothing of the ID, as in a seed.
  if (!live && numeric.empty()) return true;
  const std::string got = live ? *live : numeric;
  agentlog::Warn("copy answers with id={}, not {} — the full pass seeds again", got, id);
  recordGhost(got, id);
  return false;
}

LiveCheck RecheckLiveID(bool force) {
  if (HeldForRemoval()) return LiveCheck::Skipped;
  const Path exe = findExe();
  if (exe.empty()) return LiveCheck::Skipped;
  const std::string want = readHardSeedMarker();
  if (want.empty()) return LiveCheck::Skipped;
  if (!force && HeardLately(want, TomlStamp())) return LiveCheck::Same;
  {
    // A known ghost is asked again only when the file changed: the copy
    // saves every ID it takes there.
    std::lock_guard lk(g_fetch_mu);
    LoadGhostLocked();
    if (!force && !g_ghost_live.empty() && g_ghost_want == want && TomlStamp() == g_heard_stamp &&
        base::MonoNow() - g_heard_at < kLiveRecheck) {
      return LiveCheck::Ghost;
    }
  }
  {
    std::lock_guard glk(g_fetch_mu);
    if (!force && g_recheck_failed_at != base::MonoTime{} && base::MonoNow() - g_recheck_failed_at < kLiveRecheck) {
      return LiveCheck::Skipped;
    }
  }
  // A seed or a restart under way holds the lock: the next call asks.
  std::unique_lock lk(BundleLock(), std::try_to_lock);
  if (!lk.owns_lock()) return LiveCheck::Skipped;
  // Only a running copy is asked: without its server --get-id answers from
  // the file, and makes and saves a new ID when it finds none there.
  auto running = serverProcessRunningUncached();
  if (!running || !*running) return LiveCheck::Skipped;
  // The seed's reader, with its fallback form for a capture that came back empty.
  Capture c = RunGetIDCapture(exe, timings().getIDQuickLimit);
  // Taken after the answer: the copy saves the salt it makes for --get-id
  // before it answers.
  const FileStamp stamp = TomlStamp();
  const std::string got = Lower(parseIDFromCLIOutput(c.out));
  if (!isPlausibleRustDeskID(got)) {
    agentlog::Warn("live id check: no id from --get-id ({}); next read in {}", c.err ? c.err->text() : "empty output",
                   base::FormatDuration(kLiveRecheck));
    std::lock_guard glk(g_fetch_mu);
    g_recheck_failed_at = base::MonoNow();
    return LiveCheck::Skipped;
  }
  {
    std::lock_guard glk(g_fetch_mu);
    g_recheck_failed_at = {};
  }
  if (got == want) {
    clearGhost();
    NoteLiveID(want, stamp);
    return LiveCheck::Same;
  }
  const bool known = currentGhost().live == got;
  if (!known) agentlog::Error("live id check: copy answers id={}, not the platform's {} — ghost id", got, want);
  recordGhost(got, want);
  {
    std::lock_guard glk(g_fetch_mu);
    g_heard_at = base::MonoNow();
    g_heard_stamp = stamp;
  }
  return LiveCheck::Ghost;
}

std::string ghostIDText() {
  std::lock_guard lk(g_fetch_mu);
  LoadGhostLocked();
  if (g_ghost_live.empty()) return {};
  if (g_elsewhere_at != base::WallTime{}) return heldElsewhereWords(g_ghost_want, g_ghost_live);
  return ghostIDWords(g_ghost_live, g_ghost_want);
}

std::string heldElsewhereWords(std::string_view want, std::string_view live) {
  return fmt::format("ID {} занят другим компьютером на сервере Orvid RD (здесь отвечает чужой ID {}) — инженеры не "
                     "дозвонятся; агент повторит при ремонте, новом ID от платформы или через сутки",
                     want, live);
}

std::optional<std::chrono::nanoseconds> SeedPauseLeft() {
  std::lock_guard lk(g_fetch_mu);
  LoadGhostLocked();
  if (g_ghost_live.empty() || g_ghost_rejects == 0) return std::nullopt;
  const auto now = base::MonoNow();
  base::MonoTime until = g_ghost_hold;
  if (g_ask_platform) until = g_ask_hold;  // asking is due at once, or after a failed ask's pause
  else if (g_elsewhere_at != base::WallTime{}) until = g_elsewhere_until;
  if (now >= until) return std::nullopt;
  return until - now;
}

void testing::HoldSeedForTesting(const std::string& live, const std::string& want, int rejects) {
  std::lock_guard lk(g_fetch_mu);
  g_ghost_loaded = true;
  g_ghost_live = live;
  g_ghost_want = want;
  g_ghost_rejects = rejects;
  g_ghost_at = base::Now();
  g_ghost_hold = base::MonoNow() + GhostPause(rejects);
  g_ask_platform = rejects >= kAskAfterRejects;
  g_ask_hold = {};
}

bool IDHeldElsewhere() {
  std::lock_guard lk(g_fetch_mu);
  LoadGhostLocked();
  return !g_ghost_live.empty() && g_elsewhere_at != base::WallTime{};
}

void RetryIDHeldElsewhere() {
  std::string want;
  {
    std::lock_guard lk(g_fetch_mu);
    LoadGhostLocked();
    if (g_elsewhere_at == base::WallTime{} && !g_ask_platform) return;
    want = g_ghost_want;
    g_elsewhere_at = {};
    g_elsewhere_until = {};
    g_ask_platform = false;
    g_ask_hold = {};
    g_ghost_rejects = 0;
    g_ghost_hold = {};
  }
  agentlog::Info("repair: seeds of platform id {} resumed", want);
  if (ReadMarker().id == want) (void)WriteMarker(MarkerFor(want));
  InvalidateDetectCache();
}

std::string ghostIDWords(std::string_view live, std::string_view want) {
  return fmt::format("Orvid RD отвечает под чужим ID {} вместо {} — инженеры не дозвонятся; агент повторит привязку ID",
                     live, want);
}

GhostID currentGhost() {
  std::lock_guard lk(g_fetch_mu);
  LoadGhostLocked();
  return {g_ghost_live, g_ghost_want};
}

void recordGhost(const std::string& live, const std::string& want) {
  const std::string l = Lower(live), w = Lower(want);
  if (!isPlatformSeqID(w) || !isPlausibleRustDeskID(l) || l == w) return;
  NoteGhost(l, w, false);
}

std::string ghostIDMessage(std::string_view live, std::string_view want) {
  return fmt::format("ghost RD id: live={} want={} (peer offline for Connect)", live, want);
}

void clearGhost() {
  std::string want;
  {
    std::lock_guard lk(g_fetch_mu);
    LoadGhostLocked();
    if (g_ghost_live.empty()) return;
    want = g_ghost_want;
    g_ghost_live.clear();
    g_ghost_want.clear();
    g_ghost_rejects = 0;
    g_ghost_hold = {};
    g_ask_platform = false;
    g_ask_hold = {};
    g_elsewhere_at = {};
    g_elsewhere_until = {};
  }
  if (ReadMarker().id == want) (void)WriteMarker(Marker{want});
  InvalidateDetectCache();
}

void ResetIDStateForTesting() {
  std::lock_guard lk(g_fetch_mu);
  g_ghost_live.clear();
  g_ghost_want.clear();
  g_ghost_loaded = false;
  g_ghost_rejects = 0;
  g_ghost_hold = {};
  g_ghost_at = {};
  g_ask_platform = false;
  g_ask_hold = {};
  g_elsewhere_at = {};
  g_elsewhere_until = {};
  g_live_heard.clear();
  g_recheck_failed_at = {};
  g_heard_at = {};
  g_heard_stamp = {};
  g_fetch_at = {};
  g_fetch_id.clear();
  g_held_seed.clear();
  g_prep_busy.store(false);
}

}  // namespace orvid::rustdesk
