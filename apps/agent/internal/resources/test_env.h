// Test world of the resources package: private search roots, ProgramData and
// stand-in root, clean caches, and helpers to place a fake installation.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/utf.h"
#include "internal/resources/resources.h"
#include "internal/sys/registry.h"
#include "testing/helpers.h"

namespace orvid::resources::testenv {

class World {
 public:
  World() {
    envs_.push_back(std::make_unique<orvid::testing::ScopedEnv>("ORVID_STANDIN_ROOT", U8(tmp_.path() / "standin")));
    envs_.push_back(std::make_unique<orvid::testing::ScopedEnv>("ProgramFiles", U8(pf())));
    envs_.push_back(std::make_unique<orvid::testing::ScopedEnv>("ProgramFiles(x86)", U8(pf86())));
    envs_.push_back(std::make_unique<orvid::testing::ScopedEnv>("LOCALAPPDATA", U8(tmp_.path() / "local")));
    envs_.push_back(std::make_unique<orvid::testing::ScopedEnv>("ProgramData", U8(pd())));
    envs_.push_back(std::make_unique<orvid::testing::ScopedEnv>("ORVID_AGENTLOG_DIR", U8(tmp_.path() / "logs")));
    // The service made the machine-wide folders at its start.
    std::filesystem::create_directories(pd() / "Orvid" / "edge-iemode");
    std::filesystem::create_directories(pd() / "Orvid" / "avest");
    ClearAvestKeys();
    resources::testing::SetDetectors(nullptr, nullptr);
    resources::testing::SetFactProviders(std::nullopt);
    resources::testing::ResetWorkplace();
  }
  ~World() {
    ClearAvestKeys();
    resources::testing::SetDetectors(nullptr, nullptr);
    resources::testing::SetFactProviders(std::nullopt);
    base::SetClockForTesting(nullptr);
  }
  static std::string U8(const std::filesystem::path& p) { return base::PathU8(p); }
  std::filesystem::path root() const { return tmp_.path(); }
  std::filesystem::path pf() const { return tmp_.path() / "pf"; }
  std::filesystem::path pf86() const { return tmp_.path() / "pf86"; }
  std::filesystem::path pd() const { return tmp_.path() / "programdata"; }
  // Writes a file (folders created); `rel` uses '/'.
  std::filesystem::path Put(const std::filesystem::path& base, const std::string& rel, const std::string& data = "x") {
    std::filesystem::path p = base / base::U8Path(rel);
    p.make_preferred();
    std::filesystem::create_directories(p.parent_path());
    orvid::testing::WriteAll(p, data);
    return p;
  }
  static void ClearAvestKeys() {
    for (const char* k : {"SOFTWARE\\Avest", "SOFTWARE\\WOW6432Node\\Avest"}) {
      (void)sys::registry::DeleteTree({sys::registry::Hive::LocalMachine, k, sys::registry::View::Force64});
    }
  }

 private:
  orvid::testing::TempDir tmp_;
  std::vector<std::unique_ptr<orvid::testing::ScopedEnv>> envs_;
};

// Bytes that carry a fixed version record, as the version resource of a
// program does (read by the stand-in's FileVersion): the record is the value
// of a VS_VERSION_INFO block, whose header comes right before it.
inline std::string VersionedBytes(unsigned a, unsigned b, unsigned c, unsigned d) {
  std::string s(128, '\0');
  auto put = [&](std::size_t at, unsigned v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  constexpr std::size_t kBlock = 8, kRecord = kBlock + 40;  // header, key, padding to 4
  s[kBlock] = static_cast<char>(kRecord - kBlock + 52);     // wLength
  s[kBlock + 2] = 52;                                       // wValueLength: the record's size
  const std::string_view key = "VS_VERSION_INFO";
  for (std::size_t i = 0; i < key.size(); ++i) s[kBlock + 6 + 2 * i] = key[i];
  put(kRecord, 0xFEEF04BD);
  put(kRecord + 4, 0x00010000);
  put(kRecord + 8, (a << 16) | b);
  put(kRecord + 12, (c << 16) | d);
  return s;
}

}  // namespace orvid::resources::testenv
