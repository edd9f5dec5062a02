#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "app_config.h"
#include "app_jobs.h"
#include "app_test_fixture.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/dpapi.h"
#include "internal/sys/files_nofollow.h"
#include "internal/sys/process.h"
#include "internal/sys/session.h"
#include "internal/sys/token.h"
#include "orvid_build_config.h"

namespace orvid::agent::testing {
namespace {

using orvid::testing::ReadAll;
using orvid::testing::WriteAll;

Config Full() {
  Config c = DefaultConfig();
  c.Email = "a@b.c";
  c.DeviceID = "dev-1";
  c.DeviceToken = "tok-secret-123";
  c.UserType = "admin";
  c.RustDeskID = "ov1000";
  c.RustDeskPassword = "pw-secret-456";
  c.RDServiceSynced = true;
  c.RDServiceKeyFP = "fp";
  c.RDPasswordSynced = true;
  c.RDPasswordSyncFP = "pfp";
  c.LeftPanePct = 40.5;
  c.LeftPaneCollapsed = true;
  c.WindowWidth = 1;
  c.WindowHeight = 2;
  c.StatusWinW = 400;
  c.StatusWinH = 300;
  c.StatusWinX = -5;
  c.StatusWinY = 7;
  c.BlockResourcesExpanded = true;
  c.BlockSupportExpanded = true;
  c.BlockManageExpanded = true;
  c.ExpandedResources = {"mns", "fszn"};
  c.AutoUpdateCRL = true;
  c.BlocksLayoutInit = true;
  c.UIScale = 0.85;
  c.Page = "chat";
  return c;
}

std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> keys;
  auto j = nlohmann::ordered_json::parse(text);
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ConfigCodec, KeyOrderAndOmissions) {
  struct Case {
    const char* name;
    Config cfg;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"full", Full(),
       {"api_url", "email", "device_id", "device_token", "user_type", "rustdesk_id", "rustdesk_password",
        "rd_service_synced", "rd_service_key_fp", "rd_password_synced", "rd_password_sync_fp", "left_pane_pct",
        "left_pane_collapsed", "window_width", "window_height", "status_win_w", "status_win_h", "status_win_x",
        "status_win_y", "block_resources_expanded", "block_support_expanded", "block_manage_expanded",
        "expanded_resources", "auto_update_crl", "blocks_layout_init", "ui_scale", "page"}},
      {"empty", Config{},
       {"api_url", "email", "device_id", "device_token", "rustdesk_id", "left_pane_pct", "ui_scale", "page"}},
  };
  for (const auto& c : cases) {
    std::string text = EncodeConfigJSON(c.cfg);
    EXPECT_EQ(Keys(text), c.keys) << c.name;
    EXPECT_NE(text.back(), '\n') << c.name;
    auto back = DecodeConfigJSON(text);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.cfg) << c.name;
  }
  std::string def = EncodeConfigJSON(DefaultConfig());
  EXPECT_TRUE(base::Contains(def, "\n  \"left_pane_pct\": 32,\n")) << def;
  EXPECT_TRUE(base::Contains(def, "\"ui_scale\": 0.8,")) << def;
}

TEST(ConfigCodec, RejectsBrokenOrMistypedText) {
  for (const char* text : {"", "{", "[1]", "null", "{\"device_id\": 5}", "{\"ui_scale\": \"big\"}",
                           "{\"expanded_resources\": [1]}", "{\"status_win_w\": 1.5}"}) {
    EXPECT_FALSE(DecodeConfigJSON(text).has_value()) << text;
  }
  EXPECT_TRUE(DecodeConfigJSON("{\"device_id\": null, \"unknown\": [1,2]}").has_value());
}

TEST(ConfigCodec, LoadRules) {
  struct Case {
    double pct, scale;
    double want_pct, want_scale;
  };
  for (const Case& c : std::vector<Case>{{21.9, 0, 32, 0.8},
                                         {70.1, 0.5, 32, 0.7},
                                         {22, 1.4, 22, 1.0},
                                         {70, 0.85, 70, 0.85}}) {
    Config cfg;
    cfg.LeftPanePct = c.pct;
    cfg.UIScale = c.scale;
    ApplyConfigLoadRules(cfg);
    EXPECT_EQ(cfg.LeftPanePct, c.want_pct) << c.pct;
    EXPECT_EQ(cfg.UIScale, c.want_scale) << c.scale;
    EXPECT_EQ(cfg.APIURL, orvid::build::kPublicBaseURL);
    EXPECT_EQ(cfg.Page, "system");
  }
}

class ConfigFileTest : public AppTest {};

TEST_F(ConfigFileTest, RoundTripWritesSecretsProtected) {
  app_->cfg = Full();
  ASSERT_TRUE(app_->saveConfig().has_value());
  EXPECT_FALSE(sys::Exists(Backup())) << "a binding no beat confirmed went to the backup";
  NoteBindingConfirmed(*app_, app_->cfg.DeviceID, app_->cfg.DeviceToken);
  std::string text = ReadAll(File());
  EXPECT_FALSE(base::Contains(text, "tok-secret-123"));
  EXPECT_FALSE(base::Contains(text, "pw-secret-456"));
  auto j = nlohmann::json::parse(text);
  for (const char* key : {"device_token", "rustdesk_password"}) {
    std::string stored = j[key];
    ASSERT_TRUE(stored.starts_with(kProtectedPrefix)) << key;
    auto blob = base::DecodeBase64(stored.substr(kProtectedPrefix.size()));
    ASSERT_TRUE(blob.has_value());
    // The stand-in marks what it did not really protect; Windows must not.
    EXPECT_EQ(blob->starts_with(sys::kUnprotectedMarker), !sys::ProtectionIsReal()) << key;
  }
  EXPECT_EQ(ReadAll(Backup()), text);
  EXPECT_FALSE(sys::Exists(Dir() / "agent.json.tmp"));

  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  EXPECT_EQ(again->cfg, Full());
}

TEST_F(ConfigFileTest, OlderFileWithClearSecretsLoadsAndIsMigrated) {
  WriteAll(File(), R"({"api_url":"","device_id":"dev-9","device_token":"clear-token-77",
    "rustdesk_id":"123456789","rustdesk_password":"clear-pw-88","session_token":"old",
    "rd_service_synced":true,"left_pane_pct":10,"ui_scale":0})");
  ASSERT_TRUE(app_->readConfigFile(File()));
  EXPECT_EQ(app_->cfg.DeviceToken, "clear-token-77");
  EXPECT_EQ(app_->cfg.RustDeskPassword, "clear-pw-88");
  EXPECT_EQ(app_->cfg.RustDeskID, "");  // not a platform-allocated ID
  EXPECT_FALSE(app_->cfg.RDServiceSynced);
  EXPECT_EQ(app_->cfg.APIURL, orvid::build::kPublicBaseURL);
  EXPECT_EQ(app_->cfg.LeftPanePct, 32);
  EXPECT_EQ(app_->cfg.UIScale, 0.8);

  std::string text = ReadAll(File());
  EXPECT_FALSE(base::Contains(text, "clear-token-77"));
  EXPECT_FALSE(base::Contains(text, "clear-pw-88"));
  EXPECT_FALSE(base::Contains(text, "session_token"));
  std::string log = Log();
  EXPECT_TRUE(base::Contains(log, "migration: cleared session_token from agent.json"));
  EXPECT_TRUE(base::Contains(log, "migration: cleared short rustdesk_id=123456789 from agent.json"));
}

TEST_F(ConfigFileTest, UnchangedConfigIsWrittenOnce) {
  app_->cfg = Full();
  ASSERT_TRUE(app_->saveConfig().has_value());
  // A second write would fail: the save must not try.
  sys::testing::FailNextWrite();
  EXPECT_TRUE(app_->saveConfig().has_value());
  {
    std::lock_guard lk(app_->mu);
    app_->cfg.Page = "other";
  }
  EXPECT_FALSE(app_->saveConfig().has_value());  // a change does write (and hits the fault)
  sys::testing::ClearFileFaults();
  EXPECT_TRUE(app_->saveConfig().has_value());

  // Also across a restart: the loaded protected values are reused.
  auto again = Reopen();
  ASSERT_TRUE(again->readConfigFile(File()));
  std::string after_load = ReadAll(File());
  sys::testing::FailNextWrite();
  EXPECT_TRUE(again->saveConfig().has_value());
  sys::testing::ClearFileFaults();
  EXPECT_EQ(ReadAll(File()), after_load);
}

TEST_F(ConfigFileTest, FailedRenameKeepsOldFileAndRetries) {
  app_->cfg = Full();
  ASSERT_TRUE(app_->saveConfig().has_value());
  std::string before = ReadAll(File());
  {
    std::lock_guard lk(app_->mu);
    app_->cfg.Page = "changed";
  }
  sys::testing::FailNextRename();
  EXPECT_FALSE(app_->saveConfig().has_value());
  EXPECT_EQ(ReadAll(File()), before);
  EXPECT_FALSE(sys::Exists(Dir() / "agent.json.tmp"));
  EXPECT_TRUE(app_->saveConfig().has_value());
  EXPECT_TRUE(base::Contains(ReadAll(File()), "\"changed\""));
}

TEST_F(ConfigFileTest, UnprotectableTokenMeansNoBinding) {
  const std::string foreign = std::string(kProtectedPrefix) + base::EncodeBase64("blob from another computer");
  nlohmann::json j = {{"device_id", "dev-1"}, {"device_token", foreign}, {"blocks_layout_init", true}};
  WriteAll(File(), j.dump());
  WriteAll(Backup(), j.dump());
  app_->loadConfig();
  EXPECT_FALSE(app_->hasDeviceBinding());
  EXPECT_EQ(app_->cfg.DeviceToken, "");
  EXPECT_EQ(app_->cfg.DeviceID, "dev-1");
  std::string log = Log();
  EXPECT_TRUE(base::Contains(log, "device_token cannot be unprotected")) << log;
  EXPECT_FALSE(base::Contains(log, "restored device binding"));
  EXPECT_FALSE(base::Contains(ReadAll(File()), foreign));
}

TEST_F(ConfigFileTest, BackupRestoresBinding) {
  Config bound = Full();
  app_->cfg = bound;
  ASSERT_TRUE(app_->saveConfig().has_value());
  NoteBindingConfirmed(*app_, bound.DeviceID, bound.DeviceToken);
  const std::string backup = ReadAll(Backup());

  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: agent.json missing
    bool restored;
    bool folder = false;  // a folder where agent.json should be: unreadable
  };
  nlohmann::json unbound = {{"device_id", ""}, {"device_token", ""}, {"page", "x"}};
  const std::vector<Case> cases = {
      {"truncated", backup.substr(0, backup.size() / 2), true},
      {"not json", std::string("garbage"), true},
      {"valid, unbound", unbound.dump(), true},
      {"missing", std::nullopt, false},
      {"a folder in its place", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(File());
    if (c.file) WriteAll(File(), *c.file);
    if (c.folder) std::filesystem::create_directories(File());
    WriteAll(Backup(), backup);
    auto a = Reopen();
    a->loadConfig();
    EXPECT_EQ(a->hasDeviceBinding(), c.restored) << c.name;
    if (!c.restored) {
      EXPECT_FALSE(sys::Exists(File())) << c.name;
      continue;
    }
    EXPECT_EQ(a->cfg.DeviceID, bound.DeviceID) << c.name;
    EXPECT_EQ(a->cfg.DeviceToken, bound.DeviceToken) << c.name;
    if (c.folder) {
      EXPECT_TRUE(base::Contains(Log(), "agent.json cannot be read (")) << Log();
      std::filesystem::remove_all(File());
      continue;
    }
    auto reread = Reopen();
    ASSERT_TRUE(reread->readConfigFile(File())) << c.name;
    EXPECT_EQ(reread->cfg.DeviceToken, bound.DeviceToken) << c.name;
  }
  // The damaged file gets the whole backed-up configuration, not only the binding.
  WriteAll(File(), "{\"api_url\": ");
  auto a = Reopen();
  a->loadConfig();
  EXPECT_EQ(a->cfg.RustDeskPassword, bound.RustDeskPassword);
  EXPECT_EQ(a->cfg.ExpandedResources, bound.ExpandedResources);
  EXPECT_TRUE(base::Contains(Log(), "agent.json is damaged"));

  // The warning names where the file broke, never what it holds.
  WriteAll(File(), "{\"device_token\": \"dpapi:SECRETPIECE");
  Reopen()->loadConfig();
  EXPECT_TRUE(base::Contains(Log(), "agent.json is damaged (agent.json: invalid JSON at byte"));
  EXPECT_FALSE(base::Contains(Log(), "SECRETPIECE")) << Log();
}

// One roaming profile on two computers: each keeps its own binding, though
// each one's token opens only on its own computer and both write the same
// file; a copy on a third computer still binds nothing.
TEST_F(ConfigFileTest, TwoComputersSharingOneRoamingFolderKeepTheirOwnBindings) {
  struct Machine {
    ~Machine() { sys::testing::SetMachineForTesting(""); }
  } off;
  auto on = [&](const std::string& name) {
    sys::testing::SetMachineForTesting(name);
    auto a = Reopen();
    a->host = name;
    a->bindingDisk.SetMachineGuidSource([name]() -> base::Result<std::string> { return "GUID-" + name; });
    a->loadConfig();
    return a;
  };
  auto bind = [](App& a, const std::string& id) {
    {
      std::lock_guard lk(a.mu);
      a.cfg.DeviceID = id;
      a.cfg.DeviceToken = "tok-" + id;
      a.cfg.RustDeskPassword = "pw-" + id;
    }
    ASSERT_TRUE(a.saveConfig());
  };
  auto pc_a = on("PC-A");
  EXPECT_FALSE(pc_a->hasDeviceBinding());
  bind(*pc_a, "dev-a");
  // PC-B cannot open PC-A's token: it pairs and saves its own binding.
  auto pc_b = on("PC-B");
  EXPECT_FALSE(pc_b->hasDeviceBinding());
  bind(*pc_b, "dev-b");
  for (int round = 0; round < 2; ++round) {
    for (const std::string name : {"PC-A", "PC-B"}) {
      SCOPED_TRACE(name);
      auto a = on(name);
      ASSERT_TRUE(a->hasDeviceBinding());
      const std::string id = name == "PC-A" ? "dev-a" : "dev-b";
      EXPECT_EQ(a->cfg.DeviceID, id);
      EXPECT_EQ(a->cfg.DeviceToken, "tok-" + id);
      EXPECT_EQ(a->cfg.RustDeskPassword, "pw-" + id);
    }
  }
  // A file of an earlier version (no entries) is still read.
  auto legacy = nlohmann::json::parse(ReadAll(File()));
  legacy.erase("machine_bindings");
  WriteAll(File(), legacy.dump());
  EXPECT_EQ(on("PC-B")->cfg.DeviceID, "dev-b");
  // The file copied to a third computer: nothing of it opens there.
  EXPECT_FALSE(on("PC-C")->hasDeviceBinding());
  EXPECT_FALSE(base::Contains(ReadAll(File()), "tok-dev")) << "a token in clear text";
}

// A computer's entry follows its machine identity, not its name: a renamed
// computer keeps its binding, two computers of one name keep theirs, an
// entry an earlier version wrote under the name is still read (and moved),
// what a computer's remote-support copy was synced with stays with it, and
// entries no computer saved for a year go.
TEST_F(ConfigFileTest, MachineEntriesFollowTheComputersIdentity) {
  struct Machine {
    ~Machine() { sys::testing::SetMachineForTesting(""); }
  } off;
  // guid empty: the identity cannot be read, as with an earlier version.
  auto on = [&](const std::string& name, const std::string& guid) {
    sys::testing::SetMachineForTesting(guid.empty() ? name : guid);
    auto a = Reopen();
    a->host = name;
    a->bindingDisk.SetMachineGuidSource([guid]() -> base::Result<std::string> {
      if (guid.empty()) return base::Fail("MachineGuid: not found");
      return guid;
    });
    a->loadConfig();
    return a;
  };
  auto bind = [](App& a, const std::string& id, const std::string& synced_fp = "") {
    {
      std::lock_guard lk(a.mu);
      a.cfg.DeviceID = id;
      a.cfg.DeviceToken = "tok-" + id;
      a.cfg.RDServiceSynced = !synced_fp.empty();
      a.cfg.RDServiceKeyFP = synced_fp;
    }
    ASSERT_TRUE(a.saveConfig());
  };
  auto id_on = [&](const std::string& name, const std::string& guid) {
    auto a = on(name, guid);
    return a->hasDeviceBinding() ? a->cfg.DeviceID : std::string("(none)");
  };

  bind(*on("PC-A", "G-A"), "dev-a", "fp-a");
  bind(*on("PC-B", "G-B"), "dev-b");
  EXPECT_EQ(id_on("PC-A-RENAMED", "G-A"), "dev-a");
  {
    auto a = on("PC-A", "G-A");
    EXPECT_TRUE(a->cfg.RDServiceSynced);
    EXPECT_EQ(a->cfg.RDServiceKeyFP, "fp-a");
  }
  {
    // PC-A saved last: its sync state at the top level is not PC-B's.
    auto b = on("PC-B", "G-B");
    EXPECT_EQ(b->cfg.DeviceID, "dev-b");
    EXPECT_FALSE(b->cfg.RDServiceSynced);
    EXPECT_EQ(b->cfg.RDServiceKeyFP, "");
  }

  // Two computers of one name.
  std::filesystem::remove_all(Dir());
  std::filesystem::create_directories(Dir());
  bind(*on("PC", "G-1"), "dev-1");
  bind(*on("PC", "G-2"), "dev-2");
  EXPECT_EQ(id_on("PC", "G-1"), "dev-1");
  EXPECT_EQ(id_on("PC", "G-2"), "dev-2");

  // An entry an earlier version wrote under the host name.
  std::filesystem::remove_all(Dir());
  std::filesystem::create_directories(Dir());
  bind(*on("PC-OLD", ""), "dev-old");
  bind(*on("PC-B", "G-B"), "dev-b");
  ASSERT_TRUE(nlohmann::json::parse(ReadAll(File()))["machine_bindings"].contains("pc-old"));
  sys::testing::SetMachineForTesting("PC-OLD");
  auto old = Reopen();
  old->host = "PC-OLD";
  old->bindingDisk.SetMachineGuidSource([]() -> base::Result<std::string> { return "G-OLD"; });
  old->loadConfig();
  EXPECT_EQ(old->cfg.DeviceID, "dev-old");
  ASSERT_TRUE(old->saveConfig());
  auto entries = nlohmann::json::parse(ReadAll(File()))["machine_bindings"];
  EXPECT_TRUE(entries.contains("guid:g-old")) << entries.dump();
  EXPECT_FALSE(entries.contains("pc-old")) << entries.dump();

  // Entries of computers gone: one unused for two years goes, one of an
  // earlier version (undated) is dated and kept.
  auto doc = nlohmann::json::parse(ReadAll(File()));
  doc["machine_bindings"]["guid:gone"] = {{"device_id", "dev-gone"}, {"device_token", "x"}, {"last_used", "2020-01-01T00:00:00Z"}};
  doc["machine_bindings"]["undated"] = {{"device_id", "dev-u"}, {"device_token", "y"}};
  WriteAll(File(), doc.dump());
  bind(*on("PC-B", "G-B"), "dev-b2");
  entries = nlohmann::json::parse(ReadAll(File()))["machine_bindings"];
  EXPECT_FALSE(entries.contains("guid:gone")) << entries.dump();
  ASSERT_TRUE(entries.contains("undated"));
  EXPECT_TRUE(entries["undated"]["last_used"].is_string());
  EXPECT_TRUE(entries.contains("guid:g-old"));
}

// A kill inside the first save of a confirmed pairing leaves agent.json.tmp
// and no backup yet: a whole temporary file of ours, newer than agent.json,
// brings the binding back; anything less is left alone.
TEST_F(ConfigFileTest, UnfinishedFirstSaveKeepsTheBinding) {
  Config bound = Full();
  app_->cfg = bound;
  ASSERT_TRUE(app_->saveConfig().has_value());
  const std::string whole = ReadAll(File());
  const auto tmp = Dir() / "agent.json.tmp";
  const std::string stray = ".agent.json.binding.bak.tmp-0123456789abcdef";
  const std::string foreign = std::string(kProtectedPrefix) + base::EncodeBase64("blob from another computer");
  nlohmann::json other = nlohmann::json::parse(whole);
  other["device_token"] = foreign;
  const std::string unbound = EncodeConfigJSON(DefaultConfig());

  struct Case {
    const char* name;
    std::optional<std::string> file;  // agent.json; nullopt: missing
    std::string tmp_text;
    bool tmp_newer;
    bool restored;
  } cases[] = {
      {"unbound agent.json, whole tmp", unbound, whole, true, true},
      {"no agent.json, whole tmp", std::nullopt, whole, true, true},
      {"tmp cut off", unbound, whole.substr(0, whole.size() / 2), true, false},
      {"tmp older than agent.json", unbound, whole, false, false},
      {"tmp of another computer", unbound, other.dump(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Dir());
    std::filesystem::create_directories(Dir());
    WriteAll(tmp, c.tmp_text);
    WriteAll(Dir() / stray, whole);
    const auto now = std::filesystem::last_write_time(tmp);
    if (c.file) {
      WriteAll(File(), *c.file);
      std::filesystem::last_write_time(File(), c.tmp_newer ? now - std::chrono::seconds(5) : now + std::chrono::seconds(5));
    }
    auto a = Reopen();
    a->loadConfig();
    EXPECT_EQ(a->hasDeviceBinding(), c.restored);
    EXPECT_FALSE(sys::Exists(Dir() / stray)) << "a stray copy of the sealed binding stays";
    if (!c.restored) continue;
    EXPECT_EQ(a->cfg.DeviceToken, bound.DeviceToken);
    EXPECT_EQ(a->cfg.ExpandedResources, bound.ExpandedResources);
    auto reread = Reopen();
    ASSERT_TRUE(reread->readConfigFile(File()));
    EXPECT_EQ(reread->cfg.DeviceID, bound.DeviceID);
    EXPECT_TRUE(base::Contains(Log(), "of an unfinished save")) << Log();
  }
}

// An agent.json an admin saved as UTF-16 (PowerShell 5.1's Out-File) is read
// by its byte-order mark, its address and binding included; a UTF-32 one
// stays damaged, and the backup stands in.
TEST_F(ConfigFileTest, UTF16FileIsReadByItsMark) {
  Config bound = Full();
  bound.APIURL = "https://api.example.org/api";
  app_->cfg = bound;
  ASSERT_TRUE(app_->saveConfig().has_value());
  const std::u16string wide = base::ToUtf16(ReadAll(File()));
  auto encode = [&](bool big_endian, bool mark) {
    std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (char16_t ch : wide) {
      const char hi = static_cast<char>(ch >> 8), lo = static_cast<char>(ch & 0xFF);
      out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
  } cases[] = {
      {"UTF-16LE with its mark", encode(false, true), true},
      {"UTF-16BE with its mark", encode(true, true), true},
      {"UTF-16LE without a mark", encode(false, false), false},
      {"UTF-32LE", std::string("\xFF\xFE\x00\x00", 4) + encode(false, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(File(), c.bytes);
    auto a = Reopen();
    EXPECT_EQ(a->readConfigFile(File()), c.read);
    if (!c.read) continue;
    EXPECT_EQ(a->cfg.APIURL, bound.APIURL);
    EXPECT_EQ(a->cfg.DeviceID, bound.DeviceID);
    EXPECT_EQ(a->cfg.DeviceToken, bound.DeviceToken);
#ifndef _WIN32  // natively the roaming folder follows APPDATA
    orvid::testing::ScopedEnv appdata("APPDATA", base::PathU8(tmp_ / "roam"));
    const auto own = tmp_ / "roam" / "Orvid" / "agent.json";
    std::filesystem::create_directories(own.parent_path());
    WriteAll(own, c.bytes);
    EXPECT_EQ(LoadStoredAPIURL(), bound.APIURL);
#endif
  }
}

// The backup holds the last binding the platform accepted: a taken
// temporary file's binding goes to agent.json at once and to the backup only
// once a beat with it succeeded.
TEST_F(ConfigFileTest, ATakenTemporaryFileReachesTheBackupOnlyAfterABeat) {
  Config other = Full();
  other.DeviceID = "dev-2";
  other.DeviceToken = "tok-2";
  app_->cfg = other;
  ASSERT_TRUE(app_->saveConfig().has_value());
  const std::string taken = ReadAll(File());
  Config bound = Full();
  app_->cfg = bound;
  ASSERT_TRUE(app_->saveConfig().has_value());
  NoteBindingConfirmed(*app_, bound.DeviceID, bound.DeviceToken);
  const std::string backup = ReadAll(Backup());
  ASSERT_TRUE(base::Contains(backup, "dev-1"));
  WriteAll(Dir() / "agent.json.tmp", taken);
  std::filesystem::last_write_time(File(), std::filesystem::last_write_time(Dir() / "agent.json.tmp") - std::chrono::seconds(5));

  auto a = Reopen();
  a->loadConfig();
  EXPECT_EQ(a->cfg.DeviceID, "dev-2");
  EXPECT_TRUE(base::Contains(ReadAll(File()), "dev-2"));
  EXPECT_EQ(ReadAll(Backup()), backup) << "the taken binding replaced the backup before any beat";
  // A later save, still unconfirmed, leaves it too.
  {
    std::lock_guard lk(a->mu);
    a->cfg.Page = "chat";
  }
  ASSERT_TRUE(a->saveConfig());
  EXPECT_EQ(ReadAll(Backup()), backup);
  // Once a beat with it succeeded, it is the backup's binding.
  NoteBindingConfirmed(*a, "dev-2", "tok-2");
  EXPECT_TRUE(base::Contains(ReadAll(Backup()), "dev-2"));
  EXPECT_EQ(ReadAll(Backup()), ReadAll(File()));
}

// A file far larger than any configuration is not read whole: it is
// damaged, so the backup's configuration replaces it; an oversized backup is
// no backup.
TEST_F(ConfigFileTest, OversizedFileIsDamagedAndRestoredFromTheBackup) {
  Config bound = Full();
  app_->cfg = bound;
  ASSERT_TRUE(app_->saveConfig().has_value());
  NoteBindingConfirmed(*app_, bound.DeviceID, bound.DeviceToken);
  const std::string backup = ReadAll(Backup());
  // Valid JSON with another binding: only a whole read would see it.
  Config other = Full();
  other.DeviceID = "dev-other";
  const std::string big = EncodeConfigJSON(other) + std::string(sys::kSmallFileCap, ' ');
  WriteAll(File(), big);

  auto a = Reopen();
  a->loadConfig();
  EXPECT_EQ(a->cfg.DeviceID, bound.DeviceID);
  EXPECT_EQ(a->cfg.DeviceToken, bound.DeviceToken);
  EXPECT_EQ(a->cfg.RustDeskPassword, bound.RustDeskPassword);
  const std::string why = "larger than " + std::to_string(sys::kSmallFileCap) + " bytes";
  EXPECT_TRUE(base::Contains(Log(), "agent.json is damaged (" + why + ") — restoring from binding backup")) << Log();
  EXPECT_LT(std::filesystem::file_size(File()), 64u * 1024) << "the restore wrote the file anew";
  auto reread = Reopen();
  ASSERT_TRUE(reread->readConfigFile(File()));
  EXPECT_EQ(reread->cfg.DeviceID, bound.DeviceID);

  // Unbound file, oversized backup: the binding is not restored from it.
  Config unbound = DefaultConfig();
  WriteAll(File(), EncodeConfigJSON(unbound));
  WriteAll(Backup(), backup + std::string(sys::kSmallFileCap, ' '));
  auto b = Reopen();
  b->loadConfig();
  EXPECT_FALSE(b->hasDeviceBinding());
  EXPECT_TRUE(base::Contains(Log(), "damaged file " + base::PathU8(Backup()) + ": " + why)) << Log();

#ifndef _WIN32  // natively the roaming folder follows APPDATA
  // The early start-up read takes the default address, not a huge file.
  orvid::testing::ScopedEnv appdata("APPDATA", base::PathU8(tmp_ / "roam"));
  auto own = tmp_ / "roam" / "Orvid" / "agent.json";
  std::filesystem::create_directories(own.parent_path());
  WriteAll(own, R"({"api_url":"https://api.example.org/api"})" + std::string(sys::kSmallFileCap, ' '));
  EXPECT_EQ(LoadStoredAPIURL(), orvid::build::kPublicBaseURL);
#endif
}

TEST_F(ConfigFileTest, UnboundSaveLeavesBackupAlone) {
  app_->cfg = Full();
  ASSERT_TRUE(app_->saveConfig().has_value());
  NoteBindingConfirmed(*app_, app_->cfg.DeviceID, app_->cfg.DeviceToken);
  std::string backup = ReadAll(Backup());
  {
    std::lock_guard lk(app_->mu);
    app_->cfg.DeviceID.clear();
    app_->cfg.DeviceToken.clear();
  }
  ASSERT_TRUE(app_->saveConfig().has_value());
  EXPECT_EQ(ReadAll(Backup()), backup);
  auto j = nlohmann::json::parse(ReadAll(File()));
  EXPECT_EQ(j["device_id"], "");
  EXPECT_EQ(j["device_token"], "");
}

// Profiles under a users folder, each with a bound or unbound agent.json.
void WriteProfile(const std::filesystem::path& users, const std::string& name, bool bound,
                  std::filesystem::file_time_type when) {
  auto dir = users / name / "AppData" / "Roaming" / "Orvid";
  std::filesystem::create_directories(dir);
  nlohmann::json j = {{"device_id", bound ? "dev-" + name : ""}, {"device_token", bound ? "tok-" + name : ""}};
  WriteAll(dir / "agent.json", j.dump());
  std::filesystem::last_write_time(dir / "agent.json", when);
}

TEST_F(ConfigFileTest, FindUserFileNewestBoundSkipsSharedProfiles) {
  auto users = tmp_ / "Users";
  auto t0 = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10);
  WriteProfile(users, "anna", true, t0);
  WriteProfile(users, "boris", true, t0 + std::chrono::hours(1));
  WriteProfile(users, "vera", false, t0 + std::chrono::hours(2));
  for (const char* shared : {"Public", "Default", "Default User", "All Users"}) {
    WriteProfile(users, shared, true, t0 + std::chrono::hours(3));
  }
  EXPECT_EQ(findUserRoamingAgentJSON(users).parent_path().parent_path().parent_path().parent_path().filename(),
            "boris");
  EXPECT_EQ(findUserRoamingAgentJSON(users, "ANNA").parent_path().parent_path().parent_path().parent_path().filename(),
            "anna");
  EXPECT_TRUE(findUserRoamingAgentJSON(users, "vera").empty());
  EXPECT_TRUE(findUserRoamingAgentJSON(tmp_ / "nowhere").empty());
}

// The console user is this test's user (Wine's session answers none).
struct ConsoleUserIsMe {
  ConsoleUserIsMe() {
    sys::session::testing::OverrideSessionUserSid([](std::uint32_t) { return sys::ProcessUserSid(sys::CurrentPid()); });
  }
  ~ConsoleUserIsMe() {
    sys::session::testing::OverrideSessionUserSid({});
    sys::testing::ClearReparsePoints();
  }
};

TEST_F(ConfigFileTest, AdoptsOnlyConsoleUserUnderSystemProfile) {
  ConsoleUserIsMe me;
  auto users = tmp_ / "Users";
  auto t0 = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10);
  WriteProfile(users, "anna", true, t0);
  WriteProfile(users, "boris", true, t0 + std::chrono::hours(1));

  // An ordinary user's process with an unbound file never takes another profile's binding.
  WriteAll(File(), "{\"device_id\":\"\",\"device_token\":\"\"}");
  app_->loadConfig();
  EXPECT_FALSE(app_->hasDeviceBinding());
  EXPECT_EQ(app_->configDirOverride, base::PathU8(Dir()));

  auto sys_dir = tmp_ / "Windows" / "System32" / "config" / "systemprofile" / "AppData" / "Roaming" / "Orvid";
  struct Case {
    std::string console_user;
    std::string want_device;  // empty: nothing adopted
  };
  for (const Case& c : std::vector<Case>{{"anna", "dev-anna"}, {"", ""}, {"stranger", ""}}) {
    auto a = std::make_unique<App>();
    a->configDirOverride = base::PathU8(sys_dir);
    a->usersRoot = users;
    a->consoleUserName = [u = c.console_user] { return u; };
    a->loadConfig();
    EXPECT_EQ(a->cfg.DeviceID, c.want_device) << c.console_user;
    if (!c.want_device.empty()) {
      EXPECT_TRUE(base::Contains(a->configDirOverride, "anna")) << a->configDirOverride;
      EXPECT_TRUE(base::Contains(Log(), "SYSTEM profile config — adopting user binding from"));
    } else {
      EXPECT_EQ(a->configDirOverride, base::PathU8(sys_dir));
    }
  }
}

// A link where the host can make one; under Wine a plain entry that reads as
// a reparse point, as Windows reports a planted junction. True: a real link.
bool PlantLink(const std::filesystem::path& target, const std::filesystem::path& link, bool dir) {
  std::error_code ec;
  if (dir) std::filesystem::create_directory_symlink(target, link, ec);
  else std::filesystem::create_symlink(target, link, ec);
  if (!ec) return true;
  if (dir) std::filesystem::create_directory(link);
  else WriteAll(link, "planted");
  sys::testing::MarkReparsePoint(link);
  return false;
}

// The LocalSystem thin agent works in the console user's folder: a link the
// user plants there (or makes of the folder) never turns into a write,
// delete or read of what it leads to, and a plain folder still works.
TEST_F(ConfigFileTest, AdoptedFolderIsNeverWorkedThroughALink) {
  ConsoleUserIsMe me;
  auto users = tmp_ / "Users";
  auto t0 = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  auto sys_dir = tmp_ / "Windows" / "System32" / "config" / "systemprofile" / "AppData" / "Roaming" / "Orvid";
  const auto victim = tmp_ / "system";
  std::filesystem::create_directories(victim);
  auto anna = users / "anna" / "AppData" / "Roaming" / "Orvid";
  auto thin = [&] {
    auto a = std::make_unique<App>();
    a->configDirOverride = base::PathU8(sys_dir);
    a->usersRoot = users;
    a->consoleUserName = [] { return std::string("anna"); };
    a->loadConfig();
    return a;
  };
  struct Case {
    const char* name;
    const char* entry;  // a link to a system file in its place
    bool replaced;      // renamed over: under Wine's stand-in no different from a write through it
  };
  for (const Case& c : std::vector<Case>{{"temporary file", "agent.json.tmp", false},
                                         {"stray backup copy", ".agent.json.binding.bak.tmp-0123456789abcdef", false},
                                         {"backup", "agent.json.binding.bak", true},
                                         {"job reports", "job_reports.json", true},
                                         {"pairing file's temporary", "pairing.json.tmp", false},
                                         {"pairing file", "pairing.json", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(users);
    WriteProfile(users, "anna", true, t0);
    const auto target = victim / c.entry;
    WriteAll(target, "system's");
    const bool real = PlantLink(target, anna / c.entry, false);
    const auto watched = real ? target : anna / c.entry;
    const std::string before = ReadAll(watched);

    auto a = thin();
    EXPECT_EQ(a->cfg.DeviceID, "dev-anna");
    {
      std::lock_guard lk(a->mu);
      a->cfg.Page = "jobs";
    }
    // A link met is removed, never written through; the next save writes.
    (void)a->saveConfig();
    if (!real && !std::filesystem::exists(watched)) sys::testing::ClearReparsePoints();
    auto saved = a->saveConfig();
    ASSERT_TRUE(saved) << saved.error().text();
    NoteBindingConfirmed(*a, a->cfg.DeviceID, a->cfg.DeviceToken);
    jobs::CachedFinal final;
    final.status = "done";
    StoreExitReport(*a, "job-1", &final);
    WaitTasks();
    {
      // A pairing started and ended in the adopted folder.
      auto folder = OpenConfigFolder(*a);
      ASSERT_TRUE(folder) << folder.error().text();
      auto st = SavePairingFile(*folder, {"pair-1", "secret-1", "https://example.test/bind", ""});
      EXPECT_TRUE(st) << st.error().text();
      // Wine's stand-in marks the name, which the rename over it replaced.
      if (!real && c.replaced) sys::testing::ClearReparsePoints();
      EXPECT_TRUE(HasPairingFile(*folder));
      EXPECT_TRUE(ClearPairingFile(*folder));
      EXPECT_FALSE(HasPairingFile(*folder));
    }
    EXPECT_EQ(nlohmann::json::parse(ReadAll(anna / "agent.json"))["page"], "jobs");
    if (real) EXPECT_EQ(ReadAll(target), "system's");
    else if (!c.replaced) EXPECT_TRUE(!std::filesystem::exists(watched) || ReadAll(watched) == before);
    sys::testing::ClearReparsePoints();
  }

  // The folder itself a link to the system's folder: not adopted at all.
  std::filesystem::remove_all(users);
  std::filesystem::remove_all(victim);
  WriteProfile(users, "anna", true, t0);
  std::filesystem::rename(anna, victim);
  const bool real = PlantLink(victim, anna, true);
  if (!real) {
    // Wine: the marked stand-in folder holds the user's file itself.
    std::filesystem::copy_file(victim / "agent.json", anna / "agent.json");
  }
  const std::string before = ReadAll(victim / "agent.json");
  auto a = thin();
  EXPECT_EQ(a->cfg.DeviceID, "");
  EXPECT_EQ(a->configDirOverride, base::PathU8(sys_dir));
  EXPECT_EQ(ReadAll(victim / "agent.json"), before);
  sys::testing::ClearReparsePoints();

  // A plain folder that another user owns: not adopted either.
  std::filesystem::remove_all(users);
  WriteProfile(users, "anna", true, t0);
#ifndef _WIN32
  // The stand-in's owner is the uid; root's folders are the system's.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give the folder to another uid";
  ASSERT_EQ(::chown(anna.c_str(), 4321, static_cast<gid_t>(-1)), 0);
#endif
  sys::session::testing::OverrideSessionUserSid([](std::uint32_t) { return std::string("S-1-5-21-1-2-3-1001"); });
  a = thin();
  EXPECT_EQ(a->cfg.DeviceID, "");
  EXPECT_EQ(a->configDirOverride, base::PathU8(sys_dir));
  EXPECT_TRUE(base::Contains(Log(), "not adopted")) << Log();
}

#ifndef _WIN32  // natively the roaming folder follows APPDATA
TEST_F(ConfigFileTest, StoredAPIURLReadsOnlyTheOwnFile) {
  orvid::testing::ScopedEnv appdata("APPDATA", base::PathU8(tmp_ / "roam"));
  auto file = tmp_ / "roam" / "Orvid" / "agent.json";
  const std::string def = orvid::build::kPublicBaseURL;
  EXPECT_EQ(LoadStoredAPIURL(), def);  // no file
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{{"{broken", def},
                                         {R"({"api_url":""})", def},
                                         {R"({"api_url":"https://api.example.org/api/"})", "https://api.example.org/api"}}) {
    WriteAll(file, c.text);
    EXPECT_EQ(LoadStoredAPIURL(), c.want) << c.text;
  }
}
#endif

}  // namespace
}  // namespace orvid::agent::testing
