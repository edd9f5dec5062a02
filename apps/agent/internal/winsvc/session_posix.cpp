// Natively there are no sessions: the console user is the one running us.
#include "internal/sys/token.h"
#include "internal/winsvc/winsvc.h"

namespace orvid::winsvc {

std::string ConsoleSessionUserName() {
  auto name = sys::CurrentUserName();
  return name ? *name : std::string();
}

}  // namespace orvid::winsvc
