// Argument lists shared by the portable and the Win32 command-line tests.
#pragma once

#include <string>
#include <vector>

namespace orvid::base {

// Returns argument lists that must survive being joined into one command line and split again,
// mixing empty arguments, blanks, trailing backslashes, quotes and Cyrillic. Program names come
// first and hold no quote, since building would drop it.
inline std::vector<std::vector<std::string>> CommandLineRoundTripCases() {
  return {
      {"C:\\Program Files\\Orvid\\orvid-agent.exe", "C:\\Program Files\\Orvid\\", "--flag"},
      {"prog", "a\"b", "\"\"", "", "x"},
      {"prog", ""},
      {"prog", "\\\\server\\share\\", "\\\\server\\share\\dir name\\"},
      {"prog", "trail\\", "trail\\\\", "sp ace\\\\\\", "\\"},
      {"prog", "tab\tin", "\t", " ", "new\nline"},
      {"C:\\Пользователи\\Иван\\agent.exe", "Привет, мир", "ЎІЇЄҐ"},
      {"prog", "\\\"", "\\\\\"\\\\", "\"", "a\\\\b\\c"},
      {"p r o g.exe"},
  };
}

}  // namespace orvid::base
