// The agent's side of the platform's HTTP API under /api/agent/.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/net/http.h"
#include "internal/platform/dial.h"

namespace orvid::platform {

// The agent's version as built (byte-order mark and surrounding blanks removed).
const std::string& Version();
#if defined(ORVID_TEST_BUILD)
// Called first thing in main by an executable built with another version
// than the source tree's (the release the update tests offer).
void OverrideVersionForTesting(const char* version);
#endif
std::string NormalizeVersion(std::string_view raw);

// Error kinds.
inline constexpr std::string_view kMalformedAnswer = "malformed_answer";  // 2xx answer we cannot use
inline constexpr std::string_view kInvalidID = "invalid_id";              // refused before any request
// A failed answer (status 300 or more) in the platform's own error form, a
// JSON object with an "error" text. kRejected: the platform refused the
// device's credential, a 401 or 403 from the platform's own address (after
// any redirect) to a request that carried the credential, whose error is
// "unauthorized" or "device disabled"; kTokenRejected: the same with "invalid
// token". kRefused: any other answer in that form. A page of something on the
// way (a filtering proxy's HTML 403) carries none of them.
inline constexpr std::string_view kRejected = "platform_rejected";
inline constexpr std::string_view kTokenRejected = "platform_token_rejected";
inline constexpr std::string_view kRefused = "platform_refused";

struct User {
  std::string ID;           // id
  std::string Email;        // email
  std::string DisplayName;  // display_name
  std::string UserType;     // user_type
  std::string Status;       // status
  std::vector<std::string> Roles;  // roles
};

struct AgentJob {
  std::string ID;        // id
  std::string DeviceID;  // device_id
  std::string JobType;   // job_type
  nlohmann::json Payload = nlohmann::json::object();  // payload
  std::string Status;     // status
  std::string CreatedAt;  // created_at
  // Why the listed entry is not a usable job (empty when it is); such an
  // entry is skipped, the rest of the answer stands.
  std::string Invalid;
};

struct HeartbeatResult {
  std::string Status;                 // status
  std::vector<AgentJob> Jobs;         // jobs
  std::optional<nlohmann::json> Wallet;  // wallet (an object when present)
  std::string AgentLatest;            // agent_latest
  std::string AgentSHA256;            // agent_sha256
  std::string AgentFileURL;           // agent_file_url
  int64_t RolloutWindowSec = 0;       // rollout_window_sec
  int64_t UpdateAfterSec = 0;         // update_after_sec
  std::string OrgName;                // org_name
  std::string OrgStatus;              // org_status
};

struct Message {
  std::string ID;              // id
  std::string ConversationID;  // conversation_id
  std::string SenderID;        // sender_id
  std::string Body;            // body
  std::string CreatedAt;       // created_at
};

struct AllocateRDIDResult {
  std::string RustDeskID;  // rustdesk_id
  bool Allocated = false;  // allocated
};

struct DeviceResumeResult {
  std::string DeviceID;
  std::string DeviceToken;
  std::string UserType;
  bool Reused = false;
};

struct PairingStartResult {
  std::string PairingID;
  std::string PairingSecret;
  std::string BindURL;
  std::string ExpiresAt;  // RFC 3339 as sent; may be empty
};

// Pending, or confirmed with a device binding. A confirmation without a
// binding is an error of kind kMalformedAnswer, never a result.
struct PairingPollResult {
  bool Pending = false;
  std::string DeviceID;
  std::string DeviceToken;
  std::string UserType;  // "client" when the platform sent none
  std::string OwnerEmailMasked;
};

struct ChatConversation {
  std::string ConversationID;
  std::string ClientUserID;
};

struct ChatPostResult {
  Message Msg;
  std::string ConversationID;
};

// Immutable after NewClient; safe to share between tasks.
struct Client {
  std::string BaseURL;  // canonical, no trailing "/"
  net::Client HTTP;

  base::Result<DeviceResumeResult> DeviceResume(const std::string& host, const nlohmann::json& inventory) const;
  base::Result<PairingStartResult> PairingStart(const std::string& host, const nlohmann::json& inventory) const;
  base::Result<PairingPollResult> PairingPoll(const std::string& pairing_id, const std::string& pairing_secret) const;
  base::Result<HeartbeatResult> Heartbeat(const std::string& device_token, const std::string& device_id,
                                          const std::string& host, const nlohmann::json& inventory, bool clear_rd,
                                          const std::string& rustdesk_id, const std::string& rustdesk_status,
                                          const std::string& rustdesk_password, const std::string& rustdesk_version,
                                          const std::string& probe_ack) const;
  base::Result<AllocateRDIDResult> AllocateRDID(const std::string& device_token, const std::string& device_id) const;
  base::Status EndRDConnectSession(const std::string& device_token, const std::string& device_id,
                                   const std::string& session_id) const;
  base::Result<std::vector<AgentJob>> ListPendingJobs(const std::string& device_token,
                                                      const std::string& device_id) const;
  // result: an object, or null when there is none.
  base::Status UpdateJob(const std::string& device_token, const std::string& device_id, const std::string& job_id,
                         const std::string& status, const nlohmann::json& result, const std::string& error_text) const;
  // Sets payload["device_id"] and sends payload.
  base::Status SyncAgentLog(const std::string& device_token, const std::string& device_id,
                            nlohmann::json& payload) const;
  base::Result<ChatConversation> AgentChatEnsureConversation(const std::string& device_token,
                                                             const std::string& device_id) const;
  base::Result<std::vector<Message>> AgentChatListMessages(const std::string& device_token,
                                                           const std::string& device_id,
                                                           const std::string& conversation_id) const;
  base::Result<ChatPostResult> AgentChatPost(const std::string& device_token, const std::string& device_id,
                                             const std::string& conversation_id, const std::string& text) const;

  std::string AgentWSURL(const std::string& device_id, const std::string& device_token) const;
  net::Headers AgentWSHeaders(const std::string& device_id, const std::string& device_token) const;
};

// A client for base (through CanonicalAPIURL; empty: the public base address)
// with a 30 s time-out per request.
Client NewClient(std::string_view base);

// The base address the agent uses for a configured one.
std::string CanonicalAPIURL(std::string_view raw);
std::string CanonicalAPIURL(std::string_view raw, const Addresses& addrs);

// The fingerprint the platform recognises the computer by: the inventory's
// host_id, else "<host>-windows-amd64".
std::string HardwareFingerprint(const std::string& host, const nlohmann::json& inventory);

// IDs put into a path or query: letters, digits, "-", "_" and "." only, at
// most 128 bytes, not "." or "..". Error names what, e.g. "invalid job ID".
base::Status CheckID(std::string_view what, std::string_view id);

}  // namespace orvid::platform
