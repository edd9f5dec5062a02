// The agent's private remote-desktop copy.
//
// Minimal stand-in until remote support is built: this build carries no copy,
// so detection truthfully reports none, and the detection cache behaves as the
// real one will. Replace this package when remote support is built.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvid::rustdesk {

struct Status {
  bool Installed = false;
  std::string Path;
  std::string ID;
  std::string Status = "not_installed";
  std::string Host;
  std::string Version;
  std::string Service = "missing";
  bool ServiceOK = false;
  bool Ready = false;
  bool OutboundOK = false;
  std::string Message;
  bool NeedsUpgrade = false;
};

// A fresh detection.
Status Detect();
// The cached detection while it is younger than 20 s, else a fresh one (cached).
Status DetectCached();
void SetDetectCache(const Status& s);
void InvalidateDetectCache();

// "empty" for a blank password, else the first 4 bytes of the SHA-256 of the
// trimmed password in lower-case hex.
std::string PasswordFingerprint(std::string_view password);

// The security keys of the inventory that are known without a copy; the
// password itself never goes in.
nlohmann::json SecurityForInventory(const std::string& stored_password, const std::string& password_sync_fp);

}  // namespace orvid::rustdesk
