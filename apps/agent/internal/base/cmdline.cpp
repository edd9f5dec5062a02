#include "internal/base/cmdline.h"

namespace orvid::base {
namespace {

bool NeedsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

// The program name is read without backslash escapes: a quote opens and the
// next quote closes, so it can only be wrapped, never escaped.
std::string QuoteProgram(std::string_view prog) {
  std::string clean;
  for (char c : prog) {
    if (c != '"') clean += c;  // '"' cannot occur in a Windows file name
  }
  if (!NeedsQuotes(clean)) return clean;
  return "\"" + clean + "\"";
}

}  // namespace

std::string QuoteWindowsArg(std::string_view arg) {
  if (!NeedsQuotes(arg)) return std::string(arg);
  std::string out = "\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++backslashes;
      ++i;
    }
    if (i == arg.size()) {
      // Doubled so the closing quote stays a quote.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += arg[i];
    }
  }
  out += '"';
  return out;
}

std::string BuildWindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += i == 0 ? QuoteProgram(args[i]) : QuoteWindowsArg(args[i]);
  }
  return out;
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  const size_t n = s.size();
  size_t i = 0;
  std::string prog;
  if (s[0] == '"') {
    // The program ends at the next quote, whatever follows.
    for (i = 1; i < n && s[i] != '"'; ++i) prog += s[i];
    if (i < n) ++i;
  } else {
    for (; i < n && s[i] != ' ' && s[i] != '\t'; ++i) prog += s[i];
  }
  out.push_back(std::move(prog));
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;

  std::string cur;
  bool in_arg = false;
  size_t backslashes = 0;
  int quotes = 0;  // 1 inside quotes; a run of quotes counts modulo 3
  while (i < n) {
    char c = s[i];
    if ((c == ' ' || c == '\t') && quotes == 0) {
      if (in_arg) out.push_back(std::move(cur));
      cur.clear();
      in_arg = false;
      backslashes = 0;
      ++i;
    } else if (c == '\\') {
      cur += '\\';
      ++backslashes;
      in_arg = true;
      ++i;
    } else if (c == '"') {
      in_arg = true;
      if (backslashes % 2 == 0) {
        cur.resize(cur.size() - backslashes / 2);
        ++quotes;
      } else {
        cur.resize(cur.size() - backslashes / 2 - 1);
        cur += '"';
      }
      backslashes = 0;
      ++i;
      // Inside quotes, every third quote of a run is a literal one.
      for (; i < n && s[i] == '"'; ++i) {
        if (++quotes == 3) {
          cur += '"';
          quotes = 0;
        }
      }
      if (quotes == 2) quotes = 0;
    } else {
      cur += c;
      backslashes = 0;
      in_arg = true;
      ++i;
    }
  }
  if (in_arg) out.push_back(std::move(cur));
  return out;
}

}  // namespace orvid::base
