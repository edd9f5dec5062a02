// The copy's two TOML files, edited line by line: keys the agent does not
// name stay exactly as they stand.
#include <fmt/format.h>

#include <cctype>
#include <set>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"
#include "internal/winexec/winexec.h"

namespace orvid::rustdesk {
namespace {

std::vector<std::string> SplitLines(std::string_view text) { return base::Split(text, "\n"); }

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsHeader(std::string_view line) { return base::TrimSpace(line).starts_with("["); }
bool IsOptionsHeader(std::string_view line) { return base::EqualFold(base::TrimSpace(line), "[options]"); }

// The line sets key (case-sensitive), followed by a blank or "=".
bool LineBelongsTo(std::string_view line, std::string_view key) {
  std::string_view t = base::TrimSpace(line);
  if (!t.starts_with(key)) return false;
  t.remove_prefix(key.size());
  return !t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '=');
}

// "^[ \t]*key[ \t]*=" without regard to case; rest receives the text after "=".
bool LineSetsKeyFold(std::string_view line, std::string_view key, std::string_view* rest = nullptr) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (line.size() - i < key.size() || !base::EqualFold(line.substr(i, key.size()), key)) return false;
  i += key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '=') return false;
  if (rest) *rest = line.substr(i + 1);
  return true;
}

bool NeedsEscape(std::string_view v) {
  for (unsigned char c : v) {
    if (c == '\'' || c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The value after "=": '..', ".." (escapes read) or a bare run up to a blank or "#".
std::string ParseValue(std::string_view rest) {
  std::string_view r = rest;
  while (!r.empty() && (r.front() == ' ' || r.front() == '\t')) r.remove_prefix(1);
  if (r.empty()) return {};
  if (r.front() == '\'') {
    size_t end = r.find('\'', 1);
    if (end == std::string_view::npos) return std::string(TrimBlank(r.substr(1)));
    return std::string(base::TrimSpace(r.substr(1, end - 1)));
  }
  if (r.front() == '"') {
    std::string out;
    for (size_t i = 1; i < r.size(); ++i) {
      char c = r[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < r.size()) {
        char n = r[++i];
        switch (n) {
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u':
            if (i + 4 < r.size()) {
              unsigned v = 0;
              bool ok = true;
              for (int k = 1; k <= 4; ++k) {
                char h = r[i + k];
                v <<= 4;
                if (h >= '0' && h <= '9') v |= unsigned(h - '0');
                else if (h >= 'a' && h <= 'f') v |= unsigned(h - 'a' + 10);
                else if (h >= 'A' && h <= 'F') v |= unsigned(h - 'A' + 10);
                else ok = false;
              }
              if (ok && v < 0x80) {
                out += char(v);
                i += 4;
                break;
              }
            }
            out += n;
            break;
          default: out += n;
        }
        continue;
      }
      out += c;
    }
    return std::string(base::TrimSpace(out));
  }
  size_t end = 0;
  while (end < r.size() && r[end] != ' ' && r[end] != '\t' && r[end] != '\r' && r[end] != '#') ++end;
  return std::string(r.substr(0, end));
}

std::string JoinLines(const std::vector<std::string>& lines) { return base::Join(lines, "\n"); }

std::string ReadOrEmpty(const Path& p) {
  auto r = sys::ReadFile(p);
  return r ? *r : std::string();
}

}  // namespace

std::string tomlKeyLine(std::string_view key, std::string_view value) {
  if (!NeedsEscape(value)) return fmt::format("{} = '{}'", key, value);
  std::string esc;
  for (unsigned char c : value) {
    switch (c) {
      case '"': esc += "\\\""; break;
      case '\\': esc += "\\\\"; break;
      case '\n': esc += "\\n"; break;
      case '\r': esc += "\\r"; break;
      case '\t': esc += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) esc += fmt::format("\\u{:04X}", unsigned(c));
        else esc += char(c);
    }
  }
  return fmt::format("{} = \"{}\"", key, esc);
}

std::string mergeTOML(std::string_view text, const ServerConfig& c) {
  std::string relay(base::TrimSpace(c.Relay));
  if (relay.empty() && !c.Host.empty()) relay = relayFor(c.Host);
  const std::pair<std::string_view, std::string> wanted[] = {
      {"rendezvous_server", tomlKeyLine("rendezvous_server", c.Host)},
      {"relay-server", tomlKeyLine("relay-server", relay)},
      {"key", tomlKeyLine("key", c.Key)},
  };
  bool present[3] = {false, false, false};
  std::set<std::pair<int, int>> seen;  // (table index, key) already written
  int table = 0;
  std::vector<std::string> out;
  for (auto& line : SplitLines(text)) {
    if (IsHeader(line)) ++table;
    bool handled = false;
    for (int k = 0; k < 3; ++k) {
      if (!LineBelongsTo(line, wanted[k].first)) continue;
      present[k] = true;
      handled = true;
      // A second line of the key in one table would make the file invalid.
      if (seen.insert({table, k}).second) out.push_back(wanted[k].second);
      break;
    }
    if (!handled) out.push_back(line);
  }
  std::vector<std::string> head;
  for (int k = 0; k < 3; ++k) {
    if (!present[k]) head.push_back(wanted[k].second);
  }
  out.insert(out.begin(), head.begin(), head.end());
  return JoinLines(out);
}

std::string ensureOptions(std::string_view text, const std::map<std::string, std::string>& opts) {
  if (opts.empty()) return std::string(text);
  std::set<std::string> written;
  bool inside = false, seen_header = false;
  std::vector<std::string> out;
  auto emit_missing = [&] {
    for (const auto& [k, v] : opts) {
      if (written.insert(k).second) out.push_back(tomlKeyLine(k, v));
    }
  };
  for (auto& line : SplitLines(text)) {
    if (IsHeader(line)) {
      if (inside) emit_missing();
      inside = IsOptionsHeader(line);
      if (inside) seen_header = true;
      out.push_back(line);
      continue;
    }
    if (inside) {
      bool replaced = false;
      for (const auto& [k, v] : opts) {
        if (!LineBelongsTo(line, k)) continue;
        // The first line of an option is rewritten, later duplicates dropped.
        if (written.insert(k).second) out.push_back(tomlKeyLine(k, v));
        replaced = true;
        break;
      }
      if (replaced) continue;
    }
    out.push_back(line);
  }
  if (inside) emit_missing();
  if (!seen_header) {
    if (!out.empty() && !base::TrimSpace(out.back()).empty()) out.push_back("");
    out.push_back("[options]");
    emit_missing();
  }
  return JoinLines(out);
}

std::string setTomlTopLevelString(std::string_view text, std::string_view key, std::string_view value) {
  const std::string nl = tomlKeyLine(key, value);
  bool found = false;
  std::set<int> tables;
  int table = 0;
  std::vector<std::string> out;
  for (auto& line : SplitLines(text)) {
    if (IsHeader(line)) ++table;
    if (LineSetsKeyFold(line, key)) {
      found = true;
      if (tables.insert(table).second) out.push_back(nl);
      continue;
    }
    out.push_back(line);
  }
  if (found) return JoinLines(out);
  if (base::TrimSpace(text).empty()) return nl + "\n";
  return nl + "\n" + std::string(text);
}

std::string clearTomlTopLevelKey(std::string_view text, std::string_view key) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
    if (!LineSetsKeyFold(line, key)) out.append(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string tomlFirstValue(std::string_view text, std::string_view key) {
  for (auto& line : SplitLines(text)) {
    std::string_view rest;
    if (LineSetsKeyFold(line, key, &rest)) return ParseValue(rest);
  }
  return {};
}

bool tomlHasKey(std::string_view text, std::string_view key) {
  for (auto& line : SplitLines(text)) {
    if (LineSetsKeyFold(line, key)) return true;
  }
  return false;
}

std::map<std::string, std::string> parseOptionsSection(std::string_view text) {
  std::map<std::string, std::string> m;
  bool inside = false;
  for (auto& raw : SplitLines(text)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("[")) {
      inside = IsOptionsHeader(line);
      continue;
    }
    if (!inside) continue;
    size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '-')) ++i;
    if (i == 0) continue;
    std::string name = base::ToLower(line.substr(0, i));
    std::string_view rest;
    if (!LineSetsKeyFold(line, line.substr(0, i), &rest)) continue;
    m[name] = ParseValue(rest);
  }
  return m;
}

// --- files -----------------------------------------------------------------

base::Result<Path> configDir() {
  Path root = BundleRoot();
  if (root.empty()) return base::Fail("bundle root empty");
  return root / "AppData" / "Roaming" / "RustDesk" / "config";
}

base::Result<Path> rustDesk2Path() {
  auto d = configDir();
  if (!d) return std::unexpected(d.error());
  if (auto st = sys::CreateDirs(*d, 0755); !st) return std::unexpected(st.error());
  return *d / "RustDesk2.toml";
}

base::Result<Path> rustDeskTomlPath() {
  auto d = configDir();
  if (!d) return std::unexpected(d.error());
  return *d / "RustDesk.toml";
}

void clearRustDesk2ReadOnly() {
  auto p = rustDesk2Path();
  if (!p) return;
#ifdef _WIN32
  sys::Command cmd;
  cmd.program = "attrib";
  cmd.args = {"-R", base::PathU8(*p)};
  winexec::Hide(cmd);
  (void)sys::RunCapture(cmd, std::chrono::seconds(10));
#else
  // The stand-in's read-only attribute is the missing write bit.
  if (sys::Exists(*p)) (void)sys::SetMode(*p, 0600);
#endif
}

base::Result<std::string> readServiceConfigTOML() {
  auto d = configDir();
  if (!d) return base::Fail("no config dir");
  return sys::ReadFile(*d / "RustDesk2.toml");
}

std::string readRustDeskToml() {
  auto p = rustDeskTomlPath();
  return p ? ReadOrEmpty(*p) : std::string();
}

std::string readTomlPasswordField(const Path& path) {
  auto r = sys::ReadFile(path);
  if (!r) return {};
  return tomlFirstValue(*r, "password");
}

std::string sandboxPasswordValue() {
  auto d = configDir();
  if (!d) return {};
  std::string v = readTomlPasswordField(*d / "RustDesk.toml");
  if (v.empty()) v = readTomlPasswordField(*d / "RustDesk2.toml");
  return v;
}

std::string sandboxSaltValue() {
  std::string text = readRustDeskToml();
  for (auto& line : SplitLines(text)) {
    std::string_view rest;
    if (!LineSetsKeyFold(line, "salt", &rest)) continue;
    std::string_view r = base::TrimSpace(rest);
    if (r.empty() || (r.front() != '\'' && r.front() != '"')) return {};
    size_t end = r.find_first_of("'\"", 1);
    if (end == std::string_view::npos) return {};
    return std::string(base::TrimSpace(r.substr(1, end - 1)));
  }
  return {};
}

bool sandboxPasswordConfigured() { return !sandboxPasswordValue().empty() || !sandboxSaltValue().empty(); }

std::string readIDFromConfig() {
  auto d = configDir();
  if (!d) return {};
  for (const char* name : {"RustDesk.toml", "RustDesk2.toml"}) {
    auto r = sys::ReadFile(*d / name);
    if (!r) continue;
    std::vector<std::string> values;
    for (auto& line : SplitLines(*r)) {
      std::string_view rest;
      if (LineSetsKeyFold(line, "id", &rest)) values.push_back(ParseValue(rest));
    }
    for (auto& v : values) {
      if (isPlatformSeqID(v)) return base::ToLower(base::TrimSpace(v));
    }
    for (auto& v : values) {
      std::string_view t = base::TrimSpace(v);
      if (!t.empty() && std::isdigit(static_cast<unsigned char>(t.front())) && isPlausibleRustDeskID(t)) {
        return std::string(t);
      }
    }
  }
  return {};
}

std::string readHostFromConfig() {
  auto r = readServiceConfigTOML();
  if (!r) return {};
  return parseHostFromTOML(*r);
}

}  // namespace orvid::rustdesk

namespace orvid::rustdesk {

std::string parseHostFromTOML(std::string_view text) {
  auto clean = [](std::string v) { return std::string(base::Trim(base::TrimSpace(v), "'\" \t")); };
  const std::string c = clean(tomlFirstValue(text, "custom-rendezvous-server"));
  const std::string r = clean(tomlFirstValue(text, "rendezvous_server"));
  if (IsOurRendezvousHost(c)) return c;
  if (IsOurRendezvousHost(r)) return r;
  return c.empty() ? r : c;
}

std::string parseKeyFromTOML(std::string_view text) {
  bool inside = false;
  std::string in_options, other;
  for (auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("[")) {
      inside = base::EqualFold(line, "[options]");
      continue;
    }
    if (!base::StartsWithFold(line, "key")) continue;
    std::string_view rest = line.substr(3);
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i >= rest.size() || rest[i] != '=') continue;
    std::string v = normalizeKey(tomlFirstValue(line, "key"));
    if (inside) {
      if (!v.empty()) in_options = v;
    } else if (other.empty()) {
      other = v;
    }
  }
  return in_options.empty() ? other : in_options;
}

}  // namespace orvid::rustdesk
