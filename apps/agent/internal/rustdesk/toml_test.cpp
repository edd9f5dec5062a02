/*
 * Pins down, by exact strings, how the TOML edit functions change a configuration text and how the
 * readers take values out of one. An edit takes the whole text and gives back either the new text
 * or an error, so the early tests compare complete outputs, line ends included. The last test
 * sends one table of valid files and one of damaged files through the edits, then hands inputs,
 * outputs and read values to Python's tomllib as a second opinion. That step runs only where the
 * interpreter exists; the checks made in C++ before it count either way.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/rustdesk/rustdesk.h"
#include "internal/sys/process.h"
#include "testing/helpers.h"

namespace orvid::rustdesk {
namespace {

const ServerConfig kCfg{"10.0.0.5", "", "KEY", "", ""};

// Keys already present are rewritten where they stand, and missing ones go to the very top, since
// a line added after a table header would belong to that table. In the last case only key is
// missing at the root, so it lands above the two lines that were already there.
TEST(Toml, MergeServerKeys) {
  struct Case {
    const char* name;
    std::string in;
    // An empty want stands for "must be refused". A case whose correct output is empty text can't
    // be expressed in this table.
    std::string want;
  };
  const Case cases[] = {
      {"empty text", "", "rendezvous_server = '10.0.0.5'\nrelay-server = '10.0.0.5:21117'\nkey = 'KEY'\n"},
      {"keys go ahead of tables", "[options]\nfoo = 'x'",
       "rendezvous_server = '10.0.0.5'\nrelay-server = '10.0.0.5:21117'\nkey = 'KEY'\n[options]\nfoo = 'x'"},
      {"replaced in place, indentation and CRLF kept, key_pair kept",
       "  key='old'\r\nkey_pair = [1]\r\nrendezvous_server = 'a'\r\nrelay-server = 'b'",
       "  key = 'KEY'\r\nkey_pair = [1]\r\nrendezvous_server = '10.0.0.5'\r\nrelay-server = '10.0.0.5:21117'"},
      {"a duplicate key is damage: refused", "key = 'a'\nother = 1\nkey = 'b'\nrendezvous_server = 'x'\nrelay-server = 'y'",
       ""},
      {"a key in options is another key",
       "rendezvous_server = 'x'\nrelay-server = 'y'\n[options]\nkey = 'z'",
       "key = 'KEY'\nrendezvous_server = '10.0.0.5'\nrelay-server = '10.0.0.5:21117'\n[options]\nkey = 'z'"},
  };
  for (const auto& c : cases) {
    auto r = tomlMergeServer(c.in, kCfg);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // With no host there is nothing to derive a relay from, so relay-server comes out as '' and not
  // as ':21117'.
  EXPECT_EQ(tomlMergeServer("", ServerConfig{}).value_or(""), "rendezvous_server = ''\nrelay-server = ''\nkey = ''\n");
}

// Entries are added at the end of the [options] table, ahead of the next header. If there is no
// such table, a blank line and a new one are appended. The added last line gets a line feed only
// where the text around it calls for one, which is why the first outputs end without it.
TEST(Toml, EnsureOptions) {
  const std::map<std::string, std::string> one{{"approve-mode", "click"}};
  struct Case {
    const char* name;
    std::string in;
    // Empty again means that the edit must fail, as for the duplicate entry in the last case.
    std::string want;
  };
  const Case cases[] = {
      {"empty text", "", "\n[options]\napprove-mode = 'click'"},
      {"no table, text without final line feed", "a = 1", "a = 1\n\n[options]\napprove-mode = 'click'"},
      {"a capitalised table is another table", "[OPTIONS]\napprove-mode = 'password'\nx = 'y'",
       "[OPTIONS]\napprove-mode = 'password'\nx = 'y'\n\n[options]\napprove-mode = 'click'"},
      {"inserted before the next table; its own entry untouched",
       "[options]\nx = 'y'\n[other]\napprove-mode = 'keep'",
       "[options]\nx = 'y'\napprove-mode = 'click'\n[other]\napprove-mode = 'keep'"},
      {"final line feed inside options", "[options]\nx = 'y'\n", "[options]\nx = 'y'\napprove-mode = 'click'\n"},
      {"duplicate entries are damage: refused", "[options]\napprove-mode = 'a'\napprove-mode = 'b'", ""},
  };
  for (const auto& c : cases) {
    auto r = tomlWithOptions(c.in, one);
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // Nothing to set: the text as it is; text that is not TOML is refused all the same.
  EXPECT_EQ(tomlWithOptions("a = 1\r\n", {}).value_or("refused"), "a = 1\r\n");
  EXPECT_FALSE(tomlWithOptions("x\r\ny", {}));
}

// Folds a result into one string, so that a single comparison covers both outcomes and a failed
// test prints the reason for a refusal.
std::string Shown(const base::Result<std::string>& r) { return r ? *r : "refused: " + r.error().text(); }

TEST(Toml, TopLevelSetAndClear) {
  EXPECT_EQ(Shown(tomlWithTopLevel("", "password", "p")), "password = 'p'\n");
  // $1 and $& are replacement references in std::regex_replace; the value has to arrive in the
  // file as plain characters. The new line also goes above existing text, which keeps its missing
  // final line feed.
  EXPECT_EQ(Shown(tomlWithTopLevel("a = 1", "password", "p$1$&")), "password = 'p$1$&'\na = 1");
  // Keys are case-sensitive, and the top level is the root table only.
  EXPECT_EQ(Shown(tomlWithTopLevel("Password = 'x'\n[t]\npassword=\"y\"", "password", "n")),
            "password = 'n'\nPassword = 'x'\n[t]\npassword=\"y\"");
  // Only the key and value are rewritten: the trailing comment survives, while the spacing around
  // the equals sign becomes uniform.
  EXPECT_EQ(Shown(tomlWithTopLevel("a = 1\npassword='x' # c\n", "password", "n")), "a = 1\npassword = 'n' # c\n");
  // Clearing takes the line together with its own line end, here CRLF, so no blank line is left
  // behind.
  EXPECT_EQ(Shown(tomlWithoutTopLevel("a = 1\nsalt = 'x'\r\nb = 2", "salt")), "a = 1\nb = 2");
  EXPECT_EQ(Shown(tomlWithoutTopLevel("a = 1\nb = 2", "salt")), "a = 1\nb = 2");
  // A key cut from its value by a line break is no statement: refused, not half-cleared.
  EXPECT_TRUE(Shown(tomlWithoutTopLevel("salt\n= 'x'\nb = 2", "salt")).starts_with("refused: damaged TOML"));
}

// A TOML literal string in single quotes can hold neither a single quote nor a line feed, so such
// a value must switch to double quotes with escapes.
TEST(Toml, ValuesThatWouldInjectAreEscaped) {
  const std::string line = tomlKeyLine("password", "a'b\nc\"d\\");
  EXPECT_EQ(line, "password = \"a'b\\nc\\\"d\\\\\"");
  // The escaped value reads back whole, and the file keeps one line per key.
  std::string text = Shown(tomlWithTopLevel("id = 'ov1234'\n", "password", "a'b\nc\"d\\"));
  EXPECT_EQ(tomlFirstValue(text, "password"), "a'b\nc\"d\\");
  EXPECT_EQ(tomlFirstValue(text, "id"), "ov1234");
  // Three pieces are the password line, the id line and the empty rest after the final line feed.
  // A raw line feed inside the value would make it four.
  EXPECT_EQ(base::Split(text, "\n").size(), 3u);
}

// Reading is more lenient than editing: bare words, an unclosed quote and duplicate keys still
// yield values, although the edits refuse such text.
TEST(Toml, Readers) {
  EXPECT_EQ(tomlFirstValue("password = ''\nsalt = 'x'", "password"), "");
  EXPECT_EQ(tomlFirstValue("password = bare#c", "password"), "bare");
  EXPECT_EQ(tomlFirstValue("password = \"dq\"", "password"), "dq");
  EXPECT_EQ(tomlFirstValue("password = 'broken", "password"), "broken");
  // This text is not valid TOML, and here the table name matches in any case, keys are lowered and
  // the last duplicate wins. Root entries and those of [x] stay out, which leaves two. For valid
  // text the strict test expects otherwise: a table named [OPTIONS] must yield no options.
  auto m = parseOptionsSection("a = 1\n[Options]\nApprove-Mode = click # c\nkey = 'k1'\nkey = 'k2'\n[x]\nz = 1");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["approve-mode"], "click");
  EXPECT_EQ(m["key"], "k2");
}

TEST(Toml, HostAndKeyOfTheFile) {
  // The service's host wins over a foreign one, in either place.
  EXPECT_EQ(parseHostFromTOML("rendezvous_server = 'rs.public.example'\n[options]\ncustom-rendezvous-server = '127.0.0.1'"),
            "127.0.0.1");
  EXPECT_EQ(parseHostFromTOML("rendezvous_server = '127.0.0.1'\n[options]\ncustom-rendezvous-server = 'x.example'"),
            "127.0.0.1");
  EXPECT_EQ(parseHostFromTOML("rendezvous_server = 'a.example'\n[options]\ncustom-rendezvous-server = 'b.example'"),
            "b.example");
  EXPECT_EQ(parseKeyFromTOML("key = 'top'\n[options]\nkey = 'opt'"), "opt");
  // Both layers of quotes come off, and key_pair must not be taken for key although it starts with
  // the same letters.
  EXPECT_EQ(parseKeyFromTOML("key = \"'top'\"\nkey_pair = [1]"), "top");
}

// The cut has to end at the bracket that matches the first one, not at the first closing bracket,
// and it takes trailing blanks and the line end along.
TEST(Toml, KeyPairStrip) {
  EXPECT_EQ(stripTomlKeyPair("a = 1\nkey_pair = [\n  [1, [2]],\n  [3],\n]  \r\nb = 2"), "a = 1\nb = 2");
  // The array is never closed, so everything from key_pair to the end of the text goes, b = 2
  // included.
  EXPECT_EQ(stripTomlKeyPair("a = 1\nkey_pair = [\n  [1, 2],\nb = 2"), "a = 1\n");
  EXPECT_EQ(stripTomlKeyPair("a = 1\nkey_pairs = 2"), "a = 1\nkey_pairs = 2");
}

// --- held against a strict reader ----------------------------------------

// Unusual but valid files: every edit must give a file that a strict TOML
// reader accepts and that differs from the input only by the edit.
struct Unusual {
  // Appears in failure messages here and in the complaints of the Python script, so it should
  // identify the row.
  const char* name;
  std::string text;
};
// A new row must be accepted by both tomlParses and tomllib, and options, if present, must be a
// table, because the script merges entries into it. Some rows rest on fine points of the grammar:
// up to two quotes may stand directly before the closing three, so """a""""" has the value a"".
const Unusual kUnusual[] = {
    {"comment after the header", "[options] # comment\napprove-mode = 'password'\n"},
    {"blanks inside the header", "[ options ]\napprove-mode = 'password'\n"},
    {"quoted table and keys", "[\"options\"]\n'approve-mode' = \"password\"\n\"default-connect-password\" = 'pw'\n"},
    {"quoted keys at the top", "\"password\" = 'old'\n'salt' = 's'\nrendezvous_server = 'x'\n"},
    {"dotted options at the root", "rendezvous_server = 'x'\noptions.approve-mode = 'password'\noptions.\"key\" = 'k'\n"},
    {"dotted options, blanks around the dot", "options . approve-mode = 'password'\noptions .default-connect-password = 'pw'\n"},
    {"inline options", "options = { approve-mode = 'password', key = 'k', default-connect-password = 'pw' }\n"},
    {"inline options, nested", "options = { a.b = 1, c = { d = 'e' }, default-connect-password = 'pw' }\nz = 2\n"},
    {"empty inline options", "options = {}\n"},
    {"unicode escapes", "password = \"caf\\u00e9 \\U0001F600\"\n[options]\nkey = \"\\u00e9\\t\"\n"},
    {"multi-line basic string", "password = \"\"\"\nline1 \\\n   still1\nline2\"\"\"\n[options]\napprove-mode = 'password'\n"},
    {"multi-line literal strings", "salt = '''\nab'c'''\npassword = '''x''y'''\n"},
    {"quotes before the closing ones", "password = \"\"\"a\"\"\"\"\"\nsalt = '''b'''''\n"},
    {"key pair over several lines", "key_pair = [\n  [1, 2], # c\n  [3],\n]\nenc_id = '00ab'\n[options]\nx = 1\n"},
    {"a header inside strings", "note = \"[options]\"\nbanner = '''\n[options]\napprove-mode = 'x'\n'''\n"},
    {"CRLF lines", "id = 'ov1'\r\nsalt = 'x'\r\n[options]\r\napprove-mode = 'password'\r\n"},
    {"no final line feed", "[options]\napprove-mode = 'password'"},
    {"only a sub-table of options", "[options.sub]\na = 1\n[other]\nb = 2\n"},
    {"tables after options", "[options]\nkey = 'k'\n\n[trusted_devices]\nx = 'y'\n"},
    {"capitalised table is another table", "[OPTIONS]\napprove-mode = 'password'\n"},
    {"dotted key inside options", "[options]\nsub.a = 1\napprove-mode = 'password'\n"},
    {"an entry's text inside a value", "[options]\nfoo = 'approve-mode = x'\nbar = \"default-connect-password = 'y'\"\n"},
    {"tabs and a trailing comment", "\t[options]\n\t  approve-mode\t=\t'password'  # trailing\n"},
    {"arrays of tables", "[[peers]]\nid = '1'\n[[peers]]\nid = '2'\n"},
    {"dates and numbers", "ts = 1979-05-27T07:32:00Z\nd = 1979-05-27 07:32:00\nn = 0x1F\nf = -1.5e3\nb = true\n[options]\ni = +1_000\n"},
    {"empty file", ""},
    {"only comments", "# a\n\n# b\n"},
    {"escaped quote in a value", "password = \"a\\\"b\"\nsalt = \"\"\n"},
    {"quoted key with a dot", "\"a.b\" = 1\n[options]\n\"x.y\" = 'z'\n"},
    {"literal with a backslash", "password = 'C:\\path'\n"},
    {"sub-table header before options", "[options.sub]\na = 1\n[options]\nkey = 'k'\n"},
};

// Not TOML (or not what the files may hold): refused, returned unchanged.
const Unusual kDamaged[] = {
    {"options declared twice", "[options]\nkey = 'a'\n[options]\nkey = 'b'\n"},
    {"duplicate key", "[options]\napprove-mode = 'a'\napprove-mode = 'b'\n"},
    {"unterminated string", "password = 'broken\n"},
    {"dotted then a header", "options.a = 1\n[options]\nb = 2\n"},
    {"missing value", "a = \n"},
    {"bad escape", "x = \"\\q\"\n"},
    {"unclosed header", "[options\nkey = 'k'\n"},
    {"two values on a line", "a = 1 b = 2\n"},
    {"trailing comma in an inline table", "a = {b = 1,}\n"},
    {"bare word value", "approve-mode = click\n"},
    {"inline table extended", "options = { a = 1 }\noptions.b = 2\n"},
};

// Runs all cases in one Python process. Check has three outcomes: nullopt if there is no
// interpreter to ask, an empty string if tomllib agrees with everything, otherwise the text of the
// disagreements.
class StrictReader {
 public:
  // Returns the reader's complaints, or nullopt when none can run here.
  std::optional<std::string> Check(const nlohmann::json& cases) {
#ifdef _WIN32
    (void)cases;
    return std::nullopt;
#else
    // Only this path is tried; an interpreter elsewhere counts as none.
    if (!std::filesystem::exists("/usr/bin/python3")) return std::nullopt;
    const auto file = dir_.path() / "cases.json";
    orvid::testing::WriteAll(file, cases.dump());
    sys::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {"-c", kScript, base::PathU8(file)};
    auto r = sys::RunCapture(cmd, std::chrono::seconds(60));
    // Failing to start or finish is a complaint, not a skip: from here on an interpreter is known
    // to exist.
    if (!r) return "python: " + r.error().text();
    // The script exits with 0 even when it found mismatches, so the output has to be checked as
    // well. The exit code covers errors the script does not catch itself.
    if (r->exit_code != 0 || !r->output.empty()) return fmt::format("exit {}:\n{}", r->exit_code, r->output);
    return std::string();
#endif
  }

 private:
  // Expected results are computed on parsed data, not on text: the input is parsed, the same edit
  // is applied to the resulting dictionary, and the parsed output must equal it. A drop of a key
  // that is absent therefore expects no change. The JSON round trip in plain turns dates into
  // strings, so both sides compare alike. Values read by the agent are compared only where the
  // file holds strings, but any option name the file lacks is reported. The op names must match
  // those passed to add.
  static constexpr const char* kScript = R"PY(
import json, sys, tomllib
bad = []
def plain(v): return json.loads(json.dumps(v, default=str))
for c in json.load(open(sys.argv[1], encoding="utf-8")):
    name = c["name"]
    try:
        src = plain(tomllib.loads(c["in"]))
    except Exception as e:
        if not c.get("damaged"): bad.append(f"{name}: input rejected: {e}")
        continue
    if c.get("damaged"):
        bad.append(f"{name}: input accepted, yet the agent calls it damaged")
        continue
    for e in c["edits"]:
        try:
            got = plain(tomllib.loads(e["out"]))
        except Exception as ex:
            bad.append(f"{name} / {e['op']}: output rejected: {ex}\n{e['out']!r}")
            continue
        want = json.loads(json.dumps(src))
        if e["op"] == "options": want.setdefault("options", {}).update(e["set"])
        elif e["op"] == "top": want[e["key"]] = e["value"]
        elif e["op"] == "drop-option": want.get("options", {}).pop(e["key"], None)
        elif e["op"] == "drop-top": want.pop(e["key"], None)
        if got != want: bad.append(f"{name} / {e['op']}: read back {got}, want {want}")
    r = c["reads"]
    if r["password"] != (src.get("password") if isinstance(src.get("password"), str) else r["password"]):
        bad.append(f"{name}: password read as {r['password']!r}, is {src.get('password')!r}")
    opts = src.get("options", {})
    for k, v in opts.items():
        if isinstance(v, str) and r["options"].get(k) != v:
            bad.append(f"{name}: option {k} read as {r['options'].get(k)!r}, is {v!r}")
    for k in r["options"]:
        if k not in opts: bad.append(f"{name}: option {k} read, but the file has none")
print("\n".join(bad), end="")
)PY";
  orvid::testing::TempDir dir_;
};

TEST(TomlStrict, EditsOfUnusualFilesStayValidAndTouchOnlyTheirKeys) {
  // No row has verification-method, so every file exercises an insertion, while approve-mode is a
  // replacement in many of them.
  const std::map<std::string, std::string> opts{{"approve-mode", "click"}, {"verification-method", "use-both-passwords"}};
  // Both kinds of quotes, a backslash and a non-ASCII letter force the escaped form and check that
  // UTF-8 passes through.
  const std::string pw = "n'e\"w\\ é";
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& u : kUnusual) {
    ASSERT_TRUE(tomlParses(u.text)) << u.name;
    nlohmann::json edits = nlohmann::json::array();
    // Records one edit for the script. Each output must also pass the agent's own parser, so an
    // edit can be followed by another.
    auto add = [&](const char* op, base::Result<std::string> out, nlohmann::json extra) {
      ASSERT_TRUE(out) << u.name << " / " << op << ": " << out.error().text();
      EXPECT_TRUE(tomlParses(*out)) << u.name << " / " << op << ":\n" << *out;
      extra["op"] = op;
      extra["out"] = *out;
      edits.push_back(extra);
    };
    // The order of these calls matters: the checks below pick the results by position, edits[0]
    // for options and edits[1] for the password.
    add("options", tomlWithOptions(u.text, opts), {{"set", opts}});
    add("top", tomlWithTopLevel(u.text, "password", pw), {{"key", "password"}, {"value", pw}});
    add("drop-option", tomlWithoutOption(u.text, "default-connect-password"), {{"key", "default-connect-password"}});
    add("drop-top", tomlWithoutTopLevel(u.text, "salt"), {{"key", "salt"}});
    EXPECT_EQ(parseOptionsSection(edits[0]["out"].get<std::string>())["approve-mode"], "click") << u.name;
    EXPECT_EQ(tomlFirstValue(edits[1]["out"].get<std::string>(), "password"), pw) << u.name;
    // The field names are those the script looks up; reads holds what the agent's readers found in
    // the unedited text.
    cases.push_back({{"name", u.name},
                     {"in", u.text},
                     {"edits", edits},
                     {"reads", {{"password", tomlFirstValue(u.text, "password")}, {"options", parseOptionsSection(u.text)}}}});
  }
  for (const auto& d : kDamaged) {
    std::string why;
    // The parser must also say why, since the reason is what a refused edit can show.
    EXPECT_FALSE(tomlParses(d.text, &why)) << d.name;
    EXPECT_FALSE(why.empty()) << d.name;
    auto r = tomlWithOptions(d.text, opts);
    ASSERT_FALSE(r) << d.name << ":\n" << *r;
    // The wording is part of the expectation: an error names the line of the damage.
    EXPECT_TRUE(r.error().text().starts_with("damaged TOML (line ")) << r.error().text();
    EXPECT_FALSE(tomlWithTopLevel(d.text, "password", "p")) << d.name;
    EXPECT_FALSE(tomlMergeServer(d.text, kCfg)) << d.name;
    EXPECT_FALSE(tomlWithoutTopLevel(d.text, "salt")) << d.name;
    // Damaged rows carry no edits or reads; the script moves on before it would look for them. It
    // complains if tomllib accepts such a text.
    cases.push_back({{"name", d.name}, {"in", d.text}, {"damaged", true}});
  }
  // A root value named options is no table to put entries in.
  EXPECT_FALSE(tomlWithOptions("options = 'x'\n", opts));
  StrictReader reader;
  auto complaints = reader.Check(cases);
  // Expectations that failed above still fail the test, as a skip does not override them in
  // GoogleTest.
  if (!complaints) GTEST_SKIP() << "no strict TOML reader here";
  EXPECT_EQ(*complaints, "");
}

}  // namespace
}  // namespace orvid::rustdesk
