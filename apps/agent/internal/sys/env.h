// Process environment in UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orvid::sys {

// Name/value pairs in the order the system lists them.
using EnvList = std::vector<std::pair<std::string, std::string>>;

// nullopt when unset; an empty value is a value.
std::optional<std::string> GetEnv(std::string_view name);
// Also updates the C runtime's copy on Windows, so getenv and _wgetenv agree.
[[nodiscard]] base::Status SetEnv(std::string_view name, std::string_view value);
[[nodiscard]] base::Status UnsetEnv(std::string_view name);
EnvList Environment();

}  // namespace orvid::sys
