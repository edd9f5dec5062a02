/*
 * Implements the registry calls on the Win32 registry API. Each function opens or creates its key
 * through a RegHandle, which closes it on return, and turns the API's return codes into base
 * errors, with missing keys and values reported as their own kind. Text is UTF-8 outside and
 * UTF-16 inside, so names and strings pass through Widen and Narrow, and value data travels as raw
 * bytes in a std::string. Nothing is cached or locked between calls, so a value may change between
 * two API calls of one function.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <cstring>

#include "internal/base/utf.h"
#include "internal/sys/registry.h"
#include "internal/sys/registry_common.h"
#include "internal/sys/testing_hooks.h"

namespace orvid::sys::registry {
namespace {

// These are predefined handles, not opened ones: they are passed straight to the API and never put
// in a RegHandle, which would close them.
HKEY Root(Hive h) {
  switch (h) {
    case Hive::CurrentUser: return HKEY_CURRENT_USER;
    case Hive::LocalMachine: return HKEY_LOCAL_MACHINE;
    case Hive::ClassesRoot: return HKEY_CLASSES_ROOT;
    case Hive::Users: return HKEY_USERS;
  }
  return HKEY_CURRENT_USER;
}

// The flag has to go into every open, create and delete of a key, or a call would land in the
// other view. Zero leaves the choice to Windows.
REGSAM ViewFlag(View v) {
  switch (v) {
    case View::Default: return 0;
    case View::Force64: return KEY_WOW64_64KEY;
    case View::Force32: return KEY_WOW64_32KEY;
  }
  return 0;
}

// Strips backslashes at both ends, which the API does not expect: "\Software\Orvid\" becomes
// "Software\Orvid". A path of backslashes alone becomes empty, meaning the hive itself.
std::wstring SubPath(const Key& key) {
  std::string p = key.path;
  while (!p.empty() && p.front() == '\\') p.erase(p.begin());
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return base::Widen(p);
}

// Owns one opened key. Copying is disabled because two owners would close the same handle twice.
class RegHandle {
 public:
  RegHandle() = default;
  ~RegHandle() {
    if (h_ != nullptr) RegCloseKey(h_);
  }
  RegHandle(const RegHandle&) = delete;
  RegHandle& operator=(const RegHandle&) = delete;
  // For use as an API output argument, once per object: a key already held would be overwritten
  // without being closed.
  HKEY* put() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Takes the code the registry call returned; these functions do not report through GetLastError.
// Both "not found" codes become NotFoundKey, so callers can tell absence from other failures.
base::Error KeyError(const char* what, const Key& key, LONG rc) {
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return detail::NotFoundKey(key);
  return sys::detail::WinError(std::string("registry: ") + what + " " + detail::KeyName(key), static_cast<DWORD>(rc));
}

base::Status Open(const Key& key, REGSAM access, RegHandle& out) {
  LONG rc = RegOpenKeyExW(Root(key.hive), SubPath(key).c_str(), 0, access | ViewFlag(key.view), out.put());
  if (rc != ERROR_SUCCESS) return base::Fail(KeyError("open", key, rc));
  return base::Ok();
}

// Opens the key if it exists and otherwise creates it with any missing parents, which is why
// SetValue works on a new path. Non-volatile keys survive a restart.
base::Status Create(const Key& key, REGSAM access, RegHandle& out) {
  LONG rc = RegCreateKeyExW(Root(key.hive), SubPath(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            access | ViewFlag(key.view), nullptr, out.put(), nullptr);
  if (rc != ERROR_SUCCESS) return base::Fail(KeyError("create", key, rc));
  return base::Ok();
}

// Asked before the first registry call of each change, so an injected failure leaves the registry
// as it was.
base::Status WriteFault(const char* what, const Key& key) {
  if (sys::detail::TakeRegistryFault())
    return base::Fail(std::string("registry: ") + what + " " + detail::KeyName(key) + ": injected failure");
  return base::Ok();
}

// Copies the view's full length, embedded and final zeros included; the size is in bytes, two for
// each UTF-16 unit.
std::string WideBytes(std::wstring_view w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

// Copies instead of casting the pointer, as the byte buffer need not be aligned for wchar_t. An
// odd last byte is dropped: 7 bytes give 3 units.
std::wstring BytesToWide(const std::string& b) {
  std::wstring w(b.size() / sizeof(wchar_t), L'\0');
  if (!w.empty()) std::memcpy(w.data(), b.data(), w.size() * sizeof(wchar_t));
  return w;
}

}  // namespace

base::Status SetValue(const Key& key, std::string_view name, const Value& value) {
  if (auto st = detail::CheckValue(value); !st) return st;
  if (auto st = WriteFault("set", key); !st) return st;
  RegHandle h;
  if (auto st = Create(key, KEY_SET_VALUE, h); !st) return st;
  DWORD type = REG_SZ;
  std::string data;
  switch (value.type) {
    case ValueType::String:
    case ValueType::ExpandString: {
      type = value.type == ValueType::String ? REG_SZ : REG_EXPAND_SZ;
      std::wstring w = base::Widen(value.text);
      // The stored size must include the terminator: "ab" is written as 3 units, 6 bytes. c_str()
      // guarantees the zero just past the end.
      data = WideBytes(std::wstring_view(w.c_str(), w.size() + 1));
      break;
    }
    case ValueType::DWord: {
      type = REG_DWORD;
      auto v = static_cast<std::uint32_t>(value.number);
      data.assign(reinterpret_cast<const char*>(&v), sizeof v);
      break;
    }
    case ValueType::QWord: {
      type = REG_QWORD;
      std::uint64_t v = value.number;
      data.assign(reinterpret_cast<const char*>(&v), sizeof v);
      break;
    }
    case ValueType::Binary:
      type = REG_BINARY;
      data = value.bytes;
      break;
    case ValueType::MultiString: {
      type = REG_MULTI_SZ;
      std::wstring all;
      for (const auto& item : value.items) {
        all += base::Widen(item);
        all.push_back(L'\0');
      }
      // Each item ends with a zero and one more ends the list: {"a", "b"} becomes a, 0, b, 0, 0,
      // which is 10 bytes. An empty list is a single zero.
      all.push_back(L'\0');
      data = WideBytes(all);
      break;
    }
  }
  // The API takes the size as a DWORD, so a larger one would be cut by the cast below.
  if (data.size() > 0xFFFFFFFFu) return base::Fail("registry: value too large");
  std::wstring wname = base::Widen(name);
  LONG rc = RegSetValueExW(h.get(), wname.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
  if (rc != ERROR_SUCCESS)
    return base::Fail(sys::detail::WinError("registry: set \"" + std::string(name) + "\" in " + detail::KeyName(key),
                                            static_cast<DWORD>(rc)));
  return base::Ok();
}

base::Result<Value> GetValue(const Key& key, std::string_view name) {
  RegHandle h;
  if (auto st = Open(key, KEY_QUERY_VALUE, h); !st) return base::Fail(st.error());
  std::wstring wname = base::Widen(name);
  DWORD type = 0;
  std::string data;
  // The first pass has no buffer and only learns the size; the next one reads. Another process may
  // enlarge the value in between, hence the repeated attempts.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD size = static_cast<DWORD>(data.size());
    LONG rc = RegQueryValueExW(h.get(), wname.c_str(), nullptr, &type,
                               data.empty() ? nullptr : reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_FILE_NOT_FOUND) return base::Fail(detail::NotFoundValue(key, name));
    if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty() && size > 0)) {
      // One spare unit beyond the reported size. For 6 bytes the buffer is 8, and the resize after
      // a successful read trims it back to 6.
      data.resize(size + sizeof(wchar_t));
      continue;
    }
    if (rc != ERROR_SUCCESS)
      return base::Fail(sys::detail::WinError("registry: read \"" + std::string(name) + "\" in " + detail::KeyName(key),
                                              static_cast<DWORD>(rc)));
    data.resize(size);
    break;
  }
  Value out;
  // Stored strings may carry no terminator, one or several, depending on who wrote them, so all
  // trailing zeros are removed.
  auto strip = [](std::wstring w) {
    while (!w.empty() && w.back() == L'\0') w.pop_back();
    return w;
  };
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      out.type = type == REG_SZ ? ValueType::String : ValueType::ExpandString;
      out.text = base::Narrow(strip(BytesToWide(data)));
      break;
    case REG_DWORD:
      // The stored size is whatever the writer gave, so it is checked before four bytes are copied
      // out.
      if (data.size() < 4) return base::Fail(detail::WrongType(key, name, "a well-formed DWORD"));
      out.type = ValueType::DWord;
      {
        std::uint32_t v;
        std::memcpy(&v, data.data(), 4);
        out.number = v;
      }
      break;
    case REG_QWORD:
      if (data.size() < 8) return base::Fail(detail::WrongType(key, name, "a well-formed QWORD"));
      out.type = ValueType::QWord;
      std::memcpy(&out.number, data.data(), 8);
      break;
    case REG_MULTI_SZ: {
      out.type = ValueType::MultiString;
      std::wstring all = BytesToWide(data);
      size_t start = 0;
      // For a, 0, b, 0, 0: start 0 finds the zero at 1 and takes "a"; start 2 finds 3 and takes
      // "b"; start 4 finds a zero at once and stops. Data without a final zero ends at the
      // buffer's end.
      while (start < all.size()) {
        size_t z = all.find(L'\0', start);
        if (z == std::wstring::npos) z = all.size();
        if (z == start) break;  // the empty string ends the list
        out.items.push_back(base::Narrow(std::wstring_view(all).substr(start, z - start)));
        start = z + 1;
      }
      break;
    }
    default:
      // REG_BINARY and types this module does not model come back as bytes.
      out.type = ValueType::Binary;
      out.bytes = std::move(data);
      break;
  }
  return out;
}

base::Status CreateKey(const Key& key) {
  if (auto st = WriteFault("create", key); !st) return st;
  RegHandle h;
  // An existing key is simply opened, so the call succeeds for it as well. The handle is closed on
  // return.
  return Create(key, KEY_READ, h);
}

base::Status DeleteValue(const Key& key, std::string_view name) {
  if (auto st = WriteFault("delete value in", key); !st) return st;
  RegHandle h;
  if (auto st = Open(key, KEY_SET_VALUE, h); !st) return st;
  LONG rc = RegDeleteValueW(h.get(), base::Widen(name).c_str());
  if (rc == ERROR_FILE_NOT_FOUND) return base::Fail(detail::NotFoundValue(key, name));
  if (rc != ERROR_SUCCESS)
    return base::Fail(sys::detail::WinError("registry: delete \"" + std::string(name) + "\" in " + detail::KeyName(key),
                                            static_cast<DWORD>(rc)));
  return base::Ok();
}

// Deletes by leaf name under the opened parent. For "Software\Orvid" the cut is at 8, giving
// parent "Software" and leaf "Orvid".
base::Status DeleteTree(const Key& key) {
  std::wstring sub = SubPath(key);
  // An empty path is the hive root, and deleting below it would take everything the hive holds.
  if (sub.empty()) return base::Fail("registry: refusing to delete the hive " + detail::KeyName(key));
  if (auto st = WriteFault("delete", key); !st) return st;
  size_t cut = sub.rfind(L'\\');
  Key parent = key;
  std::wstring leaf = sub;
  RegHandle ph;
  // With a single name the parent is the hive; it is opened again with a null subkey so that ph
  // holds a handle with the wanted view and access.
  if (cut == std::wstring::npos) {
    LONG rc = RegOpenKeyExW(Root(key.hive), nullptr, 0, KEY_ALL_ACCESS | ViewFlag(key.view), ph.put());
    if (rc != ERROR_SUCCESS) return base::Fail(KeyError("open", parent, rc));
  } else {
    parent.path = base::Narrow(sub.substr(0, cut));
    leaf = sub.substr(cut + 1);
    if (auto st = Open(parent, KEY_ALL_ACCESS, ph); !st) {
      // The error names the key the caller asked for, not its parent.
      if (st.error().Is(base::kNotFound)) return base::Fail(detail::NotFoundKey(key));
      return st;
    }
  }
  {
    // Makes a missing key fail as not found before anything is deleted. The inner scope closes the
    // handle first, since Windows keeps a deleted key until its last handle is closed.
    RegHandle probe;
    if (auto st = Open(key, KEY_READ, probe); !st) return st;
  }
  LONG rc = RegDeleteTreeW(ph.get(), leaf.c_str());
  if (rc == ERROR_SUCCESS) {
    // RegDeleteTree leaves the key itself on some systems; remove it.
    rc = RegDeleteKeyExW(ph.get(), leaf.c_str(), ViewFlag(key.view), 0);
    // Not found at this point means RegDeleteTreeW already removed the key itself, which is
    // success.
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) return base::Fail(KeyError("delete", key, rc));
  return base::Ok();
}

base::Result<std::vector<std::string>> ListSubkeys(const Key& key) {
  RegHandle h;
  if (auto st = Open(key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, h); !st) return base::Fail(st.error());
  std::vector<std::string> out;
  for (DWORD i = 0;; ++i) {
    // A key name has at most 255 characters, so 256 leaves room for the terminator. len is set
    // anew each round because the call replaces it with the length of the name, without the
    // terminator.
    wchar_t name[256];
    DWORD len = 256;
    LONG rc = RegEnumKeyExW(h.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return base::Fail(KeyError("list", key, rc));
    out.push_back(base::Narrow(std::wstring_view(name, len)));
  }
  return out;
}

base::Result<std::vector<std::string>> ListValueNames(const Key& key) {
  RegHandle h;
  if (auto st = Open(key, KEY_QUERY_VALUE, h); !st) return base::Fail(st.error());
  std::vector<std::string> out;
  // Value names can reach 16383 characters, plus a terminator. The one heap buffer is reused for
  // every name, and only the first len units are valid after each call.
  std::wstring name(16384, L'\0');
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(name.size());
    LONG rc = RegEnumValueW(h.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return base::Fail(KeyError("list values of", key, rc));
    out.push_back(base::Narrow(std::wstring_view(name.data(), len)));
  }
  return out;
}

// True when the key can be opened for reading, so a key the caller may not read gives false as
// well.
bool KeyExists(const Key& key) noexcept {
  RegHandle h;
  return RegOpenKeyExW(Root(key.hive), SubPath(key).c_str(), 0, KEY_READ | ViewFlag(key.view), h.put()) ==
         ERROR_SUCCESS;
}

}  // namespace orvid::sys::registry
