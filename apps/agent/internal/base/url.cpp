#include "internal/base/url.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/utf.h"

namespace orvid::base {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        case Mode::kHost: return true;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    if (ch == '%') {
      if (i + 3 > s.size()) {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      int hi = Unhex(s[i + 1]);
      int lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      // In a host only UTF-8 bytes and "%25" (zone identifiers) may be escaped.
      if (mode == Mode::kHost && hi < 8 && s.substr(i, 3) != "%25") {
        return Fail(fmt::format("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (ch == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      if (mode == Mode::kHost && c < 0x80 && (ShouldEscape(c, mode))) {
        return Fail(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1))));
      }
      out += ch;
    }
  }
  return out;
}

// As written, a valid encoding of the path?
bool ValidEncoded(std::string_view s, Mode mode) {
  static constexpr std::string_view kExtra = "!$&'()*+,;=:@[]";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (kExtra.find(ch) != std::string_view::npos || ch == '%') continue;
    if (ShouldEscape(c, mode)) return false;
  }
  return true;
}

bool HasCtl(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Status ParsePort(std::string_view colon_port, std::string* port) {
  if (colon_port.empty()) return Ok();
  if (colon_port[0] != ':' || !AllDigits(colon_port.substr(1))) {
    return Fail(fmt::format("invalid port {} after host", Quote(colon_port)));
  }
  std::string_view digits = colon_port.substr(1);
  size_t first = digits.find_first_not_of('0');
  if (first != std::string_view::npos && (digits.size() - first > 5 || std::stoul(std::string(digits.substr(first))) > 65535)) {
    return Fail(fmt::format("port {} out of range", Quote(digits)));
  }
  *port = std::string(digits);
  return Ok();
}

Status ParseHost(std::string_view authority_host, URL* u) {
  std::string_view host = authority_host;
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (auto st = ParsePort(host.substr(close + 1), &u->port); !st) return st;
    host = host.substr(1, close - 1);
    // A zone identifier ("%25eth0") may hold more; the address itself may not.
    std::string_view addr = host.substr(0, host.find("%25"));
    if (addr.empty() || addr.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return Fail(fmt::format("invalid IPv6 host {}", Quote(host)));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (auto st = ParsePort(host.substr(colon), &u->port); !st) return st;
    host = host.substr(0, colon);
  }
  auto h = Unescape(host, Mode::kHost);
  if (!h) return std::unexpected(h.error());
  u->host = std::move(*h);
  return Ok();
}

Status ParseAuthority(std::string_view authority, URL* u) {
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto st = ParseHost(hostport, u); !st) return st;
  if (at == std::string_view::npos) return Ok();
  std::string_view info = authority.substr(0, at);
  static constexpr std::string_view kInfoOk = "-._:~!$&'()*+,;=%@";
  for (char c : info) {
    if (!IsAlnum(static_cast<unsigned char>(c)) && kInfoOk.find(c) == std::string_view::npos) {
      return Fail("invalid userinfo");
    }
  }
  size_t colon = info.find(':');
  auto user = Unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!user) return std::unexpected(user.error());
  u->user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pw = Unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!pw) return std::unexpected(pw.error());
    u->password = std::move(*pw);
  }
  return Ok();
}

Status SetPath(URL* u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return std::unexpected(path.error());
  u->path = std::move(*path);
  u->raw_path = Escape(u->path, Mode::kPath) == p ? std::string() : std::string(p);
  return Ok();
}

Status SetFragment(URL* u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return std::unexpected(frag.error());
  u->fragment = std::move(*frag);
  u->raw_fragment = Escape(u->fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return Ok();
}

std::string EscapedFragment(const URL& u) {
  if (!u.raw_fragment.empty() && ValidEncoded(u.raw_fragment, Mode::kFragment)) {
    auto f = Unescape(u.raw_fragment, Mode::kFragment);
    if (f && *f == u.fragment) return u.raw_fragment;
  }
  return Escape(u.fragment, Mode::kFragment);
}

bool HasUser(const URL& u) { return !u.user.empty() || u.password.has_value(); }

// Merges and removes dot segments on escaped paths.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + std::string(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

Result<URL> Parse(std::string_view raw) {
  URL u;
  if (HasCtl(raw)) return Fail("invalid control character in URL");
  size_t hash = raw.find('#');
  std::string_view frag = hash == std::string_view::npos ? std::string_view() : raw.substr(hash + 1);
  std::string_view rest = raw.substr(0, hash);
  if (rest == "*") {
    u.path = "*";
  } else {
    // Scheme: a letter, then letters, digits, "+-."; anything else means none.
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (letter) continue;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) return Fail("missing protocol scheme");
        u.scheme = ToLower(rest.substr(0, i));
        rest = rest.substr(i + 1);
      }
      break;
    }
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      u.raw_query = std::string(rest.substr(q + 1));
      u.force_query = u.raw_query.empty();
      rest = rest.substr(0, q);
    }
    if (!rest.starts_with("/")) {
      if (!u.scheme.empty()) {
        // Rootless paths after a scheme are opaque ("mailto:x", "orvid:connect/x").
        u.opaque = std::string(rest);
        if (hash != std::string_view::npos) {
          if (auto st = SetFragment(&u, frag); !st) return std::unexpected(st.error());
        }
        return u;
      }
      if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return Fail("first path segment in URL cannot contain colon");
      }
    }
    if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
      std::string_view authority = rest.substr(2);
      size_t slash = authority.find('/');
      rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
      authority = authority.substr(0, slash);
      if (auto st = ParseAuthority(authority, &u); !st) return std::unexpected(st.error());
    } else if (!u.scheme.empty() && rest.starts_with("/")) {
      u.omit_host = true;
    }
    if (auto st = SetPath(&u, rest); !st) return std::unexpected(st.error());
  }
  if (hash != std::string_view::npos) {
    if (auto st = SetFragment(&u, frag); !st) return std::unexpected(st.error());
  }
  return u;
}

}  // namespace

std::string URL::Authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string out = opaque.empty() ? EscapedPath() : opaque;
  if (out.empty()) out = "/";
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool has_host = !host.empty() || !port.empty();
    if (!scheme.empty() || has_host || HasUser(*this)) {
      if (!(omit_host && !has_host && !HasUser(*this))) {
        if (has_host || !path.empty() || HasUser(*this)) out += "//";
        if (HasUser(*this)) {
          out += Escape(user, Mode::kUserPassword);
          if (password) out += ":" + Escape(*password, Mode::kUserPassword);
          out += '@';
        }
        std::string h = Escape(host, Mode::kHost);
        out += host.find(':') != std::string::npos ? "[" + h + "]" : h;
        if (!port.empty()) out += ":" + port;
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && has_host) out += '/';
    if (out.empty()) {
      // A colon in the first segment would read as a scheme.
      if (p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment(*this);
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) {
    return Fail(Error::WithCause(fmt::format("parse URL {}: {}", Quote(CutUtf8Prefix(raw, 200)), u.error().text()),
                                 u.error()));
  }
  return u;
}

URL ResolveReference(const URL& base, const URL& ref) {
  URL url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || !ref.port.empty() || HasUser(ref)) {
    (void)SetPath(&url, ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.opaque.empty()) {
    url.user.clear();
    url.password.reset();
    url.host.clear();
    url.port.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    url.raw_query = base.raw_query;
    url.force_query = base.force_query;
    if (ref.fragment.empty()) {
      url.fragment = base.fragment;
      url.raw_fragment = base.raw_fragment;
    }
  }
  if (ref.path.empty() && !base.opaque.empty()) {
    url.opaque = base.opaque;
    url.user.clear();
    url.password.reset();
    url.host.clear();
    url.port.clear();
    url.path.clear();
    url.raw_path.clear();
    return url;
  }
  url.host = base.host;
  url.port = base.port;
  url.user = base.user;
  url.password = base.password;
  url.omit_host = base.omit_host;
  (void)SetPath(&url, ResolvePath(base.EscapedPath(), ref.EscapedPath()));
  return url;
}

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  auto r = ParseURL(ref);
  if (!r) return r;
  return ResolveReference(base, *r);
}

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

std::optional<std::string> Query::Find(std::string_view key) const {
  for (const auto& [k, v] : items_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Query::Get(std::string_view key) const { return Find(key).value_or(std::string()); }

std::vector<std::string> Query::All(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Query::Has(std::string_view key) const { return Find(key).has_value(); }

void Query::Set(std::string key, std::string value) {
  Del(key);
  Add(std::move(key), std::move(value));
}

void Query::Del(std::string_view key) {
  std::erase_if(items_, [&](const Pair& p) { return p.first == key; });
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [k, v] : items_) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

Result<Query> ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) return Fail("invalid semicolon separator in query");
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    if (!k) return FailWrap("parse query", k.error());
    std::string value;
    if (eq != std::string_view::npos) {
      auto v = QueryUnescape(part.substr(eq + 1));
      if (!v) return FailWrap("parse query", v.error());
      value = std::move(*v);
    }
    q.Add(std::move(*k), std::move(value));
  }
  return q;
}

}  // namespace orvid::base
