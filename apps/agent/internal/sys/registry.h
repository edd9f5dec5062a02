// The registry. Key paths use backslashes ("Software\\Orvid"); value names are
// case-insensitive as on Windows; the empty name is the key's default value.
// Missing keys and values give errors of kind base::kNotFound.
//
// The stand-in keeps a tree of hives, keys and typed values in a JSON file
// under sys::StandInRoot() ("registry.json").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvid::sys::registry {

enum class Hive { CurrentUser, LocalMachine, ClassesRoot, Users };
enum class ValueType { String, ExpandString, DWord, QWord, Binary, MultiString };
// Which view of HKLM\Software a 64-bit process sees (KEY_WOW64_64KEY / _32KEY).
enum class View { Default, Force64, Force32 };

struct Key {
  Hive hive = Hive::CurrentUser;
  std::string path;
  View view = View::Default;
};

struct Value {
  ValueType type = ValueType::String;
  std::string text;                // String, ExpandString (unexpanded)
  std::uint64_t number = 0;        // DWord, QWord
  std::string bytes;               // Binary
  std::vector<std::string> items;  // MultiString
};

// Setters create the key (and its parents) when missing.
[[nodiscard]] base::Status SetString(const Key& key, std::string_view name, std::string_view value);
[[nodiscard]] base::Status SetExpandString(const Key& key, std::string_view name, std::string_view value);
[[nodiscard]] base::Status SetDWord(const Key& key, std::string_view name, std::uint32_t value);
[[nodiscard]] base::Status SetQWord(const Key& key, std::string_view name, std::uint64_t value);
[[nodiscard]] base::Status SetBinary(const Key& key, std::string_view name, std::string_view bytes);
[[nodiscard]] base::Status SetMultiString(const Key& key, std::string_view name,
                                          const std::vector<std::string>& items);
[[nodiscard]] base::Status SetValue(const Key& key, std::string_view name, const Value& value);

[[nodiscard]] base::Result<Value> GetValue(const Key& key, std::string_view name);
// String or ExpandString (returned unexpanded); another type is an error.
[[nodiscard]] base::Result<std::string> GetString(const Key& key, std::string_view name);
[[nodiscard]] base::Result<std::uint32_t> GetDWord(const Key& key, std::string_view name);
// Accepts a DWord too.
[[nodiscard]] base::Result<std::uint64_t> GetQWord(const Key& key, std::string_view name);
[[nodiscard]] base::Result<std::string> GetBinary(const Key& key, std::string_view name);
[[nodiscard]] base::Result<std::vector<std::string>> GetMultiString(const Key& key, std::string_view name);
// The key's default (unnamed) string value.
[[nodiscard]] base::Result<std::string> GetDefault(const Key& key);

[[nodiscard]] base::Status CreateKey(const Key& key);
[[nodiscard]] base::Status DeleteValue(const Key& key, std::string_view name);
// The key with all its subkeys and values.
[[nodiscard]] base::Status DeleteTree(const Key& key);
[[nodiscard]] base::Result<std::vector<std::string>> ListSubkeys(const Key& key);
[[nodiscard]] base::Result<std::vector<std::string>> ListValueNames(const Key& key);
bool KeyExists(const Key& key) noexcept;

}  // namespace orvid::sys::registry

#ifdef ORVID_TEST_BUILD
namespace orvid::sys::testing {
// The next registry write (set, create, delete) fails.
void FailNextRegistryWrite();
void ClearRegistryFaults();
}  // namespace orvid::sys::testing
#endif
