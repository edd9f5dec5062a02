// orvid: links: the connect-link grammar, the links the agent writes itself,
// show links, and a form of any argument that is safe to log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvid::protocol {

struct ConnectRequest {
  std::string RemoteID;  // never empty in a parsed request
  std::string Password;  // decoded
  std::string Host;
  std::string Key;
  std::string DeviceID;
  std::string SessionID;

  bool operator==(const ConnectRequest&) const = default;
};

// The four fields a link path carries.
struct LinkPath {
  std::string RemoteID;
  std::string Password;
  std::string DeviceID;
  std::string SessionID;
};

// Splits an escaped link path "id/password/device/session" (the session keeps
// any further "/"), decoding each segment. A segment with a broken escape, or
// an ID that decodes to control bytes, gives four empty fields. A password
// segment that is "_", empty or not base64url (with or without padding) gives
// no password.
LinkPath splitIDPasswordDevice(std::string_view path);

// nullopt when the argument is no connect link.
std::optional<ConnectRequest> ParseArg(std::string_view text);
// The request of the first entry that ParseArg accepts.
std::optional<ConnectRequest> ParseArgs(const std::vector<std::string>& list);

// The canonical link: "orvid://connect/<id>/<base64url password>" or, with a
// device ID, "orvid://connect/<id>/_/<device>[/<session>]" (no password).
// Host and key are never written. Each segment is percent-escaped.
std::string BuildURI(std::string_view remote_id, std::string_view password, std::string_view host,
                     std::string_view key, std::string_view device_id, std::string_view session_id);
std::string BuildURI(const ConnectRequest& r);

// A session or device ID of a link that may be logged and put into an API
// path: 1 to 128 ASCII letters, digits, "-" or "_".
bool isSafeLinkID(std::string_view id);

// "orvid://show" or "orvid:show", trimmed, any case.
bool isShowArg(std::string_view text);
// ParseArg of the trimmed text succeeds.
bool isConnectRaw(std::string_view text);

// The argument with every password of a connect link (path segment,
// "password=" query value, user information) replaced by its length and
// fingerprint, control bytes escaped and the text cut to a log-sized length.
// Other text passes unchanged.
std::string RedactForLog(std::string_view arg);
std::vector<std::string> RedactForLog(const std::vector<std::string>& args);
// Only the password replacement of RedactForLog; the rest of the text stays
// byte for byte.
std::string redactSecrets(std::string_view arg);

}  // namespace orvid::protocol
