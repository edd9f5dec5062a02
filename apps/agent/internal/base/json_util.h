// nlohmann::json without exceptions at the call site.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace orvid::base {

// Never throws; invalid UTF-8 becomes U+FFFD. indent < 0: compact.
std::string DumpJSON(const nlohmann::json& j, int indent = -1);
// Error text: "invalid JSON at byte N: ...". Nesting beyond 512 levels is refused.
Result<nlohmann::json> ParseJSON(std::string_view text);

// nullopt when j is not an object, the key is missing or the type differs.
std::optional<std::string> GetString(const nlohmann::json& j, std::string_view key);
// Integers only (no floats, no strings); unsigned values above int64 max fail.
std::optional<int64_t> GetInt(const nlohmann::json& j, std::string_view key);
std::optional<bool> GetBool(const nlohmann::json& j, std::string_view key);
// The member object (a copy); nullopt unless it is an object.
std::optional<nlohmann::json> GetObject(const nlohmann::json& j, std::string_view key);
// Pointer to the member object or nullptr; avoids the copy.
const nlohmann::json* FindObject(const nlohmann::json& j, std::string_view key);

}  // namespace orvid::base
