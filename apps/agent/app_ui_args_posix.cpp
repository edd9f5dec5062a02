/*
 * Rebuilds the argument list from /proc/self/cmdline, where each argument ends in a zero byte:
 * "agent", "--install" gives just "--install", and an unreadable file gives an empty list.
 */
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvid::agent {

// This process's arguments without the program name.
std::vector<std::string> uiProcessArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\0') continue;
    out.push_back(all.substr(start, i - start));
    start = i + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

}  // namespace orvid::agent
