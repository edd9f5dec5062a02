// Versions come from the stand-in's reading of a fixed version record.
#include "internal/resources/avest.h"

#include <gtest/gtest.h>

#include "internal/resources/test_env.h"

namespace orvid::resources {
namespace {

using testenv::VersionedBytes;

TEST(AvestVersions, OutdatedComponentsAndMissingVersions) {
  struct Case {
    std::string csp, pcm, plugin;  // file contents; empty: not installed
    bool outdated;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {VersionedBytes(6, 3, 0, 812), VersionedBytes(5, 0, 3, 0), VersionedBytes(1, 1, 10, 0), true,
       "CSP 6.3.0.812 · PCM 5.0.3.0 · plugin 1.1.10.0 · мануал CSP 6.3.0.813"},
      {VersionedBytes(6, 3, 0, 813), VersionedBytes(5, 0, 2, 9), "", true,
       "CSP 6.3.0.813 · PCM 5.0.2.9 · мануал CSP 6.3.0.813"},
      {"no version resource", VersionedBytes(5, 0, 3, 0), VersionedBytes(1, 1, 10, 0), false,
       "CSP ? · PCM 5.0.3.0 · plugin 1.1.10.0"},
      {VersionedBytes(6, 3, 0, 813), VersionedBytes(5, 1, 0, 0), VersionedBytes(1, 1, 9, 9), true,
       "CSP 6.3.0.813 · PCM 5.1.0.0 · plugin 1.1.9.9 · мануал CSP 6.3.0.813"},
  };
  for (const auto& c : cases) {
    testenv::World world;
    if (!c.csp.empty()) world.Put(world.pf(), "Avest/AvCSP/AvCSP.dll", c.csp);
    if (!c.pcm.empty()) world.Put(world.pf(), "Avest/AvPCM/AvPCM.exe", c.pcm);
    if (!c.plugin.empty()) world.Put(world.pf(), "Avest/AvCMXWebP/AvCMXWebP.dll", c.plugin);
    AvestInfo a = DetectAvest();
    EXPECT_EQ(a.Outdated, c.outdated) << c.detail;
    EXPECT_EQ(a.Detail, c.detail);
    EXPECT_EQ(a.Version, a.CSPVersion);
  }
  // This file is reached by the folder walk, and its version must be read as for a fixed path.
  testenv::World walk;
  walk.Put(walk.pf(), "Avest for NCES/PCM/AvPCM_new.exe", VersionedBytes(5, 2, 0, 1));
  EXPECT_EQ(DetectAvest().PCMVersion, "5.2.0.1");
}

}  // namespace
}  // namespace orvid::resources
