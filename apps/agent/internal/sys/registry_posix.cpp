/*
 * Implements the registry calls on POSIX by editing one JSON tree. Each public function hands a
 * lambda to WithDoc, which builds a Store (taking both locks), loads the tree, runs the lambda on
 * it, and saves when the lambda succeeded and marked the tree dirty. Walk, FindChild and FindValue
 * locate nodes, while Encode and Decode turn a Value into its JSON entry and back. The parsed tree
 * stays in g_cache between calls, so a change that does not reach the file has to be forgotten
 * before the locks are released.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/posix_error.h"
#include "internal/sys/registry.h"
#include "internal/sys/registry_common.h"
#include "internal/sys/testing_hooks.h"

// The stand-in registry: one JSON document under the stand-in root, read by
// every call and rewritten (atomically) by every change, with a lock file so that several
// processes sharing a root see one registry. Each key node is
// {"name", "values": [{"name","type","data"}], "subkeys": [node]}; arrays keep
// the names' case and order while lookups ignore case.
namespace orvid::sys::registry {
namespace {

using json = nlohmann::json;

// Guards g_cache and is held by Store for its whole life, so calls within this process run one at
// a time. It is not recursive: a lambda running inside WithDoc must not call a public function of
// this module, or it would deadlock.
std::mutex g_mu;

// These names are what the file stores under "type", so changing one makes Decode refuse values
// already written with it.
const char* TypeName(ValueType t) {
  switch (t) {
    case ValueType::String: return "REG_SZ";
    case ValueType::ExpandString: return "REG_EXPAND_SZ";
    case ValueType::DWord: return "REG_DWORD";
    case ValueType::QWord: return "REG_QWORD";
    case ValueType::Binary: return "REG_BINARY";
    case ValueType::MultiString: return "REG_MULTI_SZ";
  }
  return "REG_SZ";
}

// Inverse of TypeName, found by trying each type in turn. The match is exact, including case. A
// new ValueType has to be added to this list as well as to the switch above, or its values could
// be written but not read back.
std::optional<ValueType> TypeFromName(const std::string& s) {
  for (ValueType t : {ValueType::String, ValueType::ExpandString, ValueType::DWord, ValueType::QWord,
                      ValueType::Binary, ValueType::MultiString}) {
    if (s == TypeName(t)) return t;
  }
  return std::nullopt;
}

std::string ToHex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would shift to a negative index. Byte 0xFE gives
  // kHex[15] and kHex[14], that is "fe".
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Undoes ToHex and also takes capital digits. An odd length or a non-hex character yields nullopt,
// which Decode reports as a malformed value; an empty string is a valid empty blob.
std::optional<std::string> FromHex(const std::string& h) {
  if (h.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

// Splits the path into key names, dropping empty parts, so leading, trailing and doubled
// backslashes make no difference. A path with no names gives an empty list, which stands for the
// hive itself.
std::vector<std::string> PathParts(const Key& key) {
  std::vector<std::string> parts;
  for (auto& p : base::Split(key.path, "\\")) {
    if (!p.empty()) parts.push_back(p);
  }
  // A 32-bit view of HKLM\Software lives under WOW6432Node, as on 64-bit Windows.
  if (key.view == View::Force32 && key.hive == Hive::LocalMachine && !parts.empty() &&
      base::EqualFold(parts[0], "Software") && (parts.size() < 2 || !base::EqualFold(parts[1], "WOW6432Node"))) {
    parts.insert(parts.begin() + 1, "WOW6432Node");
  }
  return parts;
}

// The explicit empty arrays matter: ValidNode refuses a node whose "values" or "subkeys" is
// missing or not an array.
json NewNode(const std::string& name) {
  return json{{"name", name}, {"values", json::array()}, {"subkeys", json::array()}};
}

// Returns the first match. The pointer leads into the "subkeys" array, so it is good only until
// that array grows or loses an element.
json* FindChild(json& node, const std::string& name) {
  for (auto& c : node["subkeys"]) {
    if (base::EqualFold(c["name"].get<std::string>(), name)) return &c;
  }
  return nullptr;
}

json* FindValue(json& node, std::string_view name) {
  for (auto& v : node["values"]) {
    if (base::EqualFold(v["name"].get<std::string>(), name)) return &v;
  }
  return nullptr;
}

// The last document this process read or wrote, with the file's text it
// matches: a call that finds the same text takes it instead of parsing the
// whole document again (most of a test's time went there). Under g_mu.
struct Cached {
  std::filesystem::path file;
  // The exact bytes of the file rather than a fresh dump of doc, so a file formatted by hand still
  // matches on the next call.
  std::string text;
  json doc;
  bool valid = false;
};
Cached g_cache;

// Holds the process lock and the cross-process lock file while a call runs.
class Store {
 public:
  Store() : lock_(g_mu) {
    std::filesystem::path root = StandInRoot();
    file_ = root / "registry.json";
    // The lock sits on its own file because Save replaces registry.json by rename: a lock on the
    // data file would stay with the old inode while others locked the new one. O_CLOEXEC keeps a
    // started program from inheriting the descriptor and holding the lock.
    lock_fd_ = ::open((root / "registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) {
      // flock can be interrupted by a signal while it waits, so EINTR means try again.
      while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~Store() {
    // Closing the descriptor drops the flock. The member lock_ is destroyed after this body, so
    // the mutex is released last.
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // The document, good until the lock is let go; a change to it is kept
  // only through Save (or dropped by Forget).
  base::Result<json*> Load() {
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    json doc;
    std::string text;
    if (fd < 0) {
      g_cache.valid = false;
      // A missing file counts as an empty registry; other open errors are reported, so that a
      // later Save cannot replace a file that was merely unreadable.
      if (errno != ENOENT) return base::Fail(sys::detail::ErrnoError("registry: open " + file_.string(), errno));
      doc = json::object();
    } else {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      ::close(fd);
      // The whole text is compared, not its size or time, so a change by another process is
      // noticed even when the length stays the same.
      if (g_cache.valid && g_cache.file == file_ && g_cache.text == text) return &g_cache.doc;
      g_cache.valid = false;
      // The false argument turns parse exceptions off; bad input comes back as a discarded value
      // instead.
      doc = json::parse(text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object())
        return base::Fail("registry: " + file_.string() + " is not valid JSON");
    }
    // Fills in whatever hives are missing, so Walk can index any of the four without checking.
    // This changes only the tree in memory; reading alone does not write it to the file.
    if (!doc.contains("hives") || !doc["hives"].is_object()) doc["hives"] = json::object();
    for (Hive h : {Hive::CurrentUser, Hive::LocalMachine, Hive::ClassesRoot, Hive::Users}) {
      const char* name = detail::HiveName(h);
      if (!doc["hives"].contains(name)) doc["hives"][name] = NewNode(name);
    }
    if (!Valid(doc["hives"])) return base::Fail("registry: " + file_.string() + " has a malformed key tree");
    g_cache.doc = std::move(doc);
    g_cache.file = file_;
    // A missing file is matched by no text: the next call reads again.
    g_cache.text = std::move(text);
    // fd is closed by now and serves only as a record of whether the file existed. The returned
    // pointer is usable by the current call either way.
    g_cache.valid = fd >= 0;
    return &g_cache.doc;
  }

  void Forget() { g_cache.valid = false; }

  // Writes the full text to a temporary file beside the real one and renames it over, so a reader
  // finds either the old document or the new one. The process id in the name separates processes;
  // threads are kept apart by g_mu.
  base::Status Save(const json& doc) {
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
    std::string text = doc.dump(1, ' ', false, json::error_handler_t::replace);
    std::filesystem::path tmp = file_;
    tmp += ".tmp-" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(sys::detail::ErrnoError("registry: create " + tmp.string(), errno));
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before close and unlink, since either may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return base::Fail(sys::detail::ErrnoError("registry: write " + tmp.string(), err));
      }
      // write may take only part of the data; the loop goes on from the new offset.
      off += static_cast<size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(tmp.c_str(), file_.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return base::Fail(sys::detail::ErrnoError("registry: rename " + tmp.string(), err));
    }
    // Text with a replacement character may hold what the dump replaced:
    // the next call reads back what the file says.
    if (&doc == &g_cache.doc && text.find("\xEF\xBF\xBD") == std::string::npos) {
      g_cache.file = file_;
      g_cache.text = std::move(text);
      g_cache.valid = true;
    }
    return base::Ok();
  }

 private:
  // Every node must have the shape the lookups rely on, so a hand-edited or
  // damaged file gives an error instead of a JSON exception later.
  static bool ValidNode(const json& n, int depth) {
    // The hive node is depth 0. The limit bounds the recursion on deeply nested files.
    if (depth > 512 || !n.is_object() || !n.contains("name") || !n["name"].is_string()) return false;
    if (!n.contains("values") || !n["values"].is_array() || !n.contains("subkeys") || !n["subkeys"].is_array())
      return false;
    // "data" only has to be present here. Its type is checked by Decode, so one bad value fails
    // its own reads and leaves the rest of the tree usable.
    for (const auto& v : n["values"]) {
      if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
          !v["type"].is_string() || !v.contains("data"))
        return false;
    }
    for (const auto& c : n["subkeys"]) {
      if (!ValidNode(c, depth + 1)) return false;
    }
    return true;
  }
  static bool Valid(const json& hives) {
    for (const auto& [k, n] : hives.items()) {
      if (!ValidNode(n, 0)) return false;
    }
    return true;
  }

  std::unique_lock<std::mutex> lock_;
  std::filesystem::path file_;
  int lock_fd_ = -1;
};

// Follows the path down from the hive node and returns the last node, or the hive node for an
// empty path. With create set, missing keys are added along the way and the result is not null;
// the caller must then mark the document dirty.
json* Walk(json& doc, const Key& key, bool create) {
  json* node = &doc["hives"][detail::HiveName(key.hive)];
  for (const auto& part : PathParts(key)) {
    json* child = FindChild(*node, part);
    if (child == nullptr) {
      if (!create) return nullptr;
      (*node)["subkeys"].push_back(NewNode(part));
      // Taken after the push_back, which may move the array's elements. node itself is the parent
      // and stays where it is.
      child = &(*node)["subkeys"].back();
    }
    node = child;
  }
  return node;
}

// Turns a stored entry into a Value, checking that "data" suits its "type". Everything is copied
// out, so the result stays good after the locks are released.
base::Result<Value> Decode(const Key& key, const json& v) {
  auto type = TypeFromName(v["type"].get<std::string>());
  const json& d = v["data"];
  std::string name = v["name"].get<std::string>();
  auto bad = [&] { return base::Fail("registry: value \"" + name + "\" in " + detail::KeyName(key) + " is malformed"); };
  if (!type) return bad();
  Value out;
  out.type = *type;
  switch (*type) {
    case ValueType::String:
    case ValueType::ExpandString:
      if (!d.is_string()) return bad();
      out.text = d.get<std::string>();
      break;
    case ValueType::DWord:
    case ValueType::QWord:
      // Accepts non-negative integers whether the JSON library holds them as signed or unsigned;
      // negative numbers, fractions and strings are malformed.
      if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<std::int64_t>() >= 0)) return bad();
      out.number = d.get<std::uint64_t>();
      // 4294967295 is the largest DWORD; 4294967296 is refused rather than cut to 0.
      if (*type == ValueType::DWord && out.number > 0xFFFFFFFFull) return bad();
      break;
    case ValueType::Binary: {
      if (!d.is_string()) return bad();
      auto b = FromHex(d.get<std::string>());
      if (!b) return bad();
      out.bytes = std::move(*b);
      break;
    }
    case ValueType::MultiString:
      if (!d.is_array()) return bad();
      for (const auto& s : d) {
        if (!s.is_string()) return bad();
        out.items.push_back(s.get<std::string>());
      }
      break;
  }
  return out;
}

// Must write the JSON kind Decode expects for each type: a string for text, a number for integers,
// hex for bytes and an array of strings for lists.
json Encode(const Value& v) {
  switch (v.type) {
    case ValueType::String:
    case ValueType::ExpandString: return v.text;
    case ValueType::DWord:
    case ValueType::QWord: return v.number;
    case ValueType::Binary: return ToHex(v.bytes);
    case ValueType::MultiString: return v.items;
  }
  return nullptr;
}

// Lets tests make a change fail. Callers ask before WithDoc, so an injected failure touches
// neither the file nor the cache.
base::Status WriteFault(const char* what, const Key& key) {
  if (sys::detail::TakeRegistryFault())
    return base::Fail(std::string("registry: ") + what + " " + detail::KeyName(key) + ": injected failure");
  return base::Ok();
}

// Runs fn over the loaded document; saves when fn asks for it.
template <class Fn>
auto WithDoc(Fn&& fn) -> decltype(fn(std::declval<json&>(), std::declval<bool&>())) {
  // Declared outside the try so that the locks are still held in the catch block, where Forget
  // writes to g_cache. If the Store constructor throws, the optional is empty and there is nothing
  // to forget.
  std::optional<Store> store;
  try {
    store.emplace();
    auto doc = store->Load();
    if (!doc) return base::Fail(doc.error());
    bool dirty = false;
    auto result = fn(**doc, dirty);
    // A lambda that changed the tree and then failed leaves it out of step with the file, so the
    // next call must parse again.
    if (dirty && !result) store->Forget();
    if (result && dirty) {
      if (auto st = store->Save(**doc); !st) {
        store->Forget();
        return base::Fail(st.error());
      }
    }
    return result;
  } catch (const std::exception& e) {
    if (store) store->Forget();
    return base::Fail(std::string("registry: ") + e.what());
  }
}

}  // namespace

base::Status SetValue(const Key& key, std::string_view name, const Value& value) {
  if (auto st = detail::CheckValue(value); !st) return st;
  if (auto st = WriteFault("set", key); !st) return st;
  return WithDoc([&](json& doc, bool& dirty) -> base::Status {
    // May add keys before the value is stored. If a later step throws, WithDoc forgets the tree
    // and the half-made change goes with it.
    json* node = Walk(doc, key, true);
    json entry{{"name", std::string(name)}, {"type", TypeName(value.type)}, {"data", Encode(value)}};
    // An existing value keeps its place and the case of its stored name; only type and data are
    // replaced.
    if (json* v = FindValue(*node, name)) {
      (*v)["type"] = entry["type"];
      (*v)["data"] = entry["data"];
    } else {
      (*node)["values"].push_back(std::move(entry));
    }
    dirty = true;
    return base::Ok();
  });
}

base::Result<Value> GetValue(const Key& key, std::string_view name) {
  return WithDoc([&](json& doc, bool&) -> base::Result<Value> {
    json* node = Walk(doc, key, false);
    if (node == nullptr) return base::Fail(detail::NotFoundKey(key));
    json* v = FindValue(*node, name);
    if (v == nullptr) return base::Fail(detail::NotFoundValue(key, name));
    return Decode(key, *v);
  });
}

base::Status CreateKey(const Key& key) {
  if (auto st = WriteFault("create", key); !st) return st;
  return WithDoc([&](json& doc, bool& dirty) -> base::Status {
    // Looks first without creating, so asking for a key that already exists does not rewrite the
    // file.
    if (Walk(doc, key, false) == nullptr) {
      Walk(doc, key, true);
      dirty = true;
    }
    return base::Ok();
  });
}

base::Status DeleteValue(const Key& key, std::string_view name) {
  if (auto st = WriteFault("delete value in", key); !st) return st;
  return WithDoc([&](json& doc, bool& dirty) -> base::Status {
    json* node = Walk(doc, key, false);
    if (node == nullptr) return base::Fail(detail::NotFoundKey(key));
    auto& values = (*node)["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (base::EqualFold((*it)["name"].get<std::string>(), name)) {
        // erase invalidates the iterator, so the function returns at once.
        values.erase(it);
        dirty = true;
        return base::Ok();
      }
    }
    return base::Fail(detail::NotFoundValue(key, name));
  });
}

base::Status DeleteTree(const Key& key) {
  auto parts = PathParts(key);
  // An empty path means the hive node itself, which the rest of the module relies on. The check
  // also makes parts.back() below valid.
  if (parts.empty()) return base::Fail("registry: refusing to delete the hive " + detail::KeyName(key));
  if (auto st = WriteFault("delete", key); !st) return st;
  return WithDoc([&](json& doc, bool& dirty) -> base::Status {
    json* node = &doc["hives"][detail::HiveName(key.hive)];
    // Stops at the parent, because a node is removed from its parent's array. For "Software\Orvid"
    // only i = 0 runs, and "Orvid" is then erased with everything below it.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      node = FindChild(*node, parts[i]);
      if (node == nullptr) return base::Fail(detail::NotFoundKey(key));
    }
    auto& subkeys = (*node)["subkeys"];
    for (auto it = subkeys.begin(); it != subkeys.end(); ++it) {
      if (base::EqualFold((*it)["name"].get<std::string>(), parts.back())) {
        subkeys.erase(it);
        dirty = true;
        return base::Ok();
      }
    }
    return base::Fail(detail::NotFoundKey(key));
  });
}

base::Result<std::vector<std::string>> ListSubkeys(const Key& key) {
  return WithDoc([&](json& doc, bool&) -> base::Result<std::vector<std::string>> {
    json* node = Walk(doc, key, false);
    if (node == nullptr) return base::Fail(detail::NotFoundKey(key));
    std::vector<std::string> out;
    // A WOW6432Node created through the 32-bit view is an ordinary node, so it shows up when
    // HKLM\Software is listed in the default view.
    for (const auto& c : (*node)["subkeys"]) out.push_back(c["name"].get<std::string>());
    return out;
  });
}

base::Result<std::vector<std::string>> ListValueNames(const Key& key) {
  return WithDoc([&](json& doc, bool&) -> base::Result<std::vector<std::string>> {
    json* node = Walk(doc, key, false);
    if (node == nullptr) return base::Fail(detail::NotFoundKey(key));
    std::vector<std::string> out;
    for (const auto& v : (*node)["values"]) out.push_back(v["name"].get<std::string>());
    return out;
  });
}

// A document that cannot be loaded also gives false. WithDoc turns standard exceptions into
// failures, which this noexcept function relies on.
bool KeyExists(const Key& key) noexcept {
  auto r = WithDoc([&](json& doc, bool&) -> base::Result<bool> { return Walk(doc, key, false) != nullptr; });
  return r && *r;
}

}  // namespace orvid::sys::registry
