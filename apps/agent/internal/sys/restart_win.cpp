/*
 * Registers the process for restart through Win32 and turns a failed HRESULT into an error Status
 * carrying its hex code.
 */
#include "internal/sys/restart.h"

#include <windows.h>

#include <fmt/format.h>

namespace orvid::sys {

base::Status RegisterApplicationRestart() {
  HRESULT hr = ::RegisterApplicationRestart(nullptr, 0);
  if (FAILED(hr)) return base::Fail(fmt::format("RegisterApplicationRestart: 0x{:08x}", static_cast<unsigned>(hr)));
  return base::Ok();
}

}  // namespace orvid::sys
