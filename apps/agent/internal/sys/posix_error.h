// errno as base::Error with the matching kind (stand-in sources only).
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/error.h"

namespace orvid::sys::detail {

// Joins what and the system's text, then picks the kind. A path component that is no folder counts
// as not found, a read-only file system as access denied, and a used-up quota as disk full; other
// numbers carry the text alone.
inline base::Error ErrnoError(const std::string& what, int err) {
  std::string text = what + ": " + std::strerror(err);
  if (err == ENOENT || err == ENOTDIR) return base::Error::Kind(std::string(base::kNotFound), text);
  if (err == EACCES || err == EPERM || err == EROFS) return base::Error::Kind(std::string(base::kAccessDenied), text);
  if (err == ENOSPC || err == EDQUOT) return base::Error::Kind(std::string(base::kDiskFull), text);
  return base::Error(text);
}

}  // namespace orvid::sys::detail
