/*
 * Reads and changes the environment through the C library, so getenv sees the same values. Names
 * are checked before a change, and system failures come back as errors with errno's reason.
 * Nothing here locks, and setenv is not safe against other threads using the environment at the
 * same time.
 */
#include "internal/sys/env.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/sys/posix_error.h"

extern char** environ;

namespace orvid::sys {

std::optional<std::string> GetEnv(std::string_view name) {
  // The view need not end in a null, which getenv requires, hence the temporary string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once because a later setenv or unsetenv may invalidate the pointer.
  return std::string(v);
}

base::Status SetEnv(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos) return base::Fail("invalid environment variable name");
  if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
    return base::Fail(detail::ErrnoError("setenv " + std::string(name), errno));
  return base::Ok();
}

base::Status UnsetEnv(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return base::Fail("invalid environment variable name");
  if (unsetenv(std::string(name).c_str()) != 0) return base::Fail(detail::ErrnoError("unsetenv " + std::string(name), errno));
  return base::Ok();
}

EnvList Environment() {
  EnvList out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Only the first '=' separates, so "A=b=c" gives the name "A" and the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

}  // namespace orvid::sys
