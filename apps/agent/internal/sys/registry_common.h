// Shared by both registry implementations.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/sys/registry.h"

namespace orvid::sys::registry::detail {

// Short names for error texts. The last return serves a value outside the enum.
inline const char* HiveName(Hive h) {
  switch (h) {
    case Hive::CurrentUser: return "HKCU";
    case Hive::LocalMachine: return "HKLM";
    case Hive::ClassesRoot: return "HKCR";
    case Hive::Users: return "HKU";
  }
  return "?";
}

// For example "HKCU\Software\Orvid"; the view is not shown, so the 32-bit and 64-bit views of a
// key read the same.
inline std::string KeyName(const Key& key) { return std::string(HiveName(key.hive)) + "\\" + key.path; }

// The kind lets callers tell a missing key from other failures without parsing the text.
inline base::Error NotFoundKey(const Key& key) {
  return base::Error::Kind(std::string(base::kNotFound), "registry key " + KeyName(key) + " not found");
}
inline base::Error NotFoundValue(const Key& key, std::string_view name) {
  return base::Error::Kind(std::string(base::kNotFound),
                           "registry value \"" + std::string(name) + "\" not found in " + KeyName(key));
}
// Carries no kind, so a value of the wrong type is not mistaken for a missing one.
inline base::Error WrongType(const Key& key, std::string_view name, const char* want) {
  return base::Error("registry value \"" + std::string(name) + "\" in " + KeyName(key) + " is not " + want);
}

// A string that Windows would cut short at a NUL, or a multi-string item that
// would end the list early, is refused rather than stored differently.
inline base::Status CheckValue(const Value& v) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString:
      if (has_nul(v.text)) return base::Fail("registry string values cannot hold NUL characters");
      break;
    case ValueType::DWord:
      // The field has 64 bits; cut to 32, 0x100000000 would become 0.
      if (v.number > 0xFFFFFFFFull) return base::Fail("registry DWORD value out of range");
      break;
    case ValueType::MultiString:
      for (const auto& s : v.items) {
        // An empty string marks the end of the stored list, so {"a", "", "b"} would read back as
        // {"a"}.
        if (s.empty()) return base::Fail("registry multi-string items cannot be empty");
        if (has_nul(s)) return base::Fail("registry multi-string items cannot hold NUL characters");
      }
      break;
    // A QWord may use the full range of the field, and binary data may hold NULs.
    default: break;
  }
  return base::Ok();
}

}  // namespace orvid::sys::registry::detail
