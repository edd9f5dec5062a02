/*
 * Gives each registry value type its own setter and getter. A setter fills the one Value field
 * that belongs to its type and leaves the write, and any refusal, to SetValue. A getter passes on
 * GetValue's error unchanged, then checks the stored type before it reads the matching field, so
 * an unexpected type gives a WrongType error instead of an empty or zero result.
 */
#include "internal/sys/registry.h"

#include "internal/sys/registry_common.h"

// The typed setters and getters over SetValue/GetValue, shared by both builds.
namespace orvid::sys::registry {

base::Status SetString(const Key& key, std::string_view name, std::string_view value) {
  Value v;
  v.type = ValueType::String;
  v.text = std::string(value);
  return SetValue(key, name, v);
}

base::Status SetExpandString(const Key& key, std::string_view name, std::string_view value) {
  Value v;
  v.type = ValueType::ExpandString;
  // Stored as given: names such as %PATH% are not expanded here.
  v.text = std::string(value);
  return SetValue(key, name, v);
}

base::Status SetDWord(const Key& key, std::string_view name, std::uint32_t value) {
  Value v;
  v.type = ValueType::DWord;
  v.number = value;
  return SetValue(key, name, v);
}

base::Status SetQWord(const Key& key, std::string_view name, std::uint64_t value) {
  Value v;
  v.type = ValueType::QWord;
  v.number = value;
  return SetValue(key, name, v);
}

base::Status SetBinary(const Key& key, std::string_view name, std::string_view bytes) {
  Value v;
  v.type = ValueType::Binary;
  v.bytes = std::string(bytes);
  return SetValue(key, name, v);
}

base::Status SetMultiString(const Key& key, std::string_view name, const std::vector<std::string>& items) {
  Value v;
  v.type = ValueType::MultiString;
  v.items = items;
  return SetValue(key, name, v);
}

base::Result<std::string> GetString(const Key& key, std::string_view name) {
  auto v = GetValue(key, name);
  if (!v) return base::Fail(v.error());
  // The caller cannot tell which of the two types was stored; code that needs to know must call
  // GetValue.
  if (v->type != ValueType::String && v->type != ValueType::ExpandString)
    return base::Fail(detail::WrongType(key, name, "a string"));
  // v is a local copy of the result, so its text can be moved out.
  return std::move(v->text);
}

base::Result<std::uint32_t> GetDWord(const Key& key, std::string_view name) {
  auto v = GetValue(key, name);
  if (!v) return base::Fail(v.error());
  if (v->type != ValueType::DWord) return base::Fail(detail::WrongType(key, name, "a DWORD"));
  // Nothing is lost in the cast as long as a DWord's number stays within 32 bits, the range
  // CheckValue enforces.
  return static_cast<std::uint32_t>(v->number);
}

base::Result<std::uint64_t> GetQWord(const Key& key, std::string_view name) {
  auto v = GetValue(key, name);
  if (!v) return base::Fail(v.error());
  // A DWord fits into 64 bits without loss. GetDWord does not accept the reverse, since a QWord
  // might not fit.
  if (v->type != ValueType::QWord && v->type != ValueType::DWord)
    return base::Fail(detail::WrongType(key, name, "a QWORD"));
  return v->number;
}

base::Result<std::string> GetBinary(const Key& key, std::string_view name) {
  auto v = GetValue(key, name);
  if (!v) return base::Fail(v.error());
  if (v->type != ValueType::Binary) return base::Fail(detail::WrongType(key, name, "binary"));
  return std::move(v->bytes);
}

base::Result<std::vector<std::string>> GetMultiString(const Key& key, std::string_view name) {
  auto v = GetValue(key, name);
  if (!v) return base::Fail(v.error());
  if (v->type != ValueType::MultiString) return base::Fail(detail::WrongType(key, name, "a multi-string"));
  return std::move(v->items);
}

// Shares GetString's rules, so a default value of a non-string type is an error.
base::Result<std::string> GetDefault(const Key& key) { return GetString(key, ""); }

}  // namespace orvid::sys::registry
