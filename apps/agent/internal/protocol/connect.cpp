#include "internal/protocol/connect.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/base/utf.h"
#include "internal/sys/crypto.h"

namespace orvid::protocol {
namespace {

// Checked in this order, so the longest form wins.
constexpr std::array<std::string_view, 4> kConnectPrefixes = {
    "orvid://connect/", "orvid:connect/", "orvid://connect", "orvid:connect"};

// Longer arguments are cut in log lines.
constexpr std::size_t kMaxLogArg = 512;

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Byte offsets stay valid in the ASCII-lowered copy; that is all the prefix
// tests need.
std::size_t connectPrefixLen(std::string_view lowered) {
  for (std::string_view p : kConnectPrefixes) {
    if (lowered.starts_with(p)) return p.size();
  }
  return 0;
}

// Text that goes into command lines, log lines and config files: no control
// bytes, valid UTF-8.
bool plainText(std::string_view s) {
  if (!base::ValidUtf8(s)) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::optional<std::string> decodePasswordSegment(std::string_view seg) {
  if (seg.empty() || seg == "_") return std::nullopt;
  if (auto d = base::DecodeBase64(seg, base::Base64URLRaw)) return *d;
  if (auto d = base::DecodeBase64(seg, base::Base64URL)) return *d;
  return std::nullopt;
}

struct QueryFields {
  std::optional<std::string> password, device, session, host, key;
};

// First value of each known key; pairs with broken escapes are skipped, the
// way a lenient URL query reader does.
QueryFields decodeQuery(std::string_view raw) {
  QueryFields q;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t amp = raw.find('&', start);
    std::string_view pair = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto k = base::QueryUnescape(pair.substr(0, eq));
    auto v = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    std::optional<std::string>* slot = nullptr;
    if (*k == "password") slot = &q.password;
    else if (*k == "device") slot = &q.device;
    else if (*k == "session") slot = &q.session;
    else if (*k == "host") slot = &q.host;
    else if (*k == "key") slot = &q.key;
    if (slot != nullptr && !slot->has_value()) *slot = std::move(*v);
  }
  return q;
}

std::string_view trimSlashes(std::string_view s) { return base::Trim(s, "/"); }

}  // namespace

LinkPath splitIDPasswordDevice(std::string_view path) {
  LinkPath out;
  std::string_view p = trimSlashes(path);
  if (p.empty()) return out;
  std::vector<std::string> pieces = base::SplitN(p, "/", 4);
  std::array<std::string, 4> seg;
  for (std::size_t i = 0; i < pieces.size() && i < seg.size(); ++i) {
    auto dec = base::PathUnescape(pieces[i]);
    if (!dec) {
      // A password segment that cannot be read is simply no password; a
      // damaged ID, device or session makes the whole path unusable.
      if (i == 1) continue;
      return LinkPath{};
    }
    seg[i] = std::string(base::TrimSpace(*dec));
  }
  out.RemoteID = std::move(seg[0]);
  if (auto pw = decodePasswordSegment(seg[1])) out.Password = std::move(*pw);
  out.DeviceID = std::move(seg[2]);
  out.SessionID = std::move(seg[3]);
  return out;
}

std::optional<ConnectRequest> ParseArg(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return std::nullopt;
  std::string lowered = asciiLowerCopy(t);
  if (!lowered.starts_with("orvid:")) return std::nullopt;

  LinkPath parts;
  QueryFields q;
  if (std::size_t plen = connectPrefixLen(lowered); plen > 0) {
    std::string_view rest = t.substr(plen);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    std::string_view path = rest;
    std::string_view query;
    if (std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
      path = rest.substr(0, cut);
      if (rest[cut] == '?') {
        query = rest.substr(cut + 1);
        if (std::size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
      }
    }
    parts = splitIDPasswordDevice(base::TrimSpace(path));
    q = decodeQuery(query);
  } else {
    auto u = base::ParseURL(t);
    if (!u || !base::EqualFold(u->host, "connect")) return std::nullopt;
    // The escaped path, so that an escaped "/" stays inside its segment.
    parts = splitIDPasswordDevice(u->EscapedPath());
    q = decodeQuery(u->raw_query);
  }
  if (parts.RemoteID.empty()) return std::nullopt;

  ConnectRequest r;
  r.RemoteID = std::move(parts.RemoteID);
  r.Password = !parts.Password.empty() ? std::move(parts.Password) : q.password.value_or("");
  r.DeviceID = !parts.DeviceID.empty() ? std::move(parts.DeviceID) : q.device.value_or("");
  r.SessionID = !parts.SessionID.empty() ? std::move(parts.SessionID) : q.session.value_or("");
  r.Host = q.host.value_or("");
  r.Key = q.key.value_or("");
  for (const std::string* f : {&r.RemoteID, &r.DeviceID, &r.SessionID, &r.Host, &r.Key}) {
    if (!plainText(*f)) return std::nullopt;
  }
  return r;
}

std::optional<ConnectRequest> ParseArgs(const std::vector<std::string>& list) {
  for (const std::string& a : list) {
    if (auto r = ParseArg(a)) return r;
  }
  return std::nullopt;
}

std::string BuildURI(std::string_view remote_id, std::string_view password, std::string_view host,
                     std::string_view key, std::string_view device_id, std::string_view session_id) {
  std::string path = "/" + base::PathEscape(trimSlashes(remote_id));
  std::string_view device = trimSlashes(device_id);
  if (!device.empty()) {
    path += "/_/" + base::PathEscape(device);
    std::string_view session = trimSlashes(session_id);
    if (!session.empty()) path += "/" + base::PathEscape(session);
  } else if (!password.empty()) {
    path += "/" + base::EncodeBase64(password, base::Base64URLRaw);
  }
  return "orvid://connect" + path;
}

std::string BuildURI(const ConnectRequest& r) {
  return BuildURI(r.RemoteID, r.Password, r.Host, r.Key, r.DeviceID, r.SessionID);
}

bool isSafeLinkID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isShowArg(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  return base::EqualFold(t, "orvid://show") || base::EqualFold(t, "orvid:show");
}

bool isConnectRaw(std::string_view text) { return ParseArg(base::TrimSpace(text)).has_value(); }

namespace {

struct Span {
  std::size_t begin;
  std::size_t end;
};

std::string secretMarker(std::string_view secret) { return "<redacted " + sys::PasswordForLog(secret) + ">"; }

bool isTokenStart(std::string_view s, std::size_t i) {
  if (i == 0) return true;
  constexpr std::string_view kDelims = "?&#;/ \"',";
  return kDelims.find(s[i - 1]) != std::string_view::npos;
}

// Passwords in user information: scheme://user:secret@host.
void findUserInfoSecrets(std::string_view s, std::vector<Span>& out) {
  for (std::size_t pos = s.find("://"); pos != std::string_view::npos; pos = s.find("://", pos + 3)) {
    std::size_t a = pos + 3;
    std::size_t e = s.find_first_of("/?#", a);
    if (e == std::string_view::npos) e = s.size();
    std::string_view auth = s.substr(a, e - a);
    std::size_t at = auth.rfind('@');
    if (at == std::string_view::npos) continue;
    std::size_t colon = auth.find(':');
    if (colon == std::string_view::npos || colon >= at || colon + 1 == at) continue;
    out.push_back({a + colon + 1, a + at});
  }
}

// The password segment of every connect link in the text, found the way
// ParseArg finds it (also for links that ParseArg would refuse). Past a few
// links the rest of the text is hidden whole, which keeps the scan linear.
void findPathSecrets(std::string_view s, const std::string& lowered, std::vector<Span>& out) {
  constexpr int kMaxLinks = 8;
  int links = 0;
  std::size_t queryAt = 0;  // first "?" or "#" at or after the last path start
  bool queryKnown = false;
  for (std::size_t o = lowered.find("orvid:"); o != std::string::npos; o = lowered.find("orvid:", o + 1)) {
    if (++links > kMaxLinks) {
      out.push_back({o, s.size()});
      return;
    }
    std::string_view from = std::string_view(lowered).substr(o);
    std::size_t ps;
    if (std::size_t plen = connectPrefixLen(from); plen > 0) {
      ps = o + plen;
    } else if (from.starts_with("orvid://")) {
      std::size_t a = o + 8;
      std::size_t e = s.find_first_of("/?#", a);
      if (e == std::string_view::npos) e = s.size();
      std::string_view host = s.substr(a, e - a);
      if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
      if (std::size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
      auto decoded = base::PathUnescape(host);
      if (!base::EqualFold(decoded ? std::string_view(*decoded) : host, "connect")) continue;
      ps = e;
    } else {
      continue;
    }
    if (ps < s.size() && s[ps] == '/') ++ps;
    if (!queryKnown || queryAt < ps) {
      queryAt = std::min(s.find_first_of("?#", ps), s.size());
      queryKnown = true;
    }
    std::size_t pe = queryAt;
    std::string_view path = base::TrimSpace(s.substr(ps, pe - ps));
    path = trimSlashes(path);
    std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view seg = path.substr(slash + 1);
    seg = seg.substr(0, seg.find('/'));
    seg = base::TrimSpace(seg);
    if (seg.empty() || seg == "_") continue;
    std::size_t b = static_cast<std::size_t>(seg.data() - s.data());
    out.push_back({b, b + seg.size()});
  }
}

// "password=" values anywhere, with the key compared decoded and in any case.
void findQuerySecrets(std::string_view s, std::vector<Span>& out) {
  constexpr std::string_view kKeyEnd = "=&#;?/ \"',";
  constexpr std::size_t kMaxKey = 64;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!isTokenStart(s, i)) continue;
    std::size_t limit = std::min(s.size(), i + kMaxKey + 1);
    std::size_t ke = i;
    while (ke < limit && kKeyEnd.find(s[ke]) == std::string_view::npos) ++ke;
    if (ke == i || ke == limit || s[ke] != '=') continue;
    std::string_view rawKey = s.substr(i, ke - i);
    auto key = base::QueryUnescape(rawKey);
    if (!base::EqualFold(key ? std::string_view(*key) : rawKey, "password")) continue;
    std::size_t ve = std::min(s.find_first_of("&#", ke + 1), s.size());
    if (ve > ke + 1) out.push_back({ke + 1, ve});
    // Keys inside this value are hidden with it.
    i = ve > 0 ? ve - 1 : ve;
  }
}

// Decoded when it decodes, so the fingerprint matches the one the connect
// flow logs for the same password.
std::string secretValue(std::string_view raw) {
  if (auto dec = base::PathUnescape(raw)) {
    if (auto pw = decodePasswordSegment(base::TrimSpace(*dec))) return *pw;
  }
  if (auto dec = base::QueryUnescape(raw)) return *dec;
  return std::string(raw);
}

std::string escapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string redactSecrets(std::string_view arg) {
  std::vector<Span> spans;
  std::string lowered = asciiLowerCopy(arg);
  findUserInfoSecrets(arg, spans);
  findPathSecrets(arg, lowered, spans);
  findQuerySecrets(arg, spans);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });

  std::string out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < spans.size();) {
    Span cur = spans[i++];
    while (i < spans.size() && spans[i].begin < cur.end) cur.end = std::max(cur.end, spans[i++].end);
    out.append(arg.substr(pos, cur.begin - pos));
    out += secretMarker(secretValue(arg.substr(cur.begin, cur.end - cur.begin)));
    pos = cur.end;
  }
  out.append(arg.substr(pos));
  return out;
}

// What follows "claim" in an obsolete claim link is its binding token: hidden whole.
static std::string redactClaims(std::string_view s) {
  const std::string lowered = asciiLowerCopy(s);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t o = lowered.find("orvid:"); o != std::string::npos; o = lowered.find("orvid:", o + 1)) {
    if (o < pos) continue;
    std::string_view from = std::string_view(lowered).substr(o);
    std::size_t plen = from.starts_with("orvid://claim") ? 13 : from.starts_with("orvid:claim") ? 11 : 0;
    if (plen == 0) continue;
    std::size_t b = o + plen;
    while (b < s.size() && (s[b] == '/' || s[b] == '?' || s[b] == '#')) ++b;
    std::size_t e = s.find_first_of(" \t\r\n\"'", b);
    if (e == std::string_view::npos) e = s.size();
    if (e <= b) continue;
    out.append(s.substr(pos, b - pos));
    out += secretMarker(s.substr(b, e - b));
    pos = e;
  }
  out.append(s.substr(pos));
  return out;
}

std::string RedactForLog(std::string_view arg) {
  std::string out = base::SanitizeUtf8(escapeControls(redactClaims(redactSecrets(arg))));
  if (out.size() > kMaxLogArg) {
    std::size_t total = out.size();
    out = std::string(base::CutUtf8Prefix(out, kMaxLogArg)) + "…(" + std::to_string(total) + " bytes)";
  }
  return out;
}

std::vector<std::string> RedactForLog(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) out.push_back(RedactForLog(a));
  return out;
}

}  // namespace orvid::protocol
