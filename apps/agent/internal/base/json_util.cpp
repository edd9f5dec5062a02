#include "internal/base/json_util.h"

#include <limits>

#include <fmt/format.h>

namespace orvid::base {

std::string DumpJSON(const nlohmann::json& j, int indent) {
  try {
    return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation can fail here; an empty document beats a crash.
    return {};
  }
}

namespace {

// Dumping and copying recurse per level; hostile depth would end the process
// on a stack overflow, so it is refused before parsing.
constexpr int kMaxDepth = 512;

bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text) {
  if (TooDeep(text)) return Fail(fmt::format("invalid JSON: nested deeper than {} levels", kMaxDepth));
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // e.what() starts with "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    std::string what = e.what();
    if (size_t pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    // The parser quotes what it last read, which may be a piece of a token or
    // a password inside the text: the place is enough.
    if (size_t pos = what.find("; last read:"); pos != std::string::npos) what.erase(pos);
    return Fail(fmt::format("invalid JSON at byte {}: {}", e.byte, what));
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid JSON: {}", e.what()));
  }
}

namespace {

const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> GetString(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get_ref<const std::string&>();
}

std::optional<int64_t> GetInt(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  return std::nullopt;
}

std::optional<bool> GetBool(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<nlohmann::json> GetObject(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = FindObject(j, key);
  if (m == nullptr) return std::nullopt;
  return *m;
}

const nlohmann::json* FindObject(const nlohmann::json& j, std::string_view key) {
  const nlohmann::json* m = Member(j, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

}  // namespace orvid::base
