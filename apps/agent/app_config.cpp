// agent.json: location, adoption under the LocalSystem profile, load rules,
// migrations, sealed secrets, the atomic save and the binding backup.
#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app.h"
#include "app_config.h"
#include "app_jobs.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/agentlog/agentlog.h"
#include "internal/base/base64.h"
#include "internal/base/json_util.h"
#include "internal/base/rfc3339.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/base/winpath.h"
#include "internal/platform/client.h"
#include "internal/sys/dpapi.h"
#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/secure_dir.h"
#include "internal/sys/session.h"
#include "internal/sys/sysinfo.h"
#include "orvid_build_config.h"

namespace orvid::agent {

void App::LogSaveError(const base::Status& st) {
  if (!st) agentlog::Warn("save config: {}", st.error().text());
}

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

using ConfigReadOutcome = App::ConfigReadOutcome;

namespace {

constexpr const char* kFileName = "agent.json";
constexpr const char* kTokenKey = "device_token";
constexpr const char* kPasswordKey = "rustdesk_password";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Whole numbers are written without a fraction ("32", not "32.0").
ordered_json Number(double v) {
  if (std::isfinite(v) && std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<int64_t>(v);
  return v;
}

fs::path Sibling(const fs::path& p, const char* suffix) { return base::U8Path(base::PathU8(p) + suffix); }

// The file's text as UTF-8, found by its byte-order mark: Windows PowerShell
// 5.1's Out-File and many an editor save UTF-16. A text that cannot be read
// so stays as it is and fails as damaged JSON.
std::string ConfigText(std::string bytes) {
  const std::string_view in(bytes);
  const bool le = in.starts_with("\xFF\xFE"), be = in.starts_with("\xFE\xFF");
  if ((!le && !be) || in.starts_with(std::string_view("\xFF\xFE\x00\x00", 4)) || in.size() % 2 != 0) return bytes;
  std::u16string u;
  u.reserve(in.size() / 2);
  for (size_t i = 2; i + 1 < in.size(); i += 2) {
    const auto a = static_cast<unsigned char>(in[i]), b = static_cast<unsigned char>(in[i + 1]);
    u.push_back(static_cast<char16_t>(be ? (a << 8) | b : (b << 8) | a));
  }
  return base::FromUtf16(u);
}

base::Result<std::string> ReadConfigText(const ConfigFolder& folder, std::string_view name) {
  auto data = folder.Read(name);
  if (!data) return data;
  return ConfigText(std::move(*data));
}

// Field readers of DecodeConfigJSON: a missing key or null keeps the zero value,
// a value of another type fails the whole parse (as a typed decoder would).
struct Reader {
  const json& j;
  std::string err;

  const json* Find(const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* key, const char* want) {
    if (err.empty()) err = fmt::format("agent.json: {} is not {}", key, want);
  }
  void Str(const char* key, std::string& out) {
    if (const json* v = Find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else Fail(key, "a string");
    }
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = Find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else Fail(key, "a boolean");
    }
  }
  void Int(const char* key, int& out) {
    if (const json* v = Find(key)) {
      if (v->is_number_integer() && v->get<int64_t>() >= INT32_MIN && v->get<int64_t>() <= INT32_MAX) {
        out = static_cast<int>(v->get<int64_t>());
      } else if (v->is_number_unsigned() && v->get<uint64_t>() <= INT32_MAX) {
        out = static_cast<int>(v->get<uint64_t>());
      } else if (v->is_number_float() && std::floor(v->get<double>()) == v->get<double>() &&
                 std::fabs(v->get<double>()) <= INT32_MAX) {
        out = static_cast<int>(v->get<double>());
      } else {
        Fail(key, "an integer");
      }
    }
  }
  void Float(const char* key, double& out) {
    if (const json* v = Find(key)) {
      if (v->is_number()) out = v->get<double>();
      else Fail(key, "a number");
    }
  }
  void Strings(const char* key, std::vector<std::string>& out) {
    if (const json* v = Find(key)) {
      if (!v->is_array()) return Fail(key, "a list");
      for (const auto& e : *v) {
        if (e.is_string()) out.push_back(e.get<std::string>());
        else if (e.is_null()) out.emplace_back();
        else return Fail(key, "a list of strings");
      }
    }
  }
};

// The clear value of a stored secret. A protected value that cannot be
// unprotected (a file from another computer) yields nullopt.
std::optional<std::string> UnsealSecret(const std::string& stored) {
  if (!stored.starts_with(kProtectedPrefix)) return stored;  // clear text of an earlier version
  auto blob = base::DecodeBase64(std::string_view(stored).substr(kProtectedPrefix.size()));
  if (!blob) return std::nullopt;
  auto clear = sys::Unprotect(*blob);
  if (!clear) return std::nullopt;
  return *clear;
}

base::Result<std::string> SealSecret(const std::string& clear) {
  auto blob = sys::Protect(clear, sys::ProtectScope::Machine);
  if (!blob) return std::unexpected(blob.error());
  return std::string(kProtectedPrefix) + base::EncodeBase64(*blob);
}

// The folder name of a profile matches the user name ("anna", or "anna.CORP"
// for a profile created for a domain account of the same name).
bool ProfileOfUser(const std::string& folder, std::string user) {
  if (auto pos = user.find_last_of('\\'); pos != std::string::npos) user = user.substr(pos + 1);
  user = Trimmed(user);
  if (user.empty()) return false;
  return base::EqualFold(folder, user) || base::StartsWithFold(folder, user + ".");
}

bool SameFilePath(const fs::path& a, const fs::path& b) {
  return base::WinEqualFold(base::WinClean(base::PathU8(a)), base::WinClean(base::PathU8(b)));
}

bool IsSystemProfilePath(const fs::path& p) {
  return base::Contains(base::ToLower(base::PathU8(p)), "systemprofile");
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.APIURL = orvid::build::kPublicBaseURL;
  c.LeftPanePct = 32;
  c.UIScale = 0.8;
  c.Page = "system";
  return c;
}

bool ConfigHasBinding(const Config& c) {
  return !base::TrimSpace(c.DeviceID).empty() && !base::TrimSpace(c.DeviceToken).empty();
}

double clampUIScale(double v) {
  if (v == 0) return 0.8;
  if (v < 0.7) return 0.7;
  if (v > 1.0) return 1.0;
  return v;
}

namespace {
ordered_json ConfigObject(const Config& c);
}  // namespace

std::string EncodeConfigJSON(const Config& c) {
  return ConfigObject(c).dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

ordered_json ConfigObject(const Config& c) {
  ordered_json j = ordered_json::object();
  auto omit_str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto omit_bool = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  auto omit_int = [&](const char* k, int v) {
    if (v != 0) j[k] = v;
  };
  j["api_url"] = c.APIURL;
  j["email"] = c.Email;
  j["device_id"] = c.DeviceID;
  j[kTokenKey] = c.DeviceToken;
  omit_str("user_type", c.UserType);
  j["rustdesk_id"] = c.RustDeskID;
  omit_str(kPasswordKey, c.RustDeskPassword);
  omit_bool("rd_service_synced", c.RDServiceSynced);
  omit_str("rd_service_key_fp", c.RDServiceKeyFP);
  omit_bool("rd_password_synced", c.RDPasswordSynced);
  omit_str("rd_password_sync_fp", c.RDPasswordSyncFP);
  j["left_pane_pct"] = Number(c.LeftPanePct);
  omit_bool("left_pane_collapsed", c.LeftPaneCollapsed);
  omit_int("window_width", c.WindowWidth);
  omit_int("window_height", c.WindowHeight);
  omit_int("status_win_w", c.StatusWinW);
  omit_int("status_win_h", c.StatusWinH);
  omit_int("status_win_x", c.StatusWinX);
  omit_int("status_win_y", c.StatusWinY);
  omit_bool("block_resources_expanded", c.BlockResourcesExpanded);
  omit_bool("block_support_expanded", c.BlockSupportExpanded);
  omit_bool("block_manage_expanded", c.BlockManageExpanded);
  if (!c.ExpandedResources.empty()) j["expanded_resources"] = c.ExpandedResources;
  omit_bool("auto_update_crl", c.AutoUpdateCRL);
  omit_bool("blocks_layout_init", c.BlocksLayoutInit);
  j["ui_scale"] = Number(c.UIScale);
  j["page"] = c.Page;
  return j;
}

// One roaming profile may follow its user to several computers, while a
// token is sealed for one computer: each computer's binding is also kept
// under its own identity (its machine GUID; earlier versions keyed it by host
// name, which a rename loses and two computers of one name share), so that a
// second computer's pairing does not take the first one's away. The entry
// holds what belongs to that computer alone: its binding and what its
// remote-support copy was synced with. The top-level keys stay what earlier
// versions read.
constexpr const char* kMachinesKey = "machine_bindings";
constexpr const char* kLastUsedKey = "last_used";
// An entry no computer has saved for this long belongs to a computer gone.
constexpr auto kMachineEntryUnused = std::chrono::hours(24 * 365);

// A stored token that this computer can use: a top-level token that opens
// here was written here, and is at least as new as this computer's entry.
bool OpensHere(const std::string& stored) {
  if (base::TrimSpace(stored).empty()) return false;
  auto token = UnsealSecret(stored);
  return token && !base::TrimSpace(*token).empty();
}

std::string MachineName(const std::string& host) { return base::ToLower(base::TrimSpace(host)); }

// This computer's keys in machine_bindings: its identity first, then the
// host name an earlier version wrote.
struct MachineKeys {
  std::string id;    // "guid:..."; empty when unknown
  std::string name;  // the host name in lower case
};

MachineKeys KeysOf(App& app) { return {app.bindingDisk.MachineKey(), MachineName(app.host)}; }

struct MachineEntry {
  Config cfg;  // secrets as stored (sealed)
  std::string key;
};

// This computer's entry of a parsed file, as stored (secrets sealed), when
// its token opens here; a copied file's entries of other computers do not.
std::optional<MachineEntry> OwnMachineEntry(const json& j, const MachineKeys& keys) {
  if (!j.is_object()) return std::nullopt;
  auto all = j.find(kMachinesKey);
  if (all == j.end() || !all->is_object()) return std::nullopt;
  for (const std::string& key : {keys.id, keys.name}) {
    if (key.empty()) continue;
    auto it = all->find(key);
    if (it == all->end() || !it->is_object()) continue;
    Config c;
    Reader r{*it, {}};
    r.Str("device_id", c.DeviceID);
    r.Str(kTokenKey, c.DeviceToken);
    r.Str("user_type", c.UserType);
    r.Str("rustdesk_id", c.RustDeskID);
    r.Str(kPasswordKey, c.RustDeskPassword);
    r.Bool("rd_service_synced", c.RDServiceSynced);
    r.Str("rd_service_key_fp", c.RDServiceKeyFP);
    r.Bool("rd_password_synced", c.RDPasswordSynced);
    r.Str("rd_password_sync_fp", c.RDPasswordSyncFP);
    if (!r.err.empty() || base::TrimSpace(c.DeviceID).empty() || !OpensHere(c.DeviceToken)) continue;
    return MachineEntry{std::move(c), key};
  }
  return std::nullopt;
}

void TakeMachineEntry(const Config& entry, Config& c) {
  c.DeviceID = entry.DeviceID;
  c.DeviceToken = entry.DeviceToken;
  c.UserType = entry.UserType;
  c.RustDeskID = entry.RustDeskID;
  c.RustDeskPassword = entry.RustDeskPassword;
  c.RDServiceSynced = entry.RDServiceSynced;
  c.RDServiceKeyFP = entry.RDServiceKeyFP;
  c.RDPasswordSynced = entry.RDPasswordSynced;
  c.RDPasswordSyncFP = entry.RDPasswordSyncFP;
}

// The top level holds another computer's binding and none of this one's: what
// that computer's remote-support copy was synced with says nothing here.
void DropForeignSyncState(Config& c) {
  c.RDServiceSynced = false;
  c.RDServiceKeyFP.clear();
  c.RDPasswordSynced = false;
  c.RDPasswordSyncFP.clear();
}

// The entries of the other computers in the file as it is on disk now, kept
// as they are but for those no computer saved for a year; this computer's is
// set from the binding being saved (secrets sealed), or dropped with it, and
// an entry it wrote under its host name goes once it has its own.
ordered_json MachineEntries(const ConfigFolder& folder, const MachineKeys& keys, const Config& sealed) {
  const base::WallTime now = base::Now();
  const std::string today = base::FormatRFC3339UTC(std::chrono::floor<std::chrono::days>(now));
  const std::string own = keys.id.empty() ? keys.name : keys.id;
  ordered_json out = ordered_json::object();
  if (auto data = ReadConfigText(folder, kFileName)) {
    if (auto j = base::ParseJSON(*data); j && j->is_object()) {
      std::string old_name_key;
      if (auto mine = OwnMachineEntry(*j, MachineKeys{{}, keys.name}); mine && !keys.id.empty()) old_name_key = mine->key;
      if (auto all = j->find(kMachinesKey); all != j->end() && all->is_object()) {
        for (auto it = all->begin(); it != all->end(); ++it) {
          if ((!own.empty() && it.key() == own) || it.key() == old_name_key || !it.value().is_object()) continue;
          ordered_json e = it.value();
          // An entry of an earlier version is dated from when it was first seen.
          auto used = e.contains(kLastUsedKey) && e[kLastUsedKey].is_string()
                          ? base::ParseRFC3339(e[kLastUsedKey].get<std::string>())
                          : base::Result<base::WallTime>(std::unexpected(base::Error("none")));
          if (!used) e[kLastUsedKey] = today;
          else if (now - *used > kMachineEntryUnused) {
            agentlog::Info("agent.json: the binding of a computer unused since {} dropped", e[kLastUsedKey].get<std::string>());
            continue;
          }
          out[it.key()] = std::move(e);
        }
      }
    }
  }
  if (!own.empty() && ConfigHasBinding(sealed)) {
    ordered_json e = ordered_json::object();
    e["device_id"] = sealed.DeviceID;
    e[kTokenKey] = sealed.DeviceToken;
    if (!sealed.UserType.empty()) e["user_type"] = sealed.UserType;
    if (!sealed.RustDeskID.empty()) e["rustdesk_id"] = sealed.RustDeskID;
    if (!sealed.RustDeskPassword.empty()) e[kPasswordKey] = sealed.RustDeskPassword;
    if (sealed.RDServiceSynced) e["rd_service_synced"] = true;
    if (!sealed.RDServiceKeyFP.empty()) e["rd_service_key_fp"] = sealed.RDServiceKeyFP;
    if (sealed.RDPasswordSynced) e["rd_password_synced"] = true;
    if (!sealed.RDPasswordSyncFP.empty()) e["rd_password_sync_fp"] = sealed.RDPasswordSyncFP;
    e[kLastUsedKey] = today;
    out[own] = std::move(e);
  }
  return out;
}

}  // namespace

namespace {

// The parser quotes what it last read; of agent.json that may be a piece of
// the protected token, so the reason names the place only.
std::string WithoutQuotedContent(std::string text) {
  if (auto p = text.find("; last read:"); p != std::string::npos) text.erase(p);
  return text;
}

}  // namespace

base::Result<Config> DecodeConfigJSON(std::string_view text, std::string* legacy_session_token) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail("agent.json: " + WithoutQuotedContent(parsed.error().text()));
  const json& j = *parsed;
  if (!j.is_object()) return base::Fail("agent.json: not a JSON object");
  Config c;
  Reader r{j, {}};
  r.Str("api_url", c.APIURL);
  r.Str("email", c.Email);
  r.Str("device_id", c.DeviceID);
  r.Str(kTokenKey, c.DeviceToken);
  r.Str("user_type", c.UserType);
  r.Str("rustdesk_id", c.RustDeskID);
  r.Str(kPasswordKey, c.RustDeskPassword);
  r.Bool("rd_service_synced", c.RDServiceSynced);
  r.Str("rd_service_key_fp", c.RDServiceKeyFP);
  r.Bool("rd_password_synced", c.RDPasswordSynced);
  r.Str("rd_password_sync_fp", c.RDPasswordSyncFP);
  r.Float("left_pane_pct", c.LeftPanePct);
  r.Bool("left_pane_collapsed", c.LeftPaneCollapsed);
  r.Int("window_width", c.WindowWidth);
  r.Int("window_height", c.WindowHeight);
  r.Int("status_win_w", c.StatusWinW);
  r.Int("status_win_h", c.StatusWinH);
  r.Int("status_win_x", c.StatusWinX);
  r.Int("status_win_y", c.StatusWinY);
  r.Bool("block_resources_expanded", c.BlockResourcesExpanded);
  r.Bool("block_support_expanded", c.BlockSupportExpanded);
  r.Bool("block_manage_expanded", c.BlockManageExpanded);
  r.Strings("expanded_resources", c.ExpandedResources);
  r.Bool("auto_update_crl", c.AutoUpdateCRL);
  r.Bool("blocks_layout_init", c.BlocksLayoutInit);
  r.Float("ui_scale", c.UIScale);
  r.Str("page", c.Page);
  if (!r.err.empty()) return base::Fail(r.err);
  if (legacy_session_token) {
    legacy_session_token->clear();
    if (auto s = base::GetString(j, "session_token")) *legacy_session_token = Trimmed(*s);
  }
  return c;
}

void ApplyConfigLoadRules(Config& c) {
  if (base::TrimSpace(c.APIURL).empty()) c.APIURL = orvid::build::kPublicBaseURL;
  if (c.LeftPanePct < 22 || c.LeftPanePct > 70) c.LeftPanePct = 32;
  c.UIScale = clampUIScale(c.UIScale);
  std::string canon = platform::CanonicalAPIURL(c.APIURL);
  if (canon != c.APIURL) {
    agentlog::Warn("migrated api_url {} -> {}", c.APIURL, canon);
    c.APIURL = canon;
  }
  if (c.Page.empty()) c.Page = "system";
}

fs::path findUserRoamingAgentJSON(const fs::path& users_root, const std::string& only_user) {
  std::error_code ec;
  fs::directory_iterator it(users_root, ec);
  if (ec) return {};
  fs::path best;
  std::chrono::system_clock::time_point best_time{};
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    std::string name = base::PathU8(it->path().filename());
    if (name == "Public" || name == "Default" || name == "Default User" || name == "All Users") continue;
    if (!only_user.empty() && !ProfileOfUser(name, only_user)) continue;
    fs::path candidate = it->path() / "AppData" / "Roaming" / "Orvid" / kFileName;
    // Read as LocalSystem from a folder the user controls: never through a link.
    auto data = sys::ReadFileNoFollow(candidate, sys::kSmallFileCap);
    if (!data) continue;
    auto j = base::ParseJSON(ConfigText(std::move(*data)));
    if (!j) continue;
    auto id = base::GetString(*j, "device_id");
    auto token = base::GetString(*j, kTokenKey);
    if (!id || !token || base::TrimSpace(*id).empty() || base::TrimSpace(*token).empty()) continue;
    auto held = sys::HeldDir::Open(candidate.parent_path());
    auto mtime = held ? held->ModTime(kFileName) : base::Result<std::chrono::system_clock::time_point>(std::unexpected(held.error()));
    if (!mtime) continue;
    if (best.empty() || *mtime > best_time) {
      best = candidate;
      best_time = *mtime;
    }
  }
  return best;
}

std::string LoadStoredAPIURL() {
  auto roaming = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
  if (!roaming) return orvid::build::kPublicBaseURL;
  auto data = ReadConfigText(ConfigFolder{*roaming / "Orvid", {}}, kFileName);
  if (!data) return orvid::build::kPublicBaseURL;
  auto j = base::ParseJSON(*data);
  if (!j || !j->is_object()) return orvid::build::kPublicBaseURL;
  return platform::CanonicalAPIURL(base::GetString(*j, "api_url").value_or(""));
}

// ---------------------------------------------------------------------------

base::Result<fs::path> App::configPath() {
  std::string override_dir;
  bool adopted = false;
  {
    std::lock_guard lk(mu);
    override_dir = Trimmed(configDirOverride);
    adopted = configDirAdopted;
  }
  fs::path dir;
  if (!override_dir.empty()) {
    dir = base::U8Path(override_dir);
    // The console user's folder is never made or reached by name here.
    if (adopted) {
      if (auto held = AdoptedDir(dir); !held) return base::FailWrap("config folder", held.error());
      return dir / kFileName;
    }
  } else {
    auto roaming = sys::KnownFolderPath(sys::KnownFolder::RoamingAppData);
    if (!roaming) return std::unexpected(roaming.error());
    dir = *roaming / "Orvid";
  }
  if (auto st = sys::CreateDirs(dir, 0755); !st) return base::FailWrap("config folder", st.error());
  return dir / kFileName;
}

namespace {
fs::path FolderEntry(const fs::path& dir, std::string_view name) { return dir / base::U8Path(name); }
}  // namespace

base::Result<std::string> ConfigFolder::Read(std::string_view name) const {
  if (held) return held->Read(name, sys::kSmallFileCap);
  return sys::ReadFileCapped(FolderEntry(dir, name));
}

base::Status ConfigFolder::Write(std::string_view name, std::string_view data) const {
  if (held) return held->Write(name, data, 0600);
  return sys::WriteFileInPlace(FolderEntry(dir, name), data, 0600);
}

base::Status ConfigFolder::WriteAtomic(std::string_view name, std::string_view data) const {
  if (held) return held->WriteAtomic(name, data, 0600);
  return sys::WriteFileAtomic(FolderEntry(dir, name), data, 0600);
}

base::Status ConfigFolder::Rename(std::string_view from, std::string_view to) const {
  if (held) return held->Rename(from, to);
  return sys::Rename(FolderEntry(dir, from), FolderEntry(dir, to));
}

base::Status ConfigFolder::Remove(std::string_view name) const {
  if (held) return held->Remove(name);
  return sys::Remove(FolderEntry(dir, name));
}

base::Result<std::vector<sys::HeldDir::Entry>> ConfigFolder::List() const {
  if (held) return held->List();
  std::vector<sys::HeldDir::Entry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Fail("list " + base::PathU8(dir) + ": " + ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    out.push_back({base::PathU8(it->path().filename()), fs::is_directory(st), fs::is_symlink(st)});
  }
  return out;
}

base::Result<std::chrono::system_clock::time_point> ConfigFolder::ModTime(std::string_view name) const {
  if (held) return held->ModTime(name);
  const fs::path p = FolderEntry(dir, name);
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (!fs::exists(st)) return base::FailKind(std::string(base::kNotFound), base::PathU8(p) + ": not found");
  if (!fs::is_regular_file(st)) return base::FailKind(std::string(sys::kNotPlainFile), base::PathU8(p) + ": not a plain file");
  const auto t = fs::last_write_time(p, ec);
  if (ec) return base::Fail(base::PathU8(p) + ": " + ec.message());
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(t));
}

base::Result<sys::HeldDir> AdoptedDir(const fs::path& dir) {
  auto session = sys::session::ActiveConsoleSessionID();
  if (!session) return base::FailWrap("adopted folder", session.error());
  auto sid = sys::session::SessionUserSid(*session);
  if (!sid) return base::FailWrap("adopted folder", sid.error());
  // An empty owner would let any owner pass.
  if (base::TrimSpace(*sid).empty()) return base::Fail("adopted folder: the console user has no SID");
  return sys::HeldDir::Open(dir, *sid);
}

base::Result<ConfigFolder> ConfigFolderAt(App& app, const fs::path& dir) {
  bool adopted = false;
  {
    std::lock_guard lk(app.mu);
    adopted = app.configDirAdopted;
  }
  if (!adopted) return ConfigFolder{dir, {}};
  auto held = AdoptedDir(dir);
  if (!held) return std::unexpected(held.error());
  return ConfigFolder{dir, std::move(*held)};
}

std::optional<pairing::Session> LoadPairingFile(const ConfigFolder& folder) {
  if (folder.held) return pairing::Load(*folder.held);
  return pairing::Load(folder.dir);
}

base::Status SavePairingFile(const ConfigFolder& folder, const pairing::Session& s) {
  if (folder.held) return pairing::Save(*folder.held, s);
  return pairing::Save(folder.dir, s);
}

base::Status ClearPairingFile(const ConfigFolder& folder) {
  if (folder.held) return pairing::Clear(*folder.held);
  return pairing::Clear(folder.dir);
}

bool HasPairingFile(const ConfigFolder& folder) { return folder.ModTime(pairing::kFileName).has_value(); }

base::Result<ConfigFolder> OpenConfigFolder(App& app) {
  auto p = app.configPath();
  if (!p) return std::unexpected(p.error());
  return ConfigFolderAt(app, p->parent_path());
}

bool App::hasDeviceBinding() {
  std::lock_guard lk(mu);
  return ConfigHasBinding(cfg);
}

namespace {

struct LoadedFile {
  Config cfg;
  std::string legacy_session_token;
  std::map<std::string, std::pair<std::string, std::string>> sealed;
};

// Reads and unseals one file without touching the App.
ConfigReadOutcome ReadConfigFileRaw(const ConfigFolder& folder, const std::string& name, const MachineKeys& machine,
                                    LoadedFile& out, std::string& why) {
  const fs::path path = FolderEntry(folder.dir, name);
  auto data = ReadConfigText(folder, name);
  if (!data) {
    why = agentlog::ReadFailureWhy(data.error());
    // Far larger than any configuration: damaged, as one that does not parse.
    if (data.error().Is(base::kTooLarge)) return ConfigReadOutcome::kInvalid;
    return data.error().Is(base::kNotFound) ? ConfigReadOutcome::kMissing : ConfigReadOutcome::kUnreadable;
  }
  auto c = DecodeConfigJSON(*data, &out.legacy_session_token);
  if (!c) {
    why = c.error().text();
    return ConfigReadOutcome::kInvalid;
  }
  out.cfg = std::move(*c);
  if (!OpensHere(out.cfg.DeviceToken)) {
    if (auto j = base::ParseJSON(*data)) {
      if (auto own = OwnMachineEntry(*j, machine)) {
        agentlog::Info("agent.json: the binding of this computer ({}) taken from {}", own->key, kMachinesKey);
        TakeMachineEntry(own->cfg, out.cfg);
      } else if (!base::TrimSpace(out.cfg.DeviceToken).empty()) {
        DropForeignSyncState(out.cfg);
      }
    }
  }
  for (auto [key, field] : {std::pair{kTokenKey, &out.cfg.DeviceToken}, std::pair{kPasswordKey, &out.cfg.RustDeskPassword}}) {
    if (field->empty()) continue;
    std::string stored = *field;
    auto clear = UnsealSecret(stored);
    if (!clear) {
      // Never hand the protected text on as if it were the secret.
      agentlog::Warn("agent.json {}: {} cannot be unprotected on this computer — ignored", base::PathU8(path), key);
      field->clear();
      continue;
    }
    *field = *clear;
    if (stored != *clear) out.sealed[key] = {*clear, stored};
  }
  return ConfigReadOutcome::kOk;
}

// The temporary file of a save that never got to its rename (a kill, a
// power loss): taken only when it is whole, ours (its token opens on this
// computer, the file is no link) and newer than agent.json.
std::optional<fs::path> UnfinishedSave(const ConfigFolder& folder) {
  const std::string tmp_name = std::string(kFileName) + ".tmp";
  const auto tmp_time = folder.ModTime(tmp_name);
  if (!tmp_time) return std::nullopt;
  const auto file_time = folder.ModTime(kFileName);
  if (file_time ? *file_time >= *tmp_time : !file_time.error().Is(base::kNotFound)) return std::nullopt;
  const fs::path tmp = FolderEntry(folder.dir, tmp_name);
  auto data = ReadConfigText(folder, tmp_name);
  if (!data) return std::nullopt;
  auto c = DecodeConfigJSON(*data);
  if (!c || base::TrimSpace(c->DeviceID).empty() || c->DeviceToken.empty()) return std::nullopt;
  auto token = UnsealSecret(c->DeviceToken);
  if (!token || base::TrimSpace(*token).empty()) return std::nullopt;
  return tmp;
}

// Copies of the sealed binding left by a backup write that never got to its
// rename; nothing reads them.
void RemoveStrayBackupCopies(const ConfigFolder& folder) {
  const std::string prefix = std::string(".") + kFileName + ".binding.bak.tmp-";
  auto entries = folder.List();
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.dir || !e.name.starts_with(prefix)) continue;
    const std::string p = base::PathU8(FolderEntry(folder.dir, e.name));
    if (auto st = folder.Remove(e.name); st) agentlog::Info("removed stray binding copy {}", p);
    else agentlog::Warn("stray binding copy: {}", st.error().text());
  }
}

}  // namespace

bool App::readConfigFile(const fs::path& path) {
  return readConfigFileOutcome(path, nullptr) == ConfigReadOutcome::kOk;
}

ConfigReadOutcome App::readConfigFileOutcome(const fs::path& path, std::string* why) {
  LoadedFile f;
  std::string reason;
  ConfigReadOutcome outcome = ConfigReadOutcome::kUnreadable;
  if (auto folder = ConfigFolderAt(*this, path.parent_path()); folder)
    outcome = ReadConfigFileRaw(*folder, base::PathU8(path.filename()), KeysOf(*this), f, reason);
  else
    reason = folder.error().text();
  if (why) *why = reason;
  if (outcome != ConfigReadOutcome::kOk) return outcome;
  Config& c = f.cfg;
  ApplyConfigLoadRules(c);
  if (!f.legacy_session_token.empty()) agentlog::Info("migration: cleared session_token from agent.json");
  if (c.RDServiceSynced && c.RDServiceKeyFP.empty()) c.RDServiceSynced = false;
  if (!c.RustDeskID.empty() && !rustdesk::IsPlatformSeqID(c.RustDeskID)) {
    agentlog::Info("migration: cleared short rustdesk_id={} from agent.json", c.RustDeskID);
    c.RustDeskID.clear();
  }
  std::string key_fp = c.RDServiceKeyFP;
  // What agent.json itself holds (not a temporary file or the backup): a
  // failed save later does not cost this binding.
  if (path.filename() == kFileName) bindingDisk.OnDisk({c.DeviceID, c.DeviceToken});
  {
    std::lock_guard lk(mu);
    cfg = std::move(c);
    for (auto& [k, v] : f.sealed) sealedSecrets[k] = v;
  }
  if (!key_fp.empty()) rustdesk::SetTrustedServiceKeyFP(key_fp);
  if (auto st = saveConfig(); !st) agentlog::Warn("save config: {}", st.error().text());
  return ConfigReadOutcome::kOk;
}

void App::tryRestoreBindingBackup(const fs::path& path) {
  fs::path bak = Sibling(path, ".binding.bak");
  auto folder = ConfigFolderAt(*this, path.parent_path());
  if (!folder) {
    agentlog::Warn("binding backup: {}", folder.error().text());
    return;
  }
  auto data = ReadConfigText(*folder, base::PathU8(bak.filename()));
  if (!data) {
    if (data.error().Is(base::kTooLarge)) agentlog::DroppedFile(bak, agentlog::ReadFailureWhy(data.error()));
    return;
  }
  auto c = DecodeConfigJSON(*data);
  if (!c) return;
  if (!OpensHere(c->DeviceToken)) {
    if (auto j = base::ParseJSON(*data)) {
      if (auto own = OwnMachineEntry(*j, KeysOf(*this))) TakeMachineEntry(own->cfg, *c);
    }
  }
  if (base::TrimSpace(c->DeviceID).empty() || base::TrimSpace(c->DeviceToken).empty()) return;
  std::string stored = c->DeviceToken;
  auto token = UnsealSecret(stored);
  if (!token || base::TrimSpace(*token).empty()) {
    agentlog::Warn("binding backup {}: device_token cannot be unprotected on this computer — not restored",
                   base::PathU8(bak));
    return;
  }
  agentlog::Warn("restored device binding from {}", base::PathU8(bak));
  {
    std::lock_guard lk(mu);
    cfg.DeviceID = c->DeviceID;
    cfg.DeviceToken = *token;
    if (stored != *token) sealedSecrets[kTokenKey] = {*token, stored};
  }
  if (auto st = saveConfig(); !st) agentlog::Warn("save config: {}", st.error().text());
}

void App::loadConfig() {
  auto p = configPath();
  if (!p) {
    agentlog::Warn("config path: {}", p.error().text());
    return;
  }
  fs::path path = *p;
  agentlog::Info("config path={}", base::PathU8(path));
  // Whichever folder is adopted below, the last run's unsent final reports
  // are taken from it once the configuration is read.
  struct RestoreReports {
    App& app;
    ~RestoreReports() { RestoreExitReports(app); }
  } restore_reports{*this};

  // Another profile's file is adopted only by a process under the LocalSystem
  // profile, and only the file of the user at the console: never a stranger's
  // binding in an ordinary user's process.
  const bool system_profile = IsSystemProfilePath(path);
  auto find_user_file = [&]() -> fs::path {
    if (!system_profile) return {};
    std::string user = consoleUserName ? consoleUserName() : std::string();
    if (base::TrimSpace(user).empty()) return {};
    return findUserRoamingAgentJSON(usersRoot, user);
  };
  // Only a folder that is no reparse point and the console user's own.
  auto adopt = [&](const fs::path& found) {
    if (auto held = AdoptedDir(found.parent_path()); !held) {
      agentlog::Warn("{} not adopted: {}", base::PathU8(found), held.error().text());
      return false;
    }
    std::lock_guard lk(mu);
    configDirOverride = base::PathU8(found.parent_path());
    configDirAdopted = true;
    return true;
  };

  if (system_profile) {
    fs::path found = find_user_file();
    if (!found.empty() && adopt(found)) {
      agentlog::Warn("SYSTEM profile config — adopting user binding from {}", base::PathU8(found));
      path = found;
    } else {
      agentlog::Warn("agent.json under SYSTEM profile and no user binding found — UI will look unbound");
    }
  }

  if (auto folder = ConfigFolderAt(*this, path.parent_path())) RemoveStrayBackupCopies(*folder);
  std::string why;
  ConfigReadOutcome outcome = ConfigReadOutcome::kMissing;
  // A save cut off before its rename (a kill inside the first save of a
  // confirmed pairing, which the platform hands out only once) is completed:
  // its whole text is the newest configuration.
  auto folder = ConfigFolderAt(*this, path.parent_path());
  if (auto tmp = folder ? UnfinishedSave(*folder) : std::nullopt) {
    agentlog::Warn("restoring device binding from {} of an unfinished save", base::PathU8(*tmp));
    outcome = readConfigFileOutcome(*tmp, &why);
  }
  if (outcome != ConfigReadOutcome::kOk) outcome = readConfigFileOutcome(path, &why);
  bool loaded = outcome == ConfigReadOutcome::kOk;
  if (outcome == ConfigReadOutcome::kInvalid || outcome == ConfigReadOutcome::kUnreadable) {
    // A damaged or unreadable file (a folder in its place, access denied, a
    // sharing violation) would otherwise start a new pairing though the
    // backup holds the whole configuration of the last bound save.
    if (outcome == ConfigReadOutcome::kInvalid) {
      agentlog::Warn("agent.json is damaged ({}) — restoring from binding backup", why);
    } else {
      agentlog::Warn("agent.json cannot be read ({}) — restoring from binding backup", why);
    }
    loaded = readConfigFile(Sibling(path, ".binding.bak"));
  }

  if (loaded) {
    if (!hasDeviceBinding()) {
      fs::path found = find_user_file();
      if (!found.empty() && !SameFilePath(found, path) && adopt(found)) {
        agentlog::Warn("no device binding in {} — adopting {}", base::PathU8(path), base::PathU8(found));
        readConfigFile(found);
      }
    }
    if (!hasDeviceBinding()) tryRestoreBindingBackup(path);
    bool changed = false;
    {
      std::lock_guard lk(mu);
      if (!cfg.BlocksLayoutInit) {
        cfg.BlockManageExpanded = true;
        cfg.BlocksLayoutInit = true;
        changed = true;
      }
    }
    if (changed) {
      if (auto st = saveConfig(); !st) agentlog::Warn("save config: {}", st.error().text());
    }
    return;
  }

  fs::path found = find_user_file();
  if (!found.empty() && !SameFilePath(found, path) && adopt(found)) {
    agentlog::Warn("config missing/empty — adopting user binding from {}", base::PathU8(found));
    readConfigFile(found);
  }
}

base::Status App::saveConfig() {
  std::lock_guard save_lock(saveConfigMu);
  auto folder = OpenConfigFolder(*this);
  if (!folder) return std::unexpected(folder.error());

  Config copy;
  std::map<std::string, std::pair<std::string, std::string>> sealed;
  {
    std::lock_guard lk(mu);
    copy = cfg;
    sealed = sealedSecrets;
  }
  const bool bound = ConfigHasBinding(copy);
  const BindingDisk::Pair binding{copy.DeviceID, copy.DeviceToken};

  // Reusing the protected form of an unchanged secret keeps the text stable,
  // so the unchanged-text test below holds for a bound device too.
  std::map<std::string, std::pair<std::string, std::string>> fresh;
  for (auto [key, field] : {std::pair{kTokenKey, &copy.DeviceToken}, std::pair{kPasswordKey, &copy.RustDeskPassword}}) {
    if (field->empty()) continue;
    auto it = sealed.find(key);
    if (it != sealed.end() && it->second.first == *field) {
      *field = it->second.second;
      fresh[key] = it->second;
      continue;
    }
    auto s = SealSecret(*field);
    if (!s) return base::FailWrap(fmt::format("protect {}", key), s.error());
    fresh[key] = {*field, *s};
    *field = *s;
  }

  ordered_json doc = ConfigObject(copy);
  if (ordered_json machines = MachineEntries(*folder, KeysOf(*this), copy); !machines.empty())
    doc[kMachinesKey] = std::move(machines);
  std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
  {
    std::lock_guard lk(mu);
    for (auto& [k, v] : fresh) sealedSecrets[k] = v;
    if (!lastSavedCFG.empty() && lastSavedCFG == text) return base::Ok();
  }

  const std::string tmp = std::string(kFileName) + ".tmp";
  if (auto st = folder->Write(tmp, text); !st) {
    (void)folder->Remove(tmp);
    return base::FailWrap("write agent.json.tmp", st.error());
  }
  if (auto st = folder->Rename(tmp, kFileName); !st) {
    (void)folder->Remove(tmp);
    return base::FailWrap("rename agent.json", st.error());
  }
  {
    std::lock_guard lk(mu);
    lastSavedCFG = text;
  }
  bindingDisk.OnDisk(bound ? binding : BindingDisk::Pair{});
  // The backup keeps the last binding the platform accepted: a binding it
  // never confirmed (a taken temporary file, a restore) must not replace it.
  if (bound && bindingDisk.Confirmed(binding)) {
    (void)folder->WriteAtomic(std::string(kFileName) + ".binding.bak", text);
  }
  return base::Ok();
}

std::string BindingDisk::MachineKey() {
  std::function<base::Result<std::string>()> source;
  {
    base::MutexLock lk(mu_);
    if (!guid_.empty()) return guid_;
    source = guid_source_;
  }
  auto guid = source ? source() : sys::MachineGuid();
  if (!guid) return {};
  const std::string key(base::TrimSpace(base::ToLower(*guid)));
  if (key.empty()) return {};
  base::MutexLock lk(mu_);
  guid_ = "guid:" + key;
  return guid_;
}

void NoteBindingConfirmed(App& app, const std::string& device_id, const std::string& device_token) {
  const BindingDisk::Pair binding{device_id, device_token};
  if (!app.bindingDisk.Confirm(binding)) return;
  std::lock_guard save_lock(app.saveConfigMu);
  // Not yet on disk: the save that puts it there writes the backup too.
  if (app.bindingDisk.Missing(binding)) return;
  auto folder = OpenConfigFolder(app);
  if (!folder) return;
  std::string text;
  {
    std::lock_guard lk(app.mu);
    text = app.lastSavedCFG;
  }
  if (text.empty()) return;
  if (auto st = folder->WriteAtomic(std::string(kFileName) + ".binding.bak", text); !st)
    agentlog::Warn("binding backup: {}", st.error().text());
}

}  // namespace orvid::agent
