/*
 * Writes the per-user registry keys that make the shell start the given executable for an orvid:
 * link; a repeated call overwrites the values, so the scheme follows an executable that has moved.
 */
#include "internal/protocol/scheme.h"

#include <string>
#include <system_error>

#include "internal/base/utf.h"
#include "internal/sys/registry.h"

namespace orvid::protocol {

base::Status RegisterSchemeAt(const std::filesystem::path& exe) {
  namespace reg = sys::registry;
  if (exe.empty()) return base::Fail("register scheme: empty executable path");
  std::error_code ec;
  // The stored command is run later from some other working folder, where a relative path would
  // not lead to the executable.
  std::filesystem::path abs = std::filesystem::absolute(exe, ec);
  if (ec) return base::Fail("register scheme: absolute path: " + ec.message());
  const std::string path = base::PathU8(abs);

  const reg::Key root{reg::Hive::CurrentUser, std::string(kSchemeKey)};
  if (auto st = reg::CreateKey(root); !st) return st;
  (void)reg::SetString(root, "", "URL:Orvid Agent Protocol");
  (void)reg::SetString(root, "URL Protocol", "");

  (void)reg::SetString({reg::Hive::CurrentUser, std::string(kSchemeKey) + "\\DefaultIcon"}, "", path + ",0");

  const reg::Key command{reg::Hive::CurrentUser, std::string(kSchemeKey) + "\\shell\\open\\command"};
  if (auto st = reg::CreateKey(command); !st) return st;
  // The quotes keep a path with blanks in one piece; the shell puts the link in place of %1.
  return reg::SetString(command, "", "\"" + path + "\" \"%1\"");
}

}  // namespace orvid::protocol
