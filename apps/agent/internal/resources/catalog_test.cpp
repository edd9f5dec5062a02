/*
 * Checks the built-in catalogue against fixed expectations: the order of resources, lookups by id,
 * the portals' browser masks, the crypto kit helpers and the icon cache. The tables need no setup,
 * so each test calls the public functions directly, and a deliberate change to the catalogue has
 * to be repeated here.
 */
#include "internal/resources/catalog.h"

#include <gtest/gtest.h>

#include <thread>
#include "orvid_build_config.h"

namespace orvid::resources {
namespace {

TEST(Catalog, SevenEntriesLiveThenStubsAndLookups) {
  const auto& all = Catalog();
  ASSERT_EQ(all.size(), 7u);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < all.size(); ++i) {
    ids.push_back(all[i].ID);
    // Display order puts the live resources at indexes 0 to 2, so a stub placed among them fails
    // here by name.
    EXPECT_EQ(all[i].Stub, i >= 3) << all[i].ID;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"eschf", "fszn", "mns", "bgs", "belstat", "eposluga", "ecp"}));
  std::vector<std::string> live;
  for (const auto& s : LiveSpecs()) live.push_back(s.ID);
  EXPECT_EQ(live, (std::vector<std::string>{"eschf", "fszn", "mns"}));

  // Blanks and capitals around a known id must not matter, while a stub is as absent as an unknown
  // id.
  auto e = Get("  ESCHF ");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Title, "ЭСЧФ");
  EXPECT_FALSE(Get("bgs").has_value());
  EXPECT_FALSE(Get("nope").has_value());

  // Host entries never carry a scheme; the masks are the portals' profiles.
  for (const auto& s : LiveSpecs()) {
    for (const auto& h : s.SiteListHosts) EXPECT_EQ(h.find("://"), std::string::npos) << h;
    EXPECT_EQ(s.MinEdgeMajor, 112);
    EXPECT_TRUE(s.RequireAvest);
  }
  EXPECT_EQ(Get("eschf")->SiteListHosts.size(), 4u);
  EXPECT_EQ(Get("fszn")->SiteListHosts.size(), 3u);
  EXPECT_EQ(Get("mns")->SiteListHosts.size(), 5u);
  // 0xAA0 is 0xA80 plus the SSL 3.0 bit 0x20, so eschf accepts one protocol more than mns.
  EXPECT_EQ(Get("eschf")->Browser.SecureProtocols, 0xAA0u);
  EXPECT_EQ(Get("mns")->Browser.SecureProtocols, 0xA80u);
  EXPECT_TRUE(Get("eschf")->URL.starts_with("http://"));
  EXPECT_TRUE(Get("eschf")->URL.ends_with("/mainPage/"));
  EXPECT_TRUE(Get("mns")->URL.ends_with("/eds1"));
  EXPECT_EQ(Get("fszn")->Browser.TrustedHosts, DefaultFSZNBrowser().TrustedHosts);
  EXPECT_EQ(DefaultFSZNBrowser().TrustedHosts.size(), 2u);
}

TEST(Catalog, KitsNormaliseForAddressesButNotForLabels) {
  EXPECT_EQ(KitLabel("avtoken"), "AvToken");
  EXPECT_EQ(KitLabel("avbign"), "AvBign");
  // Labels compare exactly, so capitals come back untouched, while the address lookup below trims
  // and lower-cases first.
  EXPECT_EQ(KitLabel("AVTOKEN"), "AVTOKEN");
  EXPECT_TRUE(KitDownloadURL(" AVTOKEN ").ends_with("/files/programs/avest/AvPKISetup(bel).zip"));
  EXPECT_TRUE(KitDownloadURL("avbign").starts_with(std::string(build::kCCScheme) + "://" + hosts::CCDownload() + "/"));
  EXPECT_TRUE(KitDownloadURL("avbign").ends_with("AvPKISetup(bign).zip"));
  EXPECT_EQ(KitDownloadURL("other"), "");
  EXPECT_EQ(KitSetupHint("avtoken"), "AvPKISetup(bel)");
  EXPECT_EQ(errBusy().text(), "уже выполняется другая операция");
}

TEST(Catalog, IconsDecodeOnceAndAreShared) {
  EXPECT_TRUE(HasIcon("  MNS "));
  EXPECT_FALSE(HasIcon("bgs"));
  EXPECT_EQ(IconNRGBA("bgs"), nullptr);
  std::shared_ptr<const image::NRGBA> got[4];
  std::vector<std::thread> ts;
  for (auto& g : got) ts.emplace_back([&g] { g = IconNRGBA("eschf"); });
  for (auto& t : ts) t.join();
  // Four null pointers would also equal each other, so the first is checked before the comparison.
  ASSERT_NE(got[0], nullptr);
  // Compares pointers, not pixels: every thread must receive the same cached image.
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]->Width, 128);
  EXPECT_EQ(got[0]->Height, 128);
  EXPECT_EQ(got[0]->Pix.size(), 128u * 128u * 4u);
  for (const char* id : {"fszn", "mns"}) {
    auto img = IconNRGBA(id);
    ASSERT_NE(img, nullptr) << id;
    // Transparent corner, opaque centre: the alpha channel survived.
    EXPECT_EQ(img->Pix[3], 0) << id;
    // Pixel (64, 64) starts at byte (64 * 128 + 64) * 4 = 33024, and its alpha is the fourth byte,
    // 33027.
    EXPECT_EQ(img->Pix[(64 * 128 + 64) * 4 + 3], 255) << id;
  }
}

}  // namespace
}  // namespace orvid::resources
