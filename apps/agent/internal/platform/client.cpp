/*
 * Turns the agent's calls to the platform into HTTP requests and the answers into typed results or
 * errors. An operation builds its JSON body, hands it to Send, passes on a transport error and
 * makes an error of any status from 300 up; where it needs the answer it then parses it with
 * AnswerObject and reads the members through Fields. Typed decides which failures count as the
 * platform refusing the credential, based on the origin check made in Send. The operations are
 * const and keep nothing between calls; tokens and IDs come in as arguments each time. The address
 * and version helpers at the top feed these requests.
 */
#include "internal/platform/client.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/context.h"
#include "internal/base/json_util.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/utf.h"
#include "orvid_build_config.h"

namespace orvid::platform {

using nlohmann::json;

// The byte order mark goes first because the blanks trimmed afterwards do not include it: a mark
// followed by "1.4.2\r\n" becomes "1.4.2", while in the other order blanks right behind the mark
// would survive.
std::string NormalizeVersion(std::string_view raw) {
  raw = base::TrimPrefix(raw, "\xEF\xBB\xBF");
  return std::string(base::Trim(raw, " \t\r\n"));
}

#if defined(ORVID_TEST_BUILD)
namespace {
// Read once, by the first call of Version(); an override set after that has no effect, and the
// text must stay alive until then.
const char* g_version_override = nullptr;
}
void OverrideVersionForTesting(const char* version) { g_version_override = version; }
#endif

// Computed on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::string& Version() {
#if defined(ORVID_TEST_BUILD)
  // A second test executable carries a higher version than the source tree.
  static const std::string v = NormalizeVersion(g_version_override ? g_version_override : build::kVersion);
#else
  static const std::string v = NormalizeVersion(build::kVersion);
#endif
  return v;
}

// --- addresses ---------------------------------------------------------------

std::string CanonicalAPIURL(std::string_view raw) { return CanonicalAPIURL(raw, Addresses::Builtin()); }

// Maps whatever address was configured to the one to use. Blank or unparsable input and plain http
// to an unknown host give the public base; a loopback address and an https address of another host
// stay as given, apart from outer blanks and trailing slashes. The order of the tests matters,
// since each relies on the ones before it having returned.
std::string CanonicalAPIURL(std::string_view raw, const Addresses& addrs) {
  const std::string public_base(base::TrimRight(addrs.public_base_url, "/"));
  std::string trimmed(base::TrimRight(base::TrimSpace(raw), "/"));
  if (trimmed.empty()) return public_base;
  auto parsed = base::ParseURL(trimmed);
  if (!parsed || parsed->host.empty()) return public_base;
  base::URL u = std::move(*parsed);
  const std::string host = base::ToLower(u.host);
  // Loopback first: a no-op for real addresses, and it keeps test builds (whose
  // built-in addresses are loopback) on the address they were given.
  if (host == "localhost" || host == "127.0.0.1") return trimmed;

  const std::string pub = base::ToLower(addrs.public_host);
  const auto is_fixed = [&](const std::string& ip) { return !ip.empty() && host == base::ToLower(ip); };
  // A host starting with "rd." or one of the two fixed addresses stands for the platform itself,
  // whatever its scheme: the host is replaced, https is forced and the port is dropped, while the
  // rest of the address is kept.
  if (host.starts_with("rd.") || is_fixed(addrs.fallback_ip) || is_fixed(addrs.second_ip)) {
    u.scheme = "https";
    u.host = addrs.public_host;
    u.port.clear();
    return std::string(base::TrimRight(u.String(), "/"));
  }
  // From here on only plain http is left to judge; an address with any other scheme is the
  // caller's choice and is kept.
  if (u.scheme != "http") return trimmed;
  // The dot in front keeps out a host that merely ends in the same letters. An empty public host
  // must match nothing, or the suffix would shrink to a bare dot.
  if (!pub.empty() && (host == pub || host.ends_with("." + pub))) {
    u.scheme = "https";
    return std::string(base::TrimRight(u.String(), "/"));
  }
  return public_base;
}

// BaseURL ends up without a trailing slash, which Send relies on when it appends a path that
// begins with one. The HTTP client is the shared one, not one per Client.
Client NewClient(std::string_view base) {
  return Client{std::string(base::TrimRight(CanonicalAPIURL(base), "/")), SharedHTTPClient()};
}

// Prefers the inventory's host_id and falls back to the host name: host "PC1" without a host_id
// gives "PC1-windows-amd64". On the fallback a renamed PC therefore reports another fingerprint.
std::string HardwareFingerprint(const std::string& host, const json& inventory) {
  if (auto id = base::GetString(inventory, "host_id"); id && !id->empty()) return *id;
  return host + "-windows-amd64";
}

// Accepts 1 to 128 bytes of ASCII letters, digits, '-', '_' and '.'. The names "." and ".." pass
// the character test but are path segments with a meaning of their own, so they are refused by
// name. The error quotes at most 64 bytes of the ID, which keeps a huge one out of the logs.
base::Status CheckID(std::string_view what, std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128 && id != "." && id != "..";
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) ok = false;
  }
  if (ok) return base::Ok();
  return base::FailKind(std::string(kInvalidID),
                        fmt::format("invalid {} {}", what, base::Quote(base::CutUtf8Prefix(id, 64))));
}

// --- requests ------------------------------------------------------------------

namespace {

// 8 << 10 is 8192 bytes, the most of an answer body that goes into an error text.
constexpr size_t kErrorBodyBytes = 8 << 10;

struct Answer {
  int status = 0;
  std::string body;
  // The platform's own address answered a request that carried the device
  // credential: no redirect took it elsewhere or stripped the credential.
  bool credential_seen = false;
};

// Scheme, host and port in one comparable form: case is folded and a missing port is filled in
// with the scheme's default, so an address that spells out the default port equals one that omits
// it. Empty when there is no host, which Send takes as no match.
std::string OriginOf(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u || u->host.empty()) return {};
  const std::string scheme = base::ToLower(u->scheme);
  return scheme + "://" + base::ToLower(u->host) + ":" + u->PortOr(base::DefaultPort(scheme));
}

// The answer body as it appears in error texts: trimmed, valid UTF-8, bounded.
std::string BodyText(const std::string& body) {
  std::string s = base::SanitizeUtf8(base::Trim(body, " \t\r\n"));
  return std::string(base::CutUtf8Prefix(s, kErrorBodyBytes));
}

// Fails only when no answer came back; an answer with an error status is still a success here, and
// the caller must look at the status. A null body sends neither a body nor a Content-Type.
base::Result<Answer> Send(const Client& c, const char* method, const std::string& path, const json* body,
                          const net::Headers& extra) {
  net::Request req;
  req.method = method;
  req.url = c.BaseURL + path;
  if (body) {
    req.body = base::DumpJSON(*body);
    req.headers.Set("Content-Type", "application/json");
  }
  // Set after Content-Type, so a header of the same name given by the caller wins.
  for (const auto& [k, v] : extra.items()) req.headers.Set(k, v);
  auto resp = c.HTTP.Do(base::Context::Background(), req);
  if (!resp) return base::Fail(resp.error());
  const std::string origin = OriginOf(c.BaseURL);
  // Comparing the final address alone is not enough: a redirect chain may leave the origin and
  // come back to it, so left_origin is asked as well. A request without a device token can never
  // count as one that carried the credential.
  const bool own = !origin.empty() && !resp->left_origin && OriginOf(resp->url) == origin &&
                   !req.headers.Get("X-Device-Token").empty();
  return Answer{resp->status, std::move(resp->body), own};
}

net::Headers TokenHeaders(const std::string& token) { return net::Headers{{"X-Device-Token", token}}; }
net::Headers DeviceHeaders(const std::string& token, const std::string& device_id) {
  return net::Headers{{"X-Device-Token", token}, {"X-Device-ID", device_id}};
}

// The platform is sent an object in any case; null, a list or a text becomes {}.
json InventoryOrEmpty(const json& inventory) { return inventory.is_object() ? inventory : json::object(); }

// Gives every unusable answer the same kind, so a caller can tell it from a refusal or a network
// error without reading the text.
std::unexpected<base::Error> Malformed(std::string_view op, std::string_view why) {
  return base::FailKind(std::string(kMalformedAnswer), fmt::format("{}: invalid answer: {}", op, why));
}

// Reads members of an answer object. Absent or null members are empty; a
// member of another type is remembered as the first problem. A lenient reader
// instead drops such a member, logs it and keeps the rest: one bad optional
// field must not cost the whole answer (RequiredText stays strict).
class Fields {
 public:
  // Both constructors keep a reference to the answer, so the JSON must outlive the reader. An
  // empty lenient_op_ is what marks a strict reader.
  explicit Fields(const json& j) : j_(j) {}
  Fields(const json& j, std::string_view lenient_op) : j_(j), lenient_op_(lenient_op) {}

  std::string Text(const char* key) {
    const json* v = Find(key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    Bad(key, "a text");
    return {};
  }
  // A member the answer cannot do without: of another type it is the
  // answer's problem, lenient or not.
  std::string RequiredText(const char* key) {
    // An absent or null member is no problem here, only empty text; the caller has to test for
    // emptiness itself.
    const json* v = Find(key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (problem_.empty()) problem_ = fmt::format("{} is not a text", key);
    return {};
  }
  bool Bool(const char* key) {
    const json* v = Find(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    Bad(key, "a boolean");
    return false;
  }
  int64_t Int(const char* key) {
    const json* v = Find(key);
    if (!v) return 0;
    if (v->is_number_integer()) {
      // The JSON library holds non-negative integers as unsigned 64-bit values.
      // 9223372036854775808 is one more than an int64_t can hold and would come out negative, so
      // it is refused as out of range.
      if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
        Bad(key, "an integer in range");
        return 0;
      }
      return v->get<int64_t>();
    }
    if (v->is_number_float()) {
      const double d = v->get<double>();
      if (d == double(int64_t(d)) && d > -9.2e18 && d < 9.2e18) return int64_t(d);
    }
    Bad(key, "an integer");
    return 0;
  }
  // Hands back a copy, so the result may outlive the answer; List hands back a pointer into it
  // instead.
  std::optional<json> Object(const char* key) {
    const json* v = Find(key);
    if (!v) return std::nullopt;
    if (v->is_object()) return *v;
    Bad(key, "an object");
    return std::nullopt;
  }
  // nullptr when absent or null.
  const json* List(const char* key) {
    const json* v = Find(key);
    if (!v) return nullptr;
    if (v->is_array()) return v;
    Bad(key, "a list");
    return nullptr;
  }
  // A lenient reader never records a problem here, so its problem() can only come from
  // RequiredText. A strict one keeps the first problem and ignores later ones, which are often
  // only its consequences.
  void Bad(std::string_view key, std::string_view want) {
    if (!lenient_op_.empty()) {
      // Once a minute with a count: a platform may send the same bad member in every answer.
      agentlog::Dropped(fmt::format("{}: answer member dropped", lenient_op_), fmt::format("{} is not {}", key, want));
      return;
    }
    if (problem_.empty()) problem_ = fmt::format("{} is not {}", key, want);
  }
  // Empty as long as nothing was wrong with the members read so far, so it has to be asked after
  // the last read that matters.
  const std::string& problem() const { return problem_; }

 private:
  // Treats an explicit null like a missing member, so the readers need only one test for both.
  const json* Find(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& j_;
  std::string lenient_op_;
  std::string problem_;
};

// The answer as a JSON object, or why it is none.
base::Result<json> AnswerObject(std::string_view op, const Answer& a) {
  auto j = base::ParseJSON(a.body);
  if (!j) return Malformed(op, fmt::format("not JSON ({})", j.error().text()));
  if (!j->is_object()) return Malformed(op, "not a JSON object");
  return std::move(*j);
}

// The "error" text of a failed answer in the platform's error form, else none.
std::optional<std::string> PlatformErrorText(const Answer& a) {
  auto j = base::ParseJSON(a.body);
  if (!j || !j->is_object()) return std::nullopt;
  auto e = base::GetString(*j, "error");
  if (!e || e->empty()) return std::nullopt;
  return *e;
}

// Only the platform's own form says the platform answered; any other body
// with the same status came from something on the way. A refusal of the
// credential takes more: a 401 or 403 from the platform's own address to a
// request that carried it, in the platform's own words exactly as it writes
// them. A gateway's "Forbidden", a "rate limited" or a "token expired, please
// retry" is a failed request, and so is anything a redirect's target says.
base::Error Typed(std::string text, const Answer& a) {
  // The platform's word is taken from the body, not from text, because PrefixedStatusError passes
  // a text with the operation and status in front of it.
  const std::optional<std::string> word = PlatformErrorText(a);
  if (!word) return base::Error(std::move(text));
  // A 401 with "invalid token" becomes kTokenRejected and a 403 with "device disabled" becomes
  // kRejected. The same words with status 500, or after a redirect to another origin, fall through
  // to kRefused.
  if (a.credential_seen && (a.status == 401 || a.status == 403)) {
    if (*word == "unauthorized" || *word == "device disabled") return base::Error::Kind(std::string(kRejected), std::move(text));
    if (*word == "invalid token") return base::Error::Kind(std::string(kTokenRejected), std::move(text));
  }
  return base::Error::Kind(std::string(kRefused), std::move(text));
}

// The "error" member of a failed answer, else "http %d: %s".
base::Error StatusError(const Answer& a) {
  if (auto e = PlatformErrorText(a)) return Typed(*e, a);
  return base::Error(fmt::format("http {}: {}", a.status, BodyText(a.body)));
}

// Keeps the operation, the status and the body in the text, where StatusError gives the platform's
// bare word; both get their kind from Typed.
base::Error PrefixedStatusError(std::string_view prefix, const Answer& a) {
  return Typed(fmt::format("{} {}: {}", prefix, a.status, BodyText(a.body)), a);
}

// Uses a strict reader, so one member of the wrong type fails the whole job. A missing one does
// not: a job without an id comes back valid with an empty ID.
base::Result<AgentJob> DecodeJob(std::string_view op, const json& j) {
  if (!j.is_object()) return Malformed(op, "a job is not an object");
  Fields f(j);
  AgentJob job;
  job.ID = f.Text("id");
  job.DeviceID = f.Text("device_id");
  job.JobType = f.Text("job_type");
  if (auto p = f.Object("payload")) job.Payload = std::move(*p);
  job.Status = f.Text("status");
  job.CreatedAt = f.Text("created_at");
  if (!f.problem().empty()) return Malformed(op, "job " + f.problem());
  return job;
}

// Reads the list in order and gives exactly one result per entry, broken ones included. The
// callers here pass a lenient reader, so a jobs member that is not a list is logged and yields an
// empty vector, not an error.
base::Result<std::vector<AgentJob>> DecodeJobs(std::string_view op, Fields& f) {
  std::vector<AgentJob> jobs;
  const json* list = f.List("jobs");
  if (!f.problem().empty()) return Malformed(op, f.problem());
  if (!list) return jobs;
  for (const auto& item : *list) {
    auto job = DecodeJob(op, item);
    if (job) {
      jobs.push_back(std::move(*job));
      continue;
    }
    // One entry of the wrong shape must not cost the others: it is kept as
    // a marker (with its ID when that is a text) for the caller to skip.
    AgentJob bad;
    // Here the ID and type are read without Fields, since a second complaint is of no use: an
    // entry whose id is the number 7 gets an empty ID and still carries its job_type.
    if (item.is_object()) {
      if (auto id = base::GetString(item, "id")) bad.ID = *id;
      if (auto t = base::GetString(item, "job_type")) bad.JobType = *t;
    }
    // A non-empty Invalid is the marker; jobs that decoded properly leave it untouched.
    bad.Invalid = job.error().text();
    jobs.push_back(std::move(bad));
  }
  return jobs;
}

// Strict like DecodeJob. The braces evaluate the reads from left to right, so the problem reported
// is that of the first bad member in this order.
base::Result<Message> DecodeMessage(std::string_view op, const json& j) {
  if (!j.is_object()) return Malformed(op, "a message is not an object");
  Fields f(j);
  Message m{f.Text("id"), f.Text("conversation_id"), f.Text("sender_id"), f.Text("body"), f.Text("created_at")};
  if (!f.problem().empty()) return Malformed(op, "message " + f.problem());
  return m;
}

// What the platform hands over for a binding is stored and sent back in
// headers, paths and log lines: a token with a line break would fail every
// later request for good, an ID with a slash would steer a path. A role is a
// plain word; which word is the caller's business.
std::optional<std::string> BindingProblem(std::string_view device_id, std::string_view token,
                                          std::string_view user_type) {
  if (!CheckID("device_id", device_id)) return "device_id is not a plain ID";
  // An empty token passes this function, as does an empty user_type; the callers have already
  // refused an empty token by then.
  if (token.size() > 4096) return "device_token is too long";
  for (unsigned char c : token) {
    // 0x20 and below covers the blank, tab and line breaks, 0x7f and above covers DEL and every
    // non-ASCII byte; what remains is visible ASCII.
    if (c <= 0x20 || c >= 0x7f) return "device_token holds a blank, a control or a non-ASCII character";
  }
  if (user_type.size() > 64) return "user_type is too long";
  for (unsigned char c : user_type) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!word) return "user_type is not a plain word";
  }
  return std::nullopt;
}

// Shared by resume and pairing start, so both report the same fingerprint for the same host and
// inventory. The inventory is made an object first, because the fingerprint is looked up in it.
json ResumeBody(const std::string& host, const json& inventory) {
  json inv = InventoryOrEmpty(inventory);
  return json{{"agent_version", Version()},
              {"hardware_fingerprint", HardwareFingerprint(host, inv)},
              {"hostname", host},
              {"inventory", inv},
              {"os_name", "windows"}};
}

}  // namespace

// --- operations ------------------------------------------------------------------

base::Result<DeviceResumeResult> Client::DeviceResume(const std::string& host, const json& inventory) const {
  constexpr std::string_view op = "device resume";
  const json body = ResumeBody(host, inventory);
  auto a = Send(*this, "POST", "/api/agent/device/resume", &body, {});
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(StatusError(*a));
  auto j = AnswerObject(op, *a);
  if (!j) return base::Fail(j.error());
  Fields f(*j, op);
  // The two required members must be texts; a bad user_type or reused is dropped and logged, and
  // the binding is still used.
  DeviceResumeResult r{f.RequiredText("device_id"), f.RequiredText("device_token"), f.Text("user_type"),
                       f.Bool("reused")};
  const std::string err = f.Text("error");
  // Comes before the test for emptiness, because a device_id of the wrong type also reads as empty
  // and would be reported as a plain failed resume.
  if (!f.problem().empty()) return Malformed(op, f.problem());
  // A success status without a binding is still a failure; the platform's own error text is
  // preferred when it sent one.
  if (r.DeviceID.empty() || r.DeviceToken.empty()) return base::Fail(err.empty() ? "device resume failed" : err);
  // The role is trimmed only for this check; the result carries it as it was sent.
  if (auto bad = BindingProblem(r.DeviceID, r.DeviceToken, base::TrimSpace(r.UserType))) return Malformed(op, *bad);
  return r;
}

base::Result<PairingStartResult> Client::PairingStart(const std::string& host, const json& inventory) const {
  constexpr std::string_view op = "pairing start";
  const json body = ResumeBody(host, inventory);
  auto a = Send(*this, "POST", "/api/agent/pairing/start", &body, {});
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(StatusError(*a));
  auto j = AnswerObject(op, *a);
  if (!j) return base::Fail(j.error());
  Fields f(*j, op);
  PairingStartResult r{f.RequiredText("pairing_id"), f.RequiredText("pairing_secret"), f.Text("bind_url"),
                       f.Text("expires_at")};
  const std::string err = f.Text("error");
  if (!f.problem().empty()) return Malformed(op, f.problem());
  // An answer missing either half of the pair is useless for PairingPoll, which sends both back,
  // so it fails here even with a success status.
  if (r.PairingID.empty() || r.PairingSecret.empty()) return base::Fail(err.empty() ? "pairing start failed" : err);
  return r;
}

// Has three outcomes: an error, a result with Pending set while the pairing is unconfirmed, or a
// complete binding that has passed BindingProblem.
base::Result<PairingPollResult> Client::PairingPoll(const std::string& pairing_id,
                                                    const std::string& pairing_secret) const {
  constexpr std::string_view op = "pairing poll";
  const json body{{"pairing_id", std::string(base::TrimSpace(pairing_id))},
                  {"pairing_secret", std::string(base::TrimSpace(pairing_secret))}};
  auto a = Send(*this, "POST", "/api/agent/pairing/poll", &body, {});
  if (!a) return base::Fail(a.error());
  // Must be tested before the body is decoded: 202 is below 300, and an answer that is merely
  // waiting would otherwise fail as a confirmation without a device_id.
  if (a->status == 202) {
    PairingPollResult pending;
    pending.Pending = true;
    return pending;
  }
  if (a->status >= 300) return base::Fail(StatusError(*a));
  auto j = AnswerObject(op, *a);
  if (!j) return base::Fail(j.error());
  Fields f(*j, op);
  PairingPollResult r;
  r.DeviceID = f.RequiredText("device_id");
  r.DeviceToken = f.RequiredText("device_token");
  r.UserType = std::string(base::TrimSpace(f.Text("user_type")));
  r.OwnerEmailMasked = f.Text("owner_email_masked");
  if (!f.problem().empty()) return Malformed(op, f.problem());
  // A confirmation must bring the binding; anything else would be taken for one.
  if (r.DeviceID.empty() || r.DeviceToken.empty()) return Malformed(op, "confirmation without device_id or device_token");
  if (auto bad = BindingProblem(r.DeviceID, r.DeviceToken, r.UserType)) return Malformed(op, *bad);
  // Filled in last, so a missing, blank or wrongly typed role ends up as "client", while a role
  // that was sent but is no plain word has already failed above.
  if (r.UserType.empty()) r.UserType = "client";
  return r;
}

// Reports the device's state and brings back update details, organisation data and pending jobs in
// one answer. The device ID travels in the body here, with only the token in a header.
base::Result<HeartbeatResult> Client::Heartbeat(const std::string& device_token, const std::string& device_id,
                                                const std::string& host, const json& inventory, bool clear_rd,
                                                const std::string& rustdesk_id, const std::string& rustdesk_status,
                                                const std::string& rustdesk_password,
                                                const std::string& rustdesk_version,
                                                const std::string& probe_ack) const {
  constexpr std::string_view op = "heartbeat";
  const json body{{"agent_version", Version()},
                  {"clear_rd", clear_rd},
                  {"device_id", device_id},
                  {"hostname", host},
                  {"inventory", InventoryOrEmpty(inventory)},
                  {"os_name", "windows"},
                  {"probe_ack", probe_ack},
                  {"rustdesk_id", rustdesk_id},
                  {"rustdesk_password", rustdesk_password},
                  {"rustdesk_status", rustdesk_status},
                  {"rustdesk_version", rustdesk_version}};
  auto a = Send(*this, "POST", "/api/agent/heartbeat", &body, TokenHeaders(device_token));
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(PrefixedStatusError("heartbeat", *a));
  auto j = AnswerObject(op, *a);
  if (!j) return base::Fail(j.error());
  Fields f(*j, op);
  HeartbeatResult r;
  r.Status = f.Text("status");
  // Stays nullopt when the wallet is absent, null or no object, so the caller can tell that from
  // an empty wallet.
  r.Wallet = f.Object("wallet");
  r.AgentLatest = f.Text("agent_latest");
  r.AgentSHA256 = f.Text("agent_sha256");
  r.AgentFileURL = f.Text("agent_file_url");
  // A missing or unusable number reads as 0, which the caller cannot tell from a 0 that was sent.
  r.RolloutWindowSec = f.Int("rollout_window_sec");
  r.UpdateAfterSec = f.Int("update_after_sec");
  r.OrgName = f.Text("org_name");
  r.OrgStatus = f.Text("org_status");
  if (!f.problem().empty()) return Malformed(op, f.problem());
  // Broken entries come back as marked jobs, so one of them costs neither its neighbours nor the
  // rest of the heartbeat.
  auto jobs = DecodeJobs(op, f);
  if (!jobs) return base::Fail(jobs.error());
  r.Jobs = std::move(*jobs);
  return r;
}

base::Result<AllocateRDIDResult> Client::AllocateRDID(const std::string& device_token,
                                                      const std::string& device_id) const {
  constexpr std::string_view op = "allocate-rd-id";
  const json body{{"device_id", device_id}};
  auto a = Send(*this, "POST", "/api/agent/allocate-rd-id", &body, TokenHeaders(device_token));
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(PrefixedStatusError("allocate-rd-id", *a));
  auto j = AnswerObject(op, *a);
  if (!j) return base::Fail(j.error());
  Fields f(*j, op);
  AllocateRDIDResult r{f.RequiredText("rustdesk_id"), f.Bool("allocated")};
  if (!f.problem().empty()) return Malformed(op, f.problem());
  // An ID made of blanks alone counts as empty; any other is returned as the platform sent it.
  if (base::TrimSpace(r.RustDeskID).empty()) return base::Fail("empty rustdesk_id from allocate-rd-id");
  return r;
}

base::Status Client::EndRDConnectSession(const std::string& device_token, const std::string& device_id,
                                         const std::string& session_id) const {
  // Trimmed before the checks, since CheckID refuses blanks: " s1 " is accepted as "s1", and a
  // session ID of blanks only is reported as missing.
  const std::string token(base::TrimSpace(device_token));
  const std::string dev(base::TrimSpace(device_id));
  const std::string sid(base::TrimSpace(session_id));
  if (token.empty() || dev.empty() || sid.empty()) return base::Fail("missing device or session");
  // The session ID becomes a path segment, so its form is settled before any request is made. On
  // success the answer body is not looked at.
  if (auto ok = CheckID("session ID", sid); !ok) return ok;
  const json body{{"device_id", dev}};
  auto a = Send(*this, "POST", "/api/agent/rd-sessions/" + base::PathEscape(sid) + "/end", &body,
                TokenHeaders(token));
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(PrefixedStatusError("end rd-session", *a));
  return base::Ok();
}

base::Result<std::vector<AgentJob>> Client::ListPendingJobs(const std::string& device_token,
                                                            const std::string& device_id) const {
  constexpr std::string_view op = "list jobs";
  auto a = Send(*this, "GET", "/api/agent/jobs", nullptr, DeviceHeaders(device_token, device_id));
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(PrefixedStatusError("list jobs", *a));
  auto j = AnswerObject(op, *a);
  if (!j) return base::Fail(j.error());
  Fields f(*j, op);
  // The jobs are copied out of the answer, which ends with this function.
  return DecodeJobs(op, f);
}

// The job ID goes into the path and must pass CheckID first; a bad one fails without a request. A
// result that is not an object is sent as null, unlike an inventory, which becomes {}.
base::Status Client::UpdateJob(const std::string& device_token, const std::string& device_id,
                               const std::string& job_id, const std::string& status, const json& result,
                               const std::string& error_text) const {
  if (auto ok = CheckID("job ID", job_id); !ok) return ok;
  const json body{{"device_id", device_id},
                  {"error_text", error_text},
                  {"result", result.is_object() ? result : json(nullptr)},
                  {"status", status}};
  auto a = Send(*this, "POST", "/api/agent/jobs/" + base::PathEscape(job_id), &body,
                DeviceHeaders(device_token, device_id));
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(PrefixedStatusError("job update", *a));
  return base::Ok();
}

// Changes the caller's payload: device_id is written into it, replacing one already there, and a
// payload that is not an object is replaced by a new one.
base::Status Client::SyncAgentLog(const std::string& device_token, const std::string& device_id,
                                  json& payload) const {
  if (!payload.is_object()) payload = json::object();
  payload["device_id"] = device_id;
  auto a = Send(*this, "POST", "/api/agent/log-sync", &payload, DeviceHeaders(device_token, device_id));
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(PrefixedStatusError("log-sync", *a));
  return base::Ok();
}

base::Result<ChatConversation> Client::AgentChatEnsureConversation(const std::string& device_token,
                                                                   const std::string& device_id) const {
  constexpr std::string_view op = "chat conversation";
  auto a = Send(*this, "GET", "/api/agent/chat/conversation", nullptr, DeviceHeaders(device_token, device_id));
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(StatusError(*a));
  auto j = AnswerObject(op, *a);
  if (!j) return base::Fail(j.error());
  Fields f(*j, op);
  ChatConversation r{f.Text("conversation_id"), f.Text("client_user_id")};
  const std::string err = f.Text("error");
  if (!f.problem().empty()) return Malformed(op, f.problem());
  // An error text counts only when neither ID came with it. With no IDs and no error the call
  // succeeds with both empty, so callers have to check.
  if (!err.empty() && r.ConversationID.empty() && r.ClientUserID.empty()) return base::Fail(err);
  return r;
}

// Without a conversation ID the query is left out altogether. A messages member that is not a list
// is logged and gives an empty vector, the same as a conversation without messages.
base::Result<std::vector<Message>> Client::AgentChatListMessages(const std::string& device_token,
                                                                 const std::string& device_id,
                                                                 const std::string& conversation_id) const {
  constexpr std::string_view op = "chat messages";
  std::string path = "/api/agent/chat/messages";
  if (!conversation_id.empty()) {
    if (auto ok = CheckID("conversation ID", conversation_id); !ok) return base::Fail(ok.error());
    path += "?conversation_id=" + base::QueryEscape(conversation_id);
  }
  auto a = Send(*this, "GET", path, nullptr, DeviceHeaders(device_token, device_id));
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(StatusError(*a));
  auto j = AnswerObject(op, *a);
  if (!j) return base::Fail(j.error());
  Fields f(*j, op);
  std::vector<Message> out;
  const json* list = f.List("messages");
  if (!f.problem().empty()) return Malformed(op, f.problem());
  if (list) {
    for (const auto& item : *list) {
      auto m = DecodeMessage(op, item);
      // One broken message must not hide the conversation.
      if (!m) {
        agentlog::Dropped(fmt::format("{}: message dropped", op), m.error().text());
        continue;
      }
      out.push_back(std::move(*m));
    }
  }
  return out;
}

base::Result<ChatPostResult> Client::AgentChatPost(const std::string& device_token, const std::string& device_id,
                                                   const std::string& conversation_id, const std::string& text) const {
  constexpr std::string_view op = "chat post";
  json body{{"body", text}};
  // The ID travels as a JSON member here, not in the address, and is left out when empty.
  if (!conversation_id.empty()) body["conversation_id"] = conversation_id;
  auto a = Send(*this, "POST", "/api/agent/chat/messages", &body, DeviceHeaders(device_token, device_id));
  if (!a) return base::Fail(a.error());
  if (a->status >= 300) return base::Fail(StatusError(*a));
  auto j = AnswerObject(op, *a);
  if (!j) return base::Fail(j.error());
  Fields f(*j, op);
  ChatPostResult r;
  auto msg = f.Object("message");
  r.ConversationID = f.Text("conversation_id");
  const std::string err = f.Text("error");
  if (!f.problem().empty()) return Malformed(op, f.problem());
  if (msg) {
    // The post went through; a broken echo of it costs only the echo.
    if (auto m = DecodeMessage(op, *msg)) {
      r.Msg = std::move(*m);
    } else {
      agentlog::Dropped(fmt::format("{}: answer member dropped", op), m.error().text());
    }
  }
  // An error text fails the post only when no message ID came back. A broken echo without an error
  // is still a success, with an empty Msg, so that the caller does not post the text twice.
  if (r.Msg.ID.empty() && !err.empty()) return base::Fail(err);
  // The answer may name the conversation only inside the message; a caller that posted without an
  // ID learns it either way.
  if (r.ConversationID.empty()) r.ConversationID = r.Msg.ConversationID;
  return r;
}

// Takes the device ID into the query and leaves the token out of the address; AgentWSHeaders
// carries it.
std::string Client::AgentWSURL(const std::string& device_id, const std::string& /*device_token*/) const {
  std::string base(base::TrimRight(BaseURL, "/"));
  if (auto p = base.find("https://"); p != std::string::npos) base.replace(p, 8, "wss://");
  if (auto p = base.find("http://"); p != std::string::npos) base.replace(p, 7, "ws://");
  return base + "/ws/agent?device_id=" + base::QueryEscape(device_id);
}

// Takes the device ID first and the token second, the reverse of DeviceHeaders; both are strings,
// so the compiler does not notice a swap.
net::Headers Client::AgentWSHeaders(const std::string& device_id, const std::string& device_token) const {
  return net::Headers{{"X-Device-ID", device_id}, {"X-Device-Token", device_token}};
}

}  // namespace orvid::platform
