#include "internal/resources/sitelist_xml.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/resources/sitelist.h"

namespace orvid::resources {

namespace {

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<Node> children;
  std::string text;  // the element's own character data, children's left out

  const std::string* Attr(std::string_view n) const {
    for (const auto& [k, v] : attrs) {
      if (k == n) return &v;
    }
    return nullptr;
  }
};

constexpr int kMaxDepth = 64;

// The encoding a declaration names at the start of 8-bit text, lower case;
// empty when there is no declaration or it names none.
std::string DeclaredEncoding(std::string_view in) {
  if (!in.starts_with("<?xml")) return "";
  const auto end = in.find("?>");
  const std::string_view decl = in.substr(0, end);
  const auto at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  size_t i = at + 8;
  auto space = [&] {
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '\t' || decl[i] == '\r' || decl[i] == '\n')) ++i;
  };
  space();
  if (i >= decl.size() || decl[i] != '=') return "";
  ++i;
  space();
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return "";
  const char q = decl[i++];
  const auto close = decl.find(q, i);
  if (close == std::string_view::npos) return "";
  return base::ToLower(decl.substr(i, close - i));
}

base::Result<std::string> FromUtf16Bytes(std::string_view in, bool big_endian) {
  if (in.size() % 2 != 0) return base::Fail("encoding: UTF-16 text of an odd length");
  std::u16string u;
  u.reserve(in.size() / 2);
  for (size_t i = 0; i < in.size(); i += 2) {
    const auto a = static_cast<unsigned char>(in[i]);
    const auto b = static_cast<unsigned char>(in[i + 1]);
    u.push_back(static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a));
  }
  return base::FromUtf16(u);
}

// The document as UTF-8, found as an XML reader finds it: a byte-order mark
// decides, else the first bytes of a declaration in UTF-16, else the
// declaration's encoding. Windows PowerShell 5.1 writes lists as UTF-16LE
// with a mark while the declaration still says UTF-8. A text in an encoding
// not read here is an error of its own, never an empty list.
base::Result<std::string> Decode(std::string_view in) {
  if (in.starts_with("\xEF\xBB\xBF")) return std::string(in.substr(3));
  if (in.starts_with(std::string_view("\x00\x00\xFE\xFF", 4)) || in.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) {
    return base::Fail("encoding: UTF-32 not read");
  }
  if (in.starts_with("\xFF\xFE")) return FromUtf16Bytes(in.substr(2), false);
  if (in.starts_with("\xFE\xFF")) return FromUtf16Bytes(in.substr(2), true);
  if (in.starts_with(std::string_view("<\0?\0", 4))) return FromUtf16Bytes(in, false);
  if (in.starts_with(std::string_view("\0<\0?", 4))) return FromUtf16Bytes(in, true);
  const std::string enc = DeclaredEncoding(in);
  if (enc.empty() || enc == "utf-8" || enc == "utf8" || enc == "us-ascii" || enc == "ascii") {
    // As a strict reader does: a list saved in a code page (Set-Content of
    // Windows PowerShell 5.1) under a UTF-8 declaration, or none, is no XML.
    const bool ascii = enc == "us-ascii" || enc == "ascii";
    for (size_t i = 0; i < in.size(); ++i) {
      if (ascii && static_cast<unsigned char>(in[i]) >= 0x80) {
        return base::Fail(fmt::format("XML: a byte not in {} at byte {}", enc, i));
      }
    }
    if (!base::ValidUtf8(in)) {
      return base::Fail(fmt::format("XML: text not in UTF-8 ({})", enc.empty() ? "no encoding declared" : "declared " + enc));
    }
    return std::string(in);
  }
  if (enc == "iso-8859-1" || enc == "latin1") {
    std::string out;
    for (const char c : in) base::AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
  }
  // The other single-byte code pages keep ASCII as it is; the portals'
  // entries are ASCII, and whatever else such a list spells matches none.
  if (enc.starts_with("windows-125") || enc.starts_with("iso-8859-") || enc == "koi8-r" || enc == "cp866" ||
      enc == "ibm866") {
    std::string out;
    for (const char c : in) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        base::AppendUtf8(out, 0xFFFD);
      }
    }
    return out;
  }
  return base::Fail("encoding: " + enc + " not read");
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  base::Result<Node> Document() {
    if (auto st = Misc(true); !st) return std::unexpected(st.error());
    if (!Peek('<')) return std::unexpected(Err("no root element"));
    Node root;
    if (auto st = Element(root, 0); !st) return std::unexpected(st.error());
    if (auto st = Misc(false); !st) return std::unexpected(st.error());
    if (pos_ != in_.size()) return std::unexpected(Err("text after the root element"));
    return root;
  }

 private:
  base::Error Err(std::string_view what) const { return base::Error(fmt::format("XML: {} at byte {}", what, pos_)); }

  bool Peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  bool At(std::string_view s) const { return in_.substr(pos_).starts_with(s); }
  static bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void SkipSpace() {
    while (pos_ < in_.size() && Space(in_[pos_])) ++pos_;
  }
  static bool NameChar(char c) {
    return !(Space(c) || c == '<' || c == '>' || c == '/' || c == '=' || c == '"' || c == '\'' || c == '&' ||
             c == '?' || c == '!');
  }

  // A comment, from its "<!--": "--" may stand only in its end, and the end
  // is no "--->".
  base::Status Comment() {
    const size_t start = pos_;
    pos_ += 4;
    const auto dashes = in_.find("--", pos_);
    if (dashes == std::string_view::npos) return base::Fail(Err("comment without end"));
    pos_ = dashes;
    if (dashes + 2 >= in_.size() || in_[dashes + 2] != '>') {
      pos_ = start;
      return base::Fail(Err("'--' inside a comment"));
    }
    pos_ = dashes + 3;
    return base::Ok();
  }

  // Up to and past the closing text; false when it never comes.
  bool SkipPast(std::string_view end) {
    const auto at = in_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  // Comments, processing instructions and white space; in the prolog also
  // the XML declaration and a document type declaration.
  base::Status Misc(bool prolog) {
    for (;;) {
      SkipSpace();
      if (At("<!--")) {
        if (auto st = Comment(); !st) return st;
      } else if (At("<?")) {
        if (!SkipPast("?>")) return base::Fail(Err("processing instruction without end"));
      } else if (prolog && At("<!DOCTYPE")) {
        // Entities a declaration might define are not expanded: an entity
        // reference later is an error, so a list means what it spells.
        int depth = 0;
        for (; pos_ < in_.size(); ++pos_) {
          if (in_[pos_] == '[') ++depth;
          if (in_[pos_] == ']') --depth;
          if (in_[pos_] == '>' && depth <= 0) break;
        }
        if (pos_ >= in_.size()) return base::Fail(Err("document type without end"));
        ++pos_;
      } else {
        return base::Ok();
      }
    }
  }

  base::Result<std::string> Name() {
    const size_t start = pos_;
    while (pos_ < in_.size() && NameChar(in_[pos_])) ++pos_;
    if (pos_ == start) return std::unexpected(Err("a name expected"));
    return std::string(in_.substr(start, pos_ - start));
  }

  // Character data up to the next '<' (or up to quote in an attribute), with
  // the five predefined entities and character references decoded.
  base::Status Chars(std::string& out, char quote) {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (quote != 0 ? c == quote : c == '<') return base::Ok();
      if (quote != 0 && c == '<') return base::Fail(Err("'<' in an attribute value"));
      if (c != '&') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      const auto semi = in_.find(';', pos_);
      if (semi == std::string_view::npos || semi - pos_ > 12) return base::Fail(Err("a broken entity reference"));
      const std::string_view ent = in_.substr(pos_ + 1, semi - pos_ - 1);
      if (ent == "amp") {
        out.push_back('&');
      } else if (ent == "lt") {
        out.push_back('<');
      } else if (ent == "gt") {
        out.push_back('>');
      } else if (ent == "quot") {
        out.push_back('"');
      } else if (ent == "apos") {
        out.push_back('\'');
      } else if (ent.size() > 1 && ent[0] == '#') {
        std::uint32_t cp = 0;
        const bool hex = ent[1] == 'x';
        const std::string_view digits = ent.substr(hex ? 2 : 1);
        const char* const end = digits.data() + digits.size();
        const auto [stop, ec] = std::from_chars(digits.data(), end, cp, hex ? 16 : 10);
        if (digits.empty() || stop != end || ec == std::errc::invalid_argument) {
          return base::Fail(Err("a broken character reference"));
        }
        if (ec != std::errc() || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return base::Fail(Err("a character reference out of range"));
        }
        base::AppendUtf8(out, static_cast<char32_t>(cp));
      } else {
        return base::Fail(Err("an unknown entity &" + std::string(ent) + ";"));
      }
      pos_ = semi + 1;
    }
    return base::Fail(Err(quote != 0 ? "an attribute value without end" : "an element without end"));
  }

  base::Status Element(Node& node, int depth) {
    if (depth > kMaxDepth) return base::Fail(Err("elements nested too deep"));
    ++pos_;  // '<'
    auto name = Name();
    if (!name) return std::unexpected(name.error());
    node.name = std::move(*name);
    for (;;) {
      const size_t before = pos_;
      SkipSpace();
      if (At("/>")) {
        pos_ += 2;
        return base::Ok();
      }
      if (Peek('>')) {
        ++pos_;
        break;
      }
      if (pos_ == before) return base::Fail(Err("white space expected in a start tag"));
      auto attr = Name();
      if (!attr) return std::unexpected(attr.error());
      SkipSpace();
      if (!Peek('=')) return base::Fail(Err("'=' expected after an attribute name"));
      ++pos_;
      SkipSpace();
      if (!Peek('"') && !Peek('\'')) return base::Fail(Err("a quoted attribute value expected"));
      const char quote = in_[pos_++];
      std::string value;
      if (auto st = Chars(value, quote); !st) return st;
      ++pos_;
      if (node.Attr(*attr) != nullptr) return base::Fail(Err("attribute " + *attr + " given twice"));
      node.attrs.emplace_back(std::move(*attr), std::move(value));
    }
    for (;;) {
      if (auto st = Chars(node.text, 0); !st) return st;
      if (At("</")) {
        pos_ += 2;
        auto end = Name();
        if (!end) return std::unexpected(end.error());
        if (*end != node.name) return base::Fail(Err("</" + *end + "> closes <" + node.name + ">"));
        SkipSpace();
        if (!Peek('>')) return base::Fail(Err("'>' expected in an end tag"));
        ++pos_;
        return base::Ok();
      }
      if (At("<!--")) {
        if (auto st = Comment(); !st) return st;
      } else if (At("<![CDATA[")) {
        pos_ += 9;
        const auto end = in_.find("]]>", pos_);
        if (end == std::string_view::npos) return base::Fail(Err("CDATA without end"));
        node.text.append(in_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (At("<?")) {
        if (!SkipPast("?>")) return base::Fail(Err("processing instruction without end"));
      } else if (At("<!")) {
        return base::Fail(Err("a declaration inside an element"));
      } else {
        Node child;
        if (auto st = Element(child, depth + 1); !st) return st;
        node.children.push_back(std::move(child));
      }
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

bool IsTrue(const std::string* v) { return v != nullptr && base::EqualFold(base::TrimSpace(*v), "true"); }

// "HTTPS://Portal.Example:8080/Path/" gives {"portal.example:8080", "/Path"}: a
// port names another site.
std::optional<ieModeEntry> EntryOf(std::string_view url) {
  const std::string_view t = base::TrimSpace(url);
  const bool http = base::StartsWithFold(t, "http://");
  const std::string u = stripURLProtocol(t);
  const size_t slash = u.find('/');
  std::string host(base::TrimRight(base::ToLower(std::string_view(u).substr(0, slash)), "."));
  // The default port of the scheme (https where none is given) names the
  // host itself.
  if (const std::string_view dflt = http ? ":80" : ":443"; host.ends_with(dflt)) {
    host.resize(host.size() - dflt.size());
    host = std::string(base::TrimRight(host, "."));
  }
  std::string path = slash == std::string::npos ? std::string() : std::string(base::TrimRight(u.substr(slash), "/"));
  if (host.empty()) return std::nullopt;
  return ieModeEntry{std::move(host), std::move(path)};
}

void Version2(const Node& root, std::vector<ieModeEntry>& out) {
  for (const Node& site : root.children) {
    if (site.name != "site") continue;
    const std::string* url = site.Attr("url");
    if (url == nullptr) continue;
    bool ie = false;
    for (const Node& c : site.children) {
      // Only IE11 sends a site to Internet Explorer mode; None and MSEdge,
      // like no open-in at all, keep it in Edge.
      if (c.name == "open-in") ie = base::EqualFold(base::TrimSpace(c.text), "IE11");
    }
    // An entry kept in Edge counts too: a more specific one overrides an
    // IE11 entry above it.
    if (auto e = EntryOf(*url)) {
      e->ie = ie;
      out.push_back(std::move(*e));
    }
  }
}

void Version1(const Node& root, std::vector<ieModeEntry>& out) {
  for (const Node& section : root.children) {
    if (section.name != "emie" && section.name != "docMode") continue;
    for (const Node& domain : section.children) {
      if (domain.name != "domain") continue;
      auto host = EntryOf(domain.text);
      if (!host) continue;
      const bool domainIn = !IsTrue(domain.Attr("exclude")) && !IsTrue(domain.Attr("doNotTransition"));
      out.push_back(ieModeEntry{host->host, "", domainIn});
      for (const Node& path : domain.children) {
        if (path.name != "path") continue;
        const std::string* ex = path.Attr("exclude");
        const bool in = (ex != nullptr ? !IsTrue(ex) : domainIn) && !IsTrue(path.Attr("doNotTransition"));
        std::string p(base::TrimRight(base::TrimSpace(path.text), "/"));
        if (!p.empty()) out.push_back(ieModeEntry{host->host, p.front() == '/' ? p : "/" + p, in});
      }
    }
  }
}

}  // namespace

base::Result<std::vector<ieModeEntry>> parseSiteListIEEntries(std::string_view xml) {
  auto text = Decode(xml);
  if (!text) return std::unexpected(text.error());
  // Control characters are no XML characters.
  for (size_t i = 0; i < text->size(); ++i) {
    const auto c = static_cast<unsigned char>((*text)[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return base::Fail(fmt::format("XML: a control character at byte {}", i));
    }
  }
  Reader r(*text);
  auto doc = r.Document();
  if (!doc) return std::unexpected(doc.error());
  std::vector<ieModeEntry> out;
  if (doc->name == "site-list") {
    Version2(*doc, out);
  } else if (doc->name == "rules") {
    Version1(*doc, out);
  } else {
    return base::Fail("XML: <" + doc->name + "> is no site list");
  }
  return out;
}

bool siteListServes(const std::vector<ieModeEntry>& entries, std::string_view portal_entry) {
  auto want = EntryOf(portal_entry);
  if (!want) return false;
  std::optional<std::pair<size_t, size_t>> best;  // host and path length of the most specific so far
  bool ie = false;
  for (const auto& e : entries) {
    const bool host = want->host == e.host ||
                      (want->host.size() > e.host.size() && want->host.ends_with(e.host) &&
                       want->host[want->host.size() - e.host.size() - 1] == '.');
    if (!host) continue;
    const std::string_view p = want->path;
    if (!e.path.empty() &&
        !(base::StartsWithFold(p, e.path) && (p.size() == e.path.size() || p[e.path.size()] == '/'))) {
      continue;
    }
    const std::pair<size_t, size_t> rank{e.host.size(), e.path.size()};
    if (!best || rank > *best) {
      best = rank;
      ie = e.ie;
    } else if (rank == *best) {
      ie = ie && e.ie;
    }
  }
  return best && ie;
}

}  // namespace orvid::resources
