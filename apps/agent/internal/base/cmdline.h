// Windows command lines: quoting as the MS C runtime parses them, and a parser
// that splits as CommandLineToArgvW does (usable on any platform).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvid::base {

// Leaves the argument bare when it has no blank, tab, newline, vertical tab
// or quote and is not empty; otherwise quotes it, doubling backslashes only
// before a quote or the closing quote.
std::string QuoteWindowsArg(std::string_view arg);
// args[0] is the program path: it is only wrapped in quotes (its parse knows
// no escapes), and a '"' in it, impossible in a Windows file name, is dropped.
std::string BuildWindowsCommandLine(const std::vector<std::string>& args);
// The first word (the program) follows the CommandLineToArgvW rules: quotes
// toggle, backslashes are literal. An empty text gives an empty list.
std::vector<std::string> SplitWindowsCommandLine(std::string_view text);

}  // namespace orvid::base
