/*
 * Keeps a count of process listings in test builds, atomic so that threads can add to it at once,
 * and builds tool commands whose program is the full path when the lookup finds one.
 */
#include "internal/sys/process.h"

#include <atomic>

#include "internal/base/utf.h"

namespace orvid::sys {

#ifdef ORVID_TEST_BUILD
namespace {
std::atomic<std::uint64_t> g_listings{0};
}  // namespace
namespace detail {
void NoteProcessListing() { ++g_listings; }
}  // namespace detail
namespace testing {
std::uint64_t ProcessListings() { return g_listings.load(); }
}  // namespace testing
#endif

Command ToolCommand(const std::string& name, std::vector<std::string> args) {
  Command c;
  auto path = WindowsToolPath(name);
  c.program = path ? base::PathU8(*path) : name;
  c.args = std::move(args);
  return c;
}

}  // namespace orvid::sys
