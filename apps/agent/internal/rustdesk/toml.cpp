// The copy's TOML files: read and checked as TOML, edited statement by
// statement, so what the agent does not name stays exactly as it stands.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <regex>
#include <set>

#include "internal/agentlog/agentlog.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/internal.h"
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

// Compares without regard to case and after trimming, as this serves files that failed to parse.
// The strict parser path matches "options" exactly.
bool IsOptionsHeader(std::string_view line) { return base::EqualFold(base::TrimSpace(line), "[options]"); }

// "^[ \t]*key[ \t]*=" without regard to case; rest receives the text after "=".
bool LineSetsKeyFold(std::string_view line, std::string_view key, std::string_view* rest = nullptr) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // A prefix match alone is not enough: "keys = 1" passes this test for "key" but fails below,
  // where the next non-blank must be "=". Quoted and dotted spellings of a key never match here.
  if (line.size() - i < key.size() || !base::EqualFold(line.substr(i, key.size()), key)) return false;
  i += key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i >= line.size() || line[i] != '=') return false;
  if (rest) *rest = line.substr(i + 1);
  return true;
}

// Tells whether a value cannot stand between single quotes. A literal string has no escapes, so an
// apostrophe or a control character rules it out. A backslash is no obstacle, since it is kept as
// written there.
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
    // Without a closing quote the rest of the line is the value. This reader serves damaged files
    // and prefers a best effort to an error.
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
  // A bare value ends at the first blank or "#", so "true # note" gives "true".
  size_t end = 0;
  while (end < r.size() && r[end] != ' ' && r[end] != '\t' && r[end] != '\r' && r[end] != '#') ++end;
  return std::string(r.substr(0, end));
}

// A file that is missing, too large or unreadable looks the same as an empty one to the caller.
std::string ReadOrEmpty(const Path& p) {
  auto r = readCopyFile(p);
  return r ? *r : std::string();
}

// ---------------------------------------------------------------------------
// A TOML reader for the copy's files. It checks the whole document the way
// RustDesk's own reader would (a file it rejects makes RustDesk reset the ID,
// key pair and password) and remembers where each statement stands, so the
// edits below touch only the statements they name.

struct TomlKV {
  // With "a.b = 1" under [options], path is {options, a, b}, raw_parts is {a, b} and table_key_len
  // is 1. With "options = { x = 'y' }" in the root, the member x has path {options, x}, raw_parts
  // {x} and table_key_len 0. The edits tell these spellings apart by comparing those sizes.
  std::vector<std::string> path;      // enclosing table, then every key part
  std::vector<std::string> raw_parts; // key parts as written
  // For a member of an inline table these are the bounds of the whole enclosing statement, so
  // members of one table share stmt_begin.
  size_t stmt_begin = 0, stmt_end = 0;  // the whole line(s), with the line feed
  // An edit that replaces only this range leaves the indentation, a trailing comment and the line
  // ending as they were.
  size_t kv_begin = 0, kv_end = 0;      // from the key to the end of the value
  std::string raw_value;
  bool is_string = false;
  std::string value;                   // decoded when is_string
  bool member = false;                 // inside an inline table
  size_t table_key_len = 0;            // parts of path that name the table
};
struct TomlHeader {
  std::vector<std::string> path;
  bool array = false;
  size_t begin = 0, end = 0;  // the header's line, with the line feed
};
// Offsets in both lists count bytes in the parsed text, so they hold only for that exact text. A
// statement stands in kvs before the members of its inline table.
struct TomlDoc {
  std::vector<TomlKV> kvs;
  std::vector<TomlHeader> headers;
};

// A recursive-descent reader with one cursor, i_. Run walks the text line by line and hands each
// line to Header or TopKV, which fill doc_ with positions and values. The Node tree beside it
// holds no values: it exists to catch keys and tables defined twice. The bool methods return false
// after recording the reason in err_, and Run turns that into an error. It keeps a view, so the
// text must outlive it, and one object serves one Run, which moves doc_ out.
class TomlParser {
 public:
  explicit TomlParser(std::string_view s) : s_(s) {}

  base::Result<TomlDoc> Run() {
    if (!base::ValidUtf8(s_)) return Err("not UTF-8");
    root_.kind = Node::kTable;
    root_.header = true;
    // Keys before the first header belong to the root table, and Header moves this pointer from
    // then on.
    cur_ = &root_;
    while (i_ < s_.size()) {
      const size_t line_begin = i_;
      SkipWs();
      if (i_ >= s_.size()) break;
      char c = s_[i_];
      // A lone carriage return also comes here and is refused by EndOfLine, which takes only a
      // line feed or the pair "\r\n".
      if (c == '\n' || c == '\r' || c == '#') {
        if (!EndOfLine()) return Err(err_);
        continue;
      }
      if (c == '[') {
        if (!Header(line_begin)) return Err(err_);
      } else {
        if (!TopKV(line_begin)) return Err(err_);
      }
    }
    return std::move(doc_);
  }

 private:
  // What is known of one key, kept to apply TOML's redefinition rules. The flags tell how a table
  // came to be, because that decides who may extend it: a header may open an implicit table once,
  // dotted keys may extend only dotted ones, and a frozen node takes nothing more.
  struct Node {
    enum Kind { kTable, kValue, kArrayOfTables, kStaticArray } kind = kTable;
    bool header = false;   // opened by [..] (or the root)
    bool implicit = false; // made on the way to a header
    bool dotted = false;   // made by a dotted key
    bool frozen = false;   // inline table or static array
    std::map<std::string, std::unique_ptr<Node>> kids;
    std::vector<std::unique_ptr<Node>> items;  // array of tables
  };

  std::unexpected<base::Error> Err(const std::string& why) {
    return base::Fail(fmt::format("line {}: {}", Line(), why));
  }
  // Counted afresh from the start, which is fine because it happens only when an error ends the
  // parse.
  int Line() const {
    int n = 1;
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) n += s_[k] == '\n';
    return n;
  }
  bool Fail(std::string why) {
    // The first reason is kept, since it is the one nearest the cause. The constant false lets
    // callers fail in one return statement.
    if (err_.empty()) err_ = std::move(why);
    return false;
  }
  // substr throws when its start lies beyond the end, so i_ may reach s_.size() but must never
  // pass it. At the end itself the result is empty and matches nothing.
  bool At(std::string_view w) const { return s_.substr(i_, w.size()) == w; }
  void SkipWs() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool Newline() {
    if (At("\n")) return ++i_, true;
    if (At("\r\n")) return i_ += 2, true;
    return false;
  }
  bool Comment() {
    if (!At("#")) return true;
    for (++i_; i_ < s_.size() && s_[i_] != '\n'; ++i_) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      // The comment stops before "\r\n" and leaves it for Newline. A carriage return without a
      // line feed falls through and is refused as a control character.
      if (c == '\r' && At("\r\n")) break;
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail("control character in a comment");
    }
    return true;
  }
  // Blanks, a comment, then the line's end.
  bool EndOfLine() {
    SkipWs();
    if (!Comment()) return false;
    // The last line needs no line feed, so a statement's end can equal the size of the text. Code
    // that inserts after it must allow for that.
    if (i_ >= s_.size()) return true;
    if (!Newline()) return Fail("text after a value");
    return true;
  }
  // Blanks, line feeds and comments inside an array.
  bool SkipArrayGap() {
    for (;;) {
      SkipWs();
      if (At("#")) {
        if (!Comment()) return false;
        continue;
      }
      if (!Newline()) return true;
    }
  }

  static bool BareChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  }

  bool SimpleKey(std::string* out) {
    // Tested before the single quotes, as three of them would otherwise be read as an empty key
    // followed by a stray quote.
    if (At("\"\"\"") || At("'''")) return Fail("a multi-line string cannot be a key");
    if (At("\"")) return BasicString(out);
    if (At("'")) return LiteralString(out);
    size_t b = i_;
    while (i_ < s_.size() && BareChar(s_[i_])) ++i_;
    // Only a bare key must have a character; a quoted key may be empty.
    if (i_ == b) return Fail("a key is missing");
    *out = std::string(s_.substr(b, i_ - b));
    return true;
  }
  // Reads dotted parts and leaves the cursor on whatever follows the blanks, which the caller must
  // check to be "=" or a closing bracket. For "'a.b'.c" parts is {a.b, c}, while raw keeps the
  // quotes of the first part, so the key can be written back unchanged.
  bool Key(std::vector<std::string>* parts, std::vector<std::string>* raw) {
    for (;;) {
      SkipWs();
      const size_t b = i_;
      std::string p;
      if (!SimpleKey(&p)) return false;
      parts->push_back(std::move(p));
      if (raw) raw->push_back(std::string(s_.substr(b, i_ - b)));
      SkipWs();
      if (!At(".")) return true;
      ++i_;
    }
  }

  bool Hex(int digits, std::string* out) {
    if (i_ + digits > s_.size()) return Fail("short unicode escape");
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      char h = s_[i_ + k];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= uint32_t(h - '0');
      else if (h >= 'a' && h <= 'f') v |= uint32_t(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= uint32_t(h - 'A' + 10);
      else return Fail("bad unicode escape");
    }
    i_ += digits;
    // Surrogates and values beyond the last code point have no UTF-8 form. Eight hex digits just
    // fit the 32 bits of v, so nothing is lost before this test.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return Fail("unicode escape out of range");
    // Encodes the code point as one to four UTF-8 bytes. For 0xE9 the second branch applies: 0xC0
    // | 3 gives 0xC3 and 0x80 | 0x29 gives 0xA9.
    if (v < 0x80) {
      *out += char(v);
    } else if (v < 0x800) {
      *out += char(0xC0 | (v >> 6));
      *out += char(0x80 | (v & 0x3F));
    } else if (v < 0x10000) {
      *out += char(0xE0 | (v >> 12));
      *out += char(0x80 | ((v >> 6) & 0x3F));
      *out += char(0x80 | (v & 0x3F));
    } else {
      *out += char(0xF0 | (v >> 18));
      *out += char(0x80 | ((v >> 12) & 0x3F));
      *out += char(0x80 | ((v >> 6) & 0x3F));
      *out += char(0x80 | (v & 0x3F));
    }
    return true;
  }
  bool Escape(std::string* out, bool multiline) {
    ++i_;  // the backslash
    if (i_ >= s_.size()) return Fail("unfinished escape");
    char e = s_[i_];
    if (multiline && (e == ' ' || e == '\t' || e == '\n' || e == '\r')) {
      // A line-ending backslash swallows the blanks and line feeds after it.
      size_t k = i_;
      while (k < s_.size() && (s_[k] == ' ' || s_[k] == '\t')) ++k;
      // Blanks after the backslash are allowed only if the line ends right after them; otherwise
      // it is an unknown escape. The cursor moves only once this holds.
      if (!(s_.substr(k, 1) == "\n" || s_.substr(k, 2) == "\r\n")) return Fail("bad escape");
      i_ = k;
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || At("\r\n"))) i_ += At("\r\n") ? 2 : 1;
      return true;
    }
    ++i_;
    switch (e) {
      case 'b': *out += '\b'; return true;
      case 't': *out += '\t'; return true;
      case 'n': *out += '\n'; return true;
      case 'f': *out += '\f'; return true;
      case 'r': *out += '\r'; return true;
      case '"': *out += '"'; return true;
      case '\\': *out += '\\'; return true;
      case 'u': return Hex(4, out);
      case 'U': return Hex(8, out);
      default: return Fail("bad escape");
    }
  }
  bool PlainChar(std::string* out, bool multiline) {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (multiline && c == '\n') return *out += '\n', ++i_, true;
    // The pair is kept as two characters in the value. A carriage return alone fails the control
    // character test below.
    if (multiline && At("\r\n")) return *out += "\r\n", i_ += 2, true;
    if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail("control character in a string");
    *out += char(c);
    ++i_;
    return true;
  }
  bool BasicString(std::string* out) {
    // Steps over the opening quote; the closing one is consumed before returning. The text is
    // appended to out, so callers pass an empty string.
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return Fail("unterminated string");
      if (s_[i_] == '"') return ++i_, true;
      if (s_[i_] == '\\') {
        if (!Escape(out, false)) return false;
      } else if (!PlainChar(out, false)) {
        return false;
      }
    }
  }
  bool LiteralString(std::string* out) {
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return Fail("unterminated string");
      if (s_[i_] == '\'') return ++i_, true;
      if (!PlainChar(out, false)) return false;
    }
  }
  bool MultiString(std::string* out, char q) {
    const std::string delim(3, q);
    i_ += 3;
    if (!Newline()) {}  // a line feed right after the opening is dropped
    for (;;) {
      if (i_ >= s_.size()) return Fail("unterminated string");
      if (At(delim)) {
        // Up to two quotes may stand right before the closing three.
        size_t n = 0;
        while (i_ + n < s_.size() && s_[i_ + n] == q) ++n;
        // n is at least 3 here, as the delimiter matched. A run of five means two quotes of
        // content and then the end: n - 3 = 2 are appended and all five are consumed. A longer run
        // cannot be split that way.
        if (n > 5) return Fail("too many quotes");
        out->append(n - 3, q);
        i_ += n;
        return true;
      }
      if (q == '"' && s_[i_] == '\\') {
        if (!Escape(out, true)) return false;
      } else if (!PlainChar(out, true)) {
        return false;
      }
    }
  }

  // Numbers, booleans, dates and times: one token, checked by form.
  bool Scalar() {
    // Takes the longest run of characters that may occur in a number, word, date or time, and only
    // then checks the whole. A wrong token is thus reported in full rather than at its first odd
    // character.
    const size_t b = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || std::string_view("+-_.:").find(s_[i_]) != std::string_view::npos)) ++i_;
    // "1979-05-27 07:32:00": a date, one blank, a time.
    if (i_ - b == 10 && i_ + 3 < s_.size() && s_[i_] == ' ' && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])) &&
        std::isdigit(static_cast<unsigned char>(s_[i_ + 2])) && s_[i_ + 3] == ':') {
      // Reached only when ten characters were read and a blank, two digits and a colon follow. The
      // blank then becomes part of the token, where the pattern accepts it in place of "T".
      ++i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || std::string_view("+-_.:").find(s_[i_]) != std::string_view::npos)) ++i_;
    }
    const std::string t(s_.substr(b, i_ - b));
    if (t.empty()) return Fail("a value is missing");
    // Compiled once and shared by all parsers. regex_match needs the whole token to fit one form,
    // so "007" is refused for its leading zeros while "0x07" passes.
    static const std::regex kForms(
        "true|false|[+-]?(inf|nan)|"
        "[+-]?(0|[1-9](_?[0-9])*)|0x[0-9A-Fa-f](_?[0-9A-Fa-f])*|0o[0-7](_?[0-7])*|0b[01](_?[01])*|"
        "[+-]?(0|[1-9](_?[0-9])*)(\\.[0-9](_?[0-9])*)?([eE][+-]?[0-9](_?[0-9])*)?|"
        "[0-9]{4}-[0-9]{2}-[0-9]{2}([Tt ][0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?([Zz]|[+-][0-9]{2}:[0-9]{2})?)?|"
        "[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?");
    if (!std::regex_match(t, kForms)) return Fail("bad value " + t);
    return true;
  }

  // Reads one value; a table value fills node (an inline table).
  bool Value(Node* node, std::string* str, bool* is_string, std::vector<TomlKV>* members,
             const std::vector<std::string>& path) {
    *is_string = false;
    if (i_ >= s_.size()) return Fail("a value is missing");
    // The triple quotes must be tried before the single ones, or an opening of three would be read
    // as an empty string with a quote after it.
    if (At("\"\"\"")) return *is_string = true, MultiString(str, '"');
    if (At("'''")) return *is_string = true, MultiString(str, '\'');
    if (At("\"")) return *is_string = true, BasicString(str);
    if (At("'")) return *is_string = true, LiteralString(str);
    if (At("[")) {
      node->kind = Node::kStaticArray;
      // Frozen, so no later header or dotted key can add to an array written as a value.
      node->frozen = true;
      ++i_;
      for (;;) {
        if (!SkipArrayGap()) return false;
        // Tested at the top of the loop as well as after an item, which allows both an empty array
        // and a comma before the closing bracket.
        if (At("]")) return ++i_, true;
        Node item;
        std::string s;
        bool is;
        // Passing no member list keeps inline tables within arrays out of the key list. They are
        // still checked in full, each against its own temporary node.
        if (!Value(&item, &s, &is, nullptr, path)) return false;
        if (!SkipArrayGap()) return false;
        if (At(",")) {
          ++i_;
          continue;
        }
        if (At("]")) return ++i_, true;
        return Fail("expected , or ] in an array");
      }
    }
    if (At("{")) {
      node->kind = Node::kTable;
      ++i_;
      // Only blanks are skipped within an inline table, so a line feed where a key should stand
      // ends in an error.
      SkipWs();
      if (At("}")) return ++i_, node->frozen = true, true;
      for (;;) {
        TomlKV kv;
        kv.kv_begin = i_;
        if (!Key(&kv.path, &kv.raw_parts)) return false;
        if (!At("=")) return Fail("expected = after a key");
        ++i_;
        SkipWs();
        const size_t vb = i_;
        // The key is placed before its value is read, so a duplicate is refused at the key. The
        // table is frozen only at its closing brace, which lets "{ a.x = 1, a.y = 2 }" extend a
        // meanwhile.
        Node* leaf = Place(node, kv.path, false);
        if (!leaf) return false;
        std::vector<std::string> full = path;
        full.insert(full.end(), kv.path.begin(), kv.path.end());
        if (!Value(leaf, &kv.value, &kv.is_string, members, full)) return false;
        // Also catches strings: Value does not set a kind for them, so their node still has the
        // default kTable. Freezing it stops a later key from treating the string as a table.
        if (leaf->kind == Node::kTable) leaf->frozen = true;
        kv.raw_value = std::string(s_.substr(vb, i_ - vb));
        kv.kv_end = i_;
        kv.path = full;
        kv.member = true;
        // Members of a nested inline table were added during the Value call above and so come
        // before the member that holds them.
        if (members) members->push_back(std::move(kv));
        SkipWs();
        if (At(",")) {
          ++i_;
          SkipWs();
          if (At("}")) return Fail("trailing comma in an inline table");
          continue;
        }
        if (At("}")) return ++i_, node->frozen = true, true;
        return Fail("expected , or } in an inline table");
      }
    }
    node->kind = Node::kValue;
    return Scalar();
  }

  // The node for a key's parts below base; dotted parts make tables.
  Node* Place(Node* base, const std::vector<std::string>& parts, bool from_table_root) {
    Node* n = base;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      auto& slot = n->kids[parts[k]];
      if (!slot) {
        slot = std::make_unique<Node>();
        // A table made here may be extended by later dotted keys, and by nothing but those and
        // headers that go below it. After "[a.b]", writing "b.c = 1" under "[a]" fails, because b
        // was opened by a header and is not dotted.
        slot->dotted = true;
      } else if (slot->kind != Node::kTable || slot->frozen || !slot->dotted) {
        Fail("key " + parts[k] + " defined twice");
        return nullptr;
      }
      n = slot.get();
    }
    (void)from_table_root;
    auto& leaf = n->kids[parts.back()];
    if (leaf) {
      Fail("key " + parts.back() + " defined twice");
      return nullptr;
    }
    leaf = std::make_unique<Node>();
    return leaf.get();
  }

  bool Header(size_t line_begin) {
    TomlHeader h;
    h.begin = line_begin;
    // Decides how many brackets are expected on both sides. The two of "[[" and of "]]" must stand
    // together, with no blank between.
    h.array = At("[[");
    i_ += h.array ? 2 : 1;
    if (!Key(&h.path, nullptr)) return false;
    if (!At(h.array ? "]]" : "]")) return Fail("unclosed table header");
    i_ += h.array ? 2 : 1;
    if (!EndOfLine()) return false;
    h.end = i_;
    Node* n = &root_;
    for (size_t k = 0; k + 1 < h.path.size(); ++k) {
      auto& slot = n->kids[h.path[k]];
      if (!slot) {
        slot = std::make_unique<Node>();
        slot->implicit = true;
      }
      if (slot->kind == Node::kArrayOfTables) {
        // A path through an array of tables means its latest entry. The list is never empty, as an
        // entry is added in the same step that creates the array.
        n = slot->items.back().get();
        continue;
      }
      if (slot->kind != Node::kTable || slot->frozen) return Fail("cannot declare " + h.path[k] + " twice");
      n = slot.get();
    }
    auto& leaf = n->kids[h.path.back()];
    if (h.array) {
      if (!leaf) {
        leaf = std::make_unique<Node>();
        leaf->kind = Node::kArrayOfTables;
      } else if (leaf->kind != Node::kArrayOfTables) {
        return Fail("cannot declare " + h.path.back() + " twice");
      }
      leaf->items.push_back(std::make_unique<Node>());
      cur_ = leaf->items.back().get();
      cur_->header = true;
    } else {
      if (!leaf) {
        leaf = std::make_unique<Node>();
      } else if (leaf->kind != Node::kTable || leaf->frozen || leaf->header || leaf->dotted || !leaf->implicit) {
        return Fail("cannot declare " + h.path.back() + " twice");
      }
      leaf->header = true;
      leaf->implicit = false;
      cur_ = leaf.get();
    }
    // TopKV puts this path before the key parts of the statements that follow, up to the next
    // header.
    cur_path_ = h.path;
    in_array_table_ = h.array;
    doc_.headers.push_back(std::move(h));
    return true;
  }

  // Reads one statement outside any inline table. Everything is checked, including the line's end,
  // before anything enters doc_, so the list holds only complete statements.
  bool TopKV(size_t line_begin) {
    TomlKV kv;
    kv.stmt_begin = line_begin;
    kv.kv_begin = i_;
    std::vector<std::string> parts;
    if (!Key(&parts, &kv.raw_parts)) return false;
    if (!At("=")) return Fail("expected = after a key");
    ++i_;
    SkipWs();
    const size_t vb = i_;
    Node* leaf = Place(cur_, parts, true);
    if (!leaf) return false;
    kv.path = cur_path_;
    kv.table_key_len = cur_path_.size();
    kv.path.insert(kv.path.end(), parts.begin(), parts.end());
    std::vector<TomlKV> members;
    if (!Value(leaf, &kv.value, &kv.is_string, &members, kv.path)) return false;
    // A string's node is still of the default kind kTable, so this also closes it: after "a = 'x'"
    // both "[a]" and "a.b = 1" are refused.
    if (leaf->kind == Node::kTable) leaf->frozen = true;
    kv.raw_value = std::string(s_.substr(vb, i_ - vb));
    kv.kv_end = i_;
    if (!EndOfLine()) return false;
    kv.stmt_end = i_;
    // Entries of an array of tables are kept out of the key list: the
    // files hold none, and nothing here edits one.
    if (in_array_table_) return true;
    for (auto& m : members) {
      // Members take over the bounds of the statement, which were not known while they were being
      // read. tomlWithoutOption finds the siblings of a member by this shared start.
      m.stmt_begin = kv.stmt_begin;
      m.stmt_end = kv.stmt_end;
      m.table_key_len = kv.table_key_len;
    }
    doc_.kvs.push_back(std::move(kv));
    for (auto& m : members) doc_.kvs.push_back(std::move(m));
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string err_;
  Node root_;
  Node* cur_ = nullptr;
  std::vector<std::string> cur_path_;
  bool in_array_table_ = false;
  TomlDoc doc_;
};

base::Result<TomlDoc> ParseToml(std::string_view text) { return TomlParser(text).Run(); }

// Damaged files are still read line by line, as well as that goes.
std::string LegacyFirstValue(std::string_view text, std::string_view key) {
  // The first matching line wins whatever table it is in, since headers are not looked at.
  for (auto& line : SplitLines(text)) {
    std::string_view rest;
    if (LineSetsKeyFold(line, key, &rest)) return ParseValue(rest);
  }
  return {};
}

bool LegacyHasKey(std::string_view text, std::string_view key) {
  for (auto& line : SplitLines(text)) {
    if (LineSetsKeyFold(line, key)) return true;
  }
  return false;
}

std::map<std::string, std::string> LegacyOptions(std::string_view text) {
  std::map<std::string, std::string> m;
  bool inside = false;
  for (auto& raw : SplitLines(text)) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("[")) {
      // Any other header ends the section, so keys of later tables are not taken for options.
      inside = IsOptionsHeader(line);
      continue;
    }
    if (!inside) continue;
    size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '-')) ++i;
    if (i == 0) continue;
    // Names are lower-cased only in this fallback; the parsed path keeps them as written. When a
    // name occurs twice, the last line wins.
    std::string name = base::ToLower(line.substr(0, i));
    std::string_view rest;
    if (!LineSetsKeyFold(line, line.substr(0, i), &rest)) continue;
    m[name] = ParseValue(rest);
  }
  return m;
}

}  // namespace

namespace {

bool IsBareKey(std::string_view k) {
  // An empty key is valid TOML only in quotes, so KeyText must quote it.
  if (k.empty()) return false;
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

std::string BasicQuoted(std::string_view value) {
  std::string esc;
  // The unsigned type matters: the bytes of UTF-8 sequences lie above 0x7F and must pass through
  // unchanged instead of comparing as negative and being escaped.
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
  return "\"" + esc + "\"";
}

std::string KeyText(std::string_view key) { return IsBareKey(key) ? std::string(key) : BasicQuoted(key); }

// Every value is written as a string, so true becomes 'true'. Single quotes are preferred because
// they keep backslashes readable; the escaped form is for what they cannot hold.
std::string ValueText(std::string_view value) {
  return NeedsEscape(value) ? BasicQuoted(value) : fmt::format("'{}'", value);
}

std::string LineEnd(std::string_view text) {
  // The first line feed decides for the whole text, and a text without one gets "\n".
  size_t nl = text.find('\n');
  return nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

// Replaces the bytes from begin up to but not including end. Equal bounds insert, and an empty
// text deletes.
struct Splice {
  size_t begin, end;
  std::string with;
};

std::string Apply(std::string_view text, std::vector<Splice> edits) {
  // Edits are applied from the back, so the offsets of those still to come stay right. At the same
  // start the longer range goes first: with a key replaced at 0 to 5 and new lines inserted at 0,
  // the insertion then lands before the replaced key instead of being overwritten by it. Ranges
  // must not overlap.
  std::sort(edits.begin(), edits.end(), [](const Splice& a, const Splice& b) {
    return a.begin != b.begin ? a.begin > b.begin : a.end > b.end;
  });
  std::string out(text);
  for (const auto& e : edits) out.replace(e.begin, e.end - e.begin, e.with);
  return out;
}

std::unexpected<base::Error> Damaged(const base::Error& e) {
  return base::Fail(fmt::format("damaged TOML ({})", e.text()));
}

// An edit is handed back only when it is TOML again.
base::Result<std::string> Checked(std::string out) {
  // Catches edits that are right in themselves but clash with the rest, such as a new root key
  // whose name is already a table.
  if (auto d = ParseToml(out); !d) return base::Fail(fmt::format("edit would not be valid TOML ({})", d.error().text()));
  return out;
}

bool IsPath(const TomlKV& kv, std::initializer_list<std::string_view> want) {
  if (kv.path.size() != want.size()) return false;
  size_t k = 0;
  for (auto w : want) {
    if (kv.path[k++] != w) return false;
  }
  return true;
}

// A value that is no string is returned as written, so true gives "true" and an array its full
// source text.
std::string KVValue(const TomlKV& kv) { return kv.is_string ? kv.value : kv.raw_value; }

// A key of the root table itself, not one of an inline table.
const TomlKV* RootKey(const TomlDoc& d, std::string_view key) {
  for (const auto& kv : d.kvs) {
    if (!kv.member && kv.table_key_len == 0 && IsPath(kv, {key})) return &kv;
  }
  return nullptr;
}

base::Result<std::string> SetTopMany(std::string_view text,
                                     const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto d = ParseToml(text);
  if (!d) return Damaged(d.error());
  const std::string nl = LineEnd(text);
  std::vector<Splice> edits;
  std::string head;
  for (const auto& [k, v] : pairs) {
    const std::string line = tomlKeyLine(k, v);
    if (const TomlKV* kv = RootKey(*d, k)) {
      // Only the key and value are replaced, so a comment after them survives.
      edits.push_back({kv->kv_begin, kv->kv_end, line});
    } else {
      // New keys collect in the order of pairs and go to the very start. At the end of the text
      // they would belong to whatever table was opened last.
      head += line + nl;
    }
  }
  if (!head.empty()) edits.push_back({0, 0, head});
  return Checked(Apply(text, std::move(edits)));
}

}  // namespace

bool tomlParses(std::string_view text, std::string* why) {
  auto d = ParseToml(text);
  // why is left alone on success. readForEdit relies on this, taking an empty reason as an
  // undamaged file.
  if (!d && why) *why = d.error().text();
  return d.has_value();
}

std::string tomlKeyLine(std::string_view key, std::string_view value) {
  return KeyText(key) + " = " + ValueText(value);
}

base::Result<std::string> tomlWithOptions(std::string_view text, const std::map<std::string, std::string>& opts) {
  auto d = ParseToml(text);
  // Checked before the empty opts case, so a damaged text is reported even when there is nothing
  // to change.
  if (!d) return Damaged(d.error());
  if (opts.empty()) return std::string(text);
  const std::string nl = LineEnd(text);
  for (const auto& h : d->headers) {
    if (h.array && h.path.size() == 1 && h.path[0] == "options") return base::Fail("options is an array of tables");
  }
  const TomlHeader* header = nullptr;
  for (const auto& h : d->headers) {
    // At most one header can match, as the parser refuses a second "[options]".
    if (!h.array && h.path == std::vector<std::string>{"options"}) header = &h;
  }
  std::vector<Splice> edits;
  if (header) {
    // A table of its own: entries rewritten where they stand, new ones
    // after its last entry.
    size_t insert_at = header->end;
    std::set<std::string> done;
    for (const auto& kv : d->kvs) {
      if (kv.member || kv.table_key_len != 1 || kv.path[0] != "options") continue;
      // Moved on before the size test below, so entries with deeper dotted keys also count. New
      // lines thus follow the last entry and stay ahead of the next header.
      insert_at = std::max(insert_at, kv.stmt_end);
      if (kv.path.size() != 2) continue;
      auto it = opts.find(kv.path[1]);
      if (it == opts.end()) continue;
      edits.push_back({kv.kv_begin, kv.kv_end, tomlKeyLine(it->first, it->second)});
      done.insert(it->first);
    }
    std::string add;
    for (const auto& [k, v] : opts) {
      if (!done.contains(k)) add += tomlKeyLine(k, v) + nl;
    }
    if (!add.empty()) {
      // If the text ends without a line feed, the new line would otherwise be glued to the last
      // entry.
      if (insert_at == text.size() && !text.empty() && text.back() != '\n') add = nl + add;
      edits.push_back({insert_at, insert_at, add});
    }
    return Checked(Apply(text, std::move(edits)));
  }
  // Written as dotted keys or an inline table of the root, or not at all:
  // those statements move into one [options] table at the end.
  std::vector<std::pair<std::string, std::string>> lines;  // name ("" if dotted deeper), line
  std::set<size_t> dropped;
  for (const auto& kv : d->kvs) {
    if (kv.table_key_len != 0 || kv.path.empty() || kv.path[0] != "options") continue;
    if (!kv.member) {
      // The name is taken by a string, number or array, which cannot be turned into a table
      // without losing it.
      if (kv.path.size() == 1 && !kv.raw_value.starts_with("{")) return base::Fail("options is not a table");
      if (dropped.insert(kv.stmt_begin).second) edits.push_back({kv.stmt_begin, kv.stmt_end, ""});
      // The inline table gives no line of its own; its members follow in the list and are carried
      // over one by one.
      if (kv.path.size() == 1) continue;
      // Drops the leading "options" part. "options.a = 1" becomes "a = 1" with the name a, while
      // "options.a.b = 1" becomes "a.b = 1" with an empty name, so opts cannot replace it.
      std::vector<std::string> rest(kv.raw_parts.begin() + 1, kv.raw_parts.end());
      lines.push_back({kv.path.size() == 2 ? kv.path[1] : "", base::Join(rest, ".") + " = " + kv.raw_value});
      continue;
    }
    // A direct member has exactly one path part more than it has written parts. Deeper ones are
    // skipped because the raw value of the member or statement around them already contains them.
    if (kv.path.size() != kv.raw_parts.size() + 1) continue;  // inside a nested inline table
    lines.push_back({kv.path.size() == 2 ? kv.path[1] : "", base::Join(kv.raw_parts, ".") + " = " + kv.raw_value});
  }
  std::set<std::string> done;
  for (auto& [name, line] : lines) {
    auto it = opts.find(name);
    if (name.empty() || it == opts.end()) continue;
    line = tomlKeyLine(it->first, it->second);
    done.insert(name);
  }
  for (const auto& [k, v] : opts) {
    if (!done.contains(k)) lines.push_back({k, tomlKeyLine(k, v)});
  }
  // A blank line before the new table, and no line feed after it.
  std::vector<std::string> out = base::Split(Apply(text, std::move(edits)), "\n");
  // Text ending in a line feed splits into a last empty piece, which already serves as the blank
  // line: "a = 1\n" becomes "a = 1\n\n[options]".
  if (!base::TrimSpace(out.back()).empty()) out.push_back("");
  out.push_back("[options]");
  for (const auto& l : lines) out.push_back(l.second);
  return Checked(base::Join(out, "\n"));
}

base::Result<std::string> tomlWithoutOption(std::string_view text, std::string_view key) {
  auto d = ParseToml(text);
  if (!d) return Damaged(d.error());
  std::vector<Splice> edits;
  for (const auto& kv : d->kvs) {
    if (kv.table_key_len > 1 || !IsPath(kv, {"options", key})) continue;
    if (!kv.member) {
      // Removes the whole line, including a comment behind the value.
      edits.push_back({kv.stmt_begin, kv.stmt_end, ""});
      continue;
    }
    if (kv.table_key_len != 0) continue;
    // One member of "options = {...}": the table is written again without it.
    const TomlKV* parent = nullptr;
    std::vector<std::string> keep;
    for (const auto& o : d->kvs) {
      if (o.stmt_begin != kv.stmt_begin) continue;
      if (!o.member && IsPath(o, {"options"})) parent = &o;
      // Nested members are left out, since the raw value of the member holding them brings them
      // along.
      if (o.member && o.path.size() == o.raw_parts.size() + 1 && &o != &kv) {
        keep.push_back(base::Join(o.raw_parts, ".") + " = " + o.raw_value);
      }
    }
    if (!parent) continue;
    // Removing a from "options = { a = 'x', b = 'y' }" leaves "options = { b = 'y' }". Removing
    // the last member leaves an empty table rather than deleting the statement.
    const std::string body = keep.empty() ? "{}" : "{ " + base::Join(keep, ", ") + " }";
    edits.push_back({parent->kv_begin, parent->kv_end, base::Join(parent->raw_parts, ".") + " = " + body});
  }
  if (edits.empty()) return std::string(text);
  return Checked(Apply(text, std::move(edits)));
}

base::Result<std::string> tomlWithTopLevel(std::string_view text, std::string_view key, std::string_view value) {
  return SetTopMany(text, {{std::string(key), std::string(value)}});
}

base::Result<std::string> tomlWithoutTopLevel(std::string_view text, std::string_view key) {
  auto d = ParseToml(text);
  if (!d) return Damaged(d.error());
  const TomlKV* kv = RootKey(*d, key);
  // A key that is not there is no error; the text comes back unchanged.
  if (!kv) return std::string(text);
  return Checked(Apply(text, {{kv->stmt_begin, kv->stmt_end, ""}}));
}

base::Result<std::string> tomlMergeServer(std::string_view text, const ServerConfig& c) {
  std::string relay(base::TrimSpace(c.Relay));
  // Without a relay one is derived from the host. All three keys are written even when empty, so
  // values of an earlier server do not linger.
  if (relay.empty() && !c.Host.empty()) relay = relayFor(c.Host);
  return SetTopMany(text, {{"rendezvous_server", c.Host}, {"relay-server", relay}, {"key", c.Key}});
}

// Collects the values of every key whose last part matches, whatever table it is in. On parsed
// text the name must match exactly; the fallback for damaged text ignores case.
std::vector<std::string> tomlValues(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  auto d = ParseToml(text);
  if (!d) {
    for (auto& line : SplitLines(text)) {
      std::string_view rest;
      if (LineSetsKeyFold(line, key, &rest)) out.push_back(ParseValue(rest));
    }
    return out;
  }
  for (const auto& kv : d->kvs) {
    if (!kv.path.empty() && kv.path.back() == key) out.push_back(KVValue(kv));
  }
  return out;
}

std::string tomlFirstValue(std::string_view text, std::string_view key) {
  auto d = ParseToml(text);
  if (!d) return LegacyFirstValue(text, key);
  for (const auto& kv : d->kvs) {
    if (!kv.path.empty() && kv.path.back() == key) return KVValue(kv);
  }
  return {};
}

bool tomlHasKey(std::string_view text, std::string_view key) {
  auto d = ParseToml(text);
  if (!d) return LegacyHasKey(text, key);
  for (const auto& kv : d->kvs) {
    if (!kv.path.empty() && kv.path.back() == key) return true;
  }
  return false;
}

std::map<std::string, std::string> parseOptionsSection(std::string_view text) {
  auto d = ParseToml(text);
  if (!d) return LegacyOptions(text);
  std::map<std::string, std::string> m;
  for (const auto& kv : d->kvs) {
    // The three spellings of an option, under [options], as "options.x" and within "options =
    // {...}", all have a path of two parts. Deeper keys are left out, as the map has no place for
    // them.
    if (kv.table_key_len <= 1 && kv.path.size() == 2 && kv.path[0] == "options") m[kv.path[1]] = KVValue(kv);
  }
  return m;
}

// --- files -----------------------------------------------------------------

std::mutex& ConfigFilesLock() {
  // Created on the first call. The functions in this part of the package do not lock it
  // themselves, so a caller that holds it can use them without blocking itself.
  static std::mutex mu;
  return mu;
}

base::Result<std::string> readCopyFile(const Path& p) {
  auto r = sys::ReadFileCapped(p);
  // Detection looks at these files every few seconds: one line a minute.
  if (!r && r.error().Is(base::kTooLarge)) agentlog::Dropped("Orvid RD oversized file taken as damaged", r.error().text());
  return r;
}

base::Result<EditText> readForEdit(const Path& p) {
  auto r = readCopyFile(p);
  if (!r) {
    // A missing file is an empty, undamaged text, so an edit can create it.
    if (r.error().Is(base::kNotFound)) return EditText{};
    if (r.error().Is(base::kTooLarge)) {
      // Too large a file counts as damaged rather than as a failure, which leads editedCopyText to
      // start from an empty text.
      return EditText{"", fmt::format("larger than {} bytes", sys::kSmallFileCap)};
    }
    // Other read errors are passed on. Treating them as an empty file would replace settings that
    // may be intact but cannot be read just now.
    return std::unexpected(r.error());
  }
  EditText e{std::move(*r), ""};
  (void)tomlParses(e.text, &e.damaged);
  return e;
}

// Returns the new text and writes nothing. edit may be called twice, first with the current text
// and then with an empty one, so it must not carry anything over from a failed first call.
base::Result<std::string> editedCopyText(const Path& p, std::string_view what,
                                         const std::function<base::Result<std::string>(std::string_view)>& edit) {
  auto cur = readForEdit(p);
  if (!cur) return std::unexpected(cur.error());
  const std::string name = base::PathU8(p.filename());
  std::string text = std::move(cur->text);
  if (!cur->damaged.empty()) {
    agentlog::Warn("{} is damaged ({}) — written afresh", name, cur->damaged);
    text.clear();
  }
  auto out = edit(text);
  // Tried again only if there was text, since a failure on empty text would just repeat.
  if (!out && !text.empty()) {
    agentlog::Warn("{} cannot take {} ({}) — written afresh", name, what, out.error().text());
    out = edit("");
  }
  return out;
}

base::Result<Path> configDir() {
  Path root = BundleRoot();
  if (root.empty()) return base::Fail("bundle root empty");
  return root / "AppData" / "Roaming" / "RustDesk" / "config";
}

base::Result<Path> rustDesk2Path() {
  auto d = configDir();
  if (!d) return std::unexpected(d.error());
  // Getting this path creates the folders, unlike rustDeskTomlPath. Callers that only read go
  // through configDir instead.
  if (auto st = sys::CreateDirs(*d, 0755); !st) return std::unexpected(st.error());
  return *d / "RustDesk2.toml";
}

base::Result<Path> rustDeskTomlPath() {
  auto d = configDir();
  if (!d) return std::unexpected(d.error());
  return *d / "RustDesk.toml";
}

// Best effort: the outcome is not reported, so a write that follows must check its own result.
void clearRustDesk2ReadOnly() {
  auto p = rustDesk2Path();
  if (!p) return;
#ifdef _WIN32
  sys::Command cmd = sys::ToolCommand("attrib", {"-R", base::PathU8(*p)});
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
  return readCopyFile(*d / "RustDesk2.toml");
}

std::string readRustDeskToml() {
  auto p = rustDeskTomlPath();
  return p ? ReadOrEmpty(*p) : std::string();
}

std::string readTomlPasswordField(const Path& path) {
  auto r = readCopyFile(path);
  if (!r) return {};
  return tomlFirstValue(*r, "password");
}

std::string sandboxPasswordValue() {
  auto d = configDir();
  if (!d) return {};
  std::string v = readTomlPasswordField(*d / "RustDesk.toml");
  // The second file is asked only when the first gives no password, which includes a first file
  // that cannot be read.
  if (v.empty()) v = readTomlPasswordField(*d / "RustDesk2.toml");
  return v;
}

std::string sandboxSaltValue() {
  std::string text = readRustDeskToml();
  if (auto d = ParseToml(text)) {
    const TomlKV* kv = RootKey(*d, "salt");
    // On parsed text only a string directly in the root table counts, not a salt in another table
    // or of another type.
    return kv && kv->is_string ? kv->value : std::string();
  }
  for (auto& line : SplitLines(text)) {
    std::string_view rest;
    if (!LineSetsKeyFold(line, "salt", &rest)) continue;
    std::string_view r = base::TrimSpace(rest);
    // The fallback is stricter than ParseValue: the value must be quoted and the quote closed,
    // otherwise the salt counts as absent.
    if (r.empty() || (r.front() != '\'' && r.front() != '"')) return {};
    size_t end = r.find_first_of("'\"", 1);
    if (end == std::string_view::npos) return {};
    return std::string(base::TrimSpace(r.substr(1, end - 1)));
  }
  return {};
}

// A salt alone is enough to count as configured.
bool sandboxPasswordConfigured() { return !sandboxPasswordValue().empty() || !sandboxSaltValue().empty(); }

std::string readIDFromConfig() {
  auto d = configDir();
  if (!d) return {};
  for (const char* name : {"RustDesk.toml", "RustDesk2.toml"}) {
    auto r = readCopyFile(*d / name);
    if (!r) continue;
    const std::vector<std::string> values = tomlValues(*r, "id");
    // Two passes over the same file, so an ID of the platform's form wins even if a numeric one
    // stands before it. The file order ranks higher still: a usable numeric ID in the first file
    // is returned without opening the second.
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
  // Strips quotes that are part of the value itself, after the parser has already removed the TOML
  // ones.
  auto clean = [](std::string v) { return std::string(base::Trim(base::TrimSpace(v), "'\" \t")); };
  const std::string c = clean(tomlFirstValue(text, "custom-rendezvous-server"));
  const std::string r = clean(tomlFirstValue(text, "rendezvous_server"));
  // A host of ours wins in either key, with the custom one asked first. If neither is ours, the
  // custom value is returned unless it is empty.
  if (IsOurRendezvousHost(c)) return c;
  if (IsOurRendezvousHost(r)) return r;
  return c.empty() ? r : c;
}

std::string parseKeyFromTOML(std::string_view text) {
  if (auto d = ParseToml(text)) {
    std::string in_options, top;
    for (const auto& kv : d->kvs) {
      // The name "key" occurs both in the root and among the options, so the table must be looked
      // at here; tomlFirstValue would return whichever stands first.
      if (kv.table_key_len <= 1 && IsPath(kv, {"options", "key"})) in_options = normalizeKey(KVValue(kv));
      if (!kv.member && kv.table_key_len == 0 && IsPath(kv, {"key"})) top = normalizeKey(KVValue(kv));
    }
    return in_options.empty() ? top : in_options;
  }
  bool inside = false;
  std::string in_options, other;
  for (auto& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.starts_with("[")) {
      inside = base::EqualFold(line, "[options]");
      continue;
    }
    // Only a prefix test; the check for "=" below drops longer names such as "keys".
    if (!base::StartsWithFold(line, "key")) continue;
    std::string_view rest = line.substr(3);
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (i >= rest.size() || rest[i] != '=') continue;
    std::string v = normalizeKey(LegacyFirstValue(line, "key"));
    if (inside) {
      // Within the section the last non-empty value wins. Outside it the first non-empty one is
      // kept, whatever table it stands in.
      if (!v.empty()) in_options = v;
    } else if (other.empty()) {
      other = v;
    }
  }
  return in_options.empty() ? other : in_options;
}

}  // namespace orvid::rustdesk
