// The catalogue of government portals ("resources") that the agent prepares a
// workplace for, the two crypto kits and the resource icons.
//
// Everything here is built once at package start and read-only afterwards;
// only the decoded-icon cache has a lock. Host names come from the build
// settings (orvid_build_config.h); schemes and paths are fixed here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/image/png.h"

namespace orvid::resources {

// Secure-protocol bits of the Internet Settings value SecureProtocols.
inline constexpr std::uint32_t kProtoSSL3 = 0x20;
inline constexpr std::uint32_t kProtoTLS10 = 0x80;
inline constexpr std::uint32_t kProtoTLS11 = 0x200;
inline constexpr std::uint32_t kProtoTLS12 = 0x800;
inline constexpr std::uint32_t kProtoTLS = 0xA80;         // TLS 1.2, 1.1, 1.0
inline constexpr std::uint32_t kProtoTLSAndSSL3 = 0xAA0;  // and SSL 3.0

// A portal's browser security profile.
struct BrowserSettings {
  bool PreferHTTP = false;          // carried, read by nothing
  bool AllowHTTPInTrusted = false;  // plain-HTTP pages allowed in Trusted Sites
  std::uint32_t SecureProtocols = 0;  // mask the portal needs; 0 = no requirement
  std::vector<std::string> TrustedHosts;  // extra Trusted Sites hosts
};

// One resource of the catalogue.
struct Spec {
  std::string ID;           // lower case
  std::string Title;        // Russian, shown to the user
  std::string URL;          // opened by launch
  std::string ManualURL;    // the user manual
  std::string ProfileName;  // the resource's Edge profile folder
  std::vector<std::string> SiteListHosts;  // "host" or "host/path", never a scheme
  bool RequireAvest = false;
  int MinEdgeMajor = 0;
  bool Stub = false;  // listed only: nothing is configured or opened
  std::string IconID;
  BrowserSettings Browser;
};

// The seven resources in display order: eschf, fszn, mns, then the stubs
// bgs, belstat, eposluga, ecp.
const std::vector<Spec>& Catalog();
// The live resources in the order eschf, fszn, mns.
std::vector<Spec> LiveSpecs();
// A resource or kit id as the catalogue keys it: trimmed, lower-cased.
std::string NormalizeID(std::string_view id);
// A live resource by id (trimmed, lower-cased); stubs are not found.
std::optional<Spec> Get(std::string_view id);
// The fszn browser profile.
BrowserSettings DefaultFSZNBrowser();

// Outside hosts (host or host:port) as the build settings give them.
namespace hosts {
std::string VATPortal();
std::string FundPortal();
std::string FundCabinet();
std::string FundSite();
std::string TaxCabinet();
std::string TaxBusiness();
std::string TaxSite();
std::string TaxDocs();
std::string CCSite();      // the certification centre's main site (its domain)
std::string CCDownload();  // its download site (crypto kits, lists, the Avest page)
std::string CCSignin();
std::string CCOAuth();
}  // namespace hosts

// Crypto kits ("avtoken", "avbign").
// Download address of a kit id (trimmed, lower-cased); empty when unknown.
std::string KitDownloadURL(std::string_view kit);
// The text the kit installer prefers in the path of the setup program.
std::string KitSetupHint(std::string_view kit);
// "AvToken", "AvBign"; any other id unchanged (exact comparison).
std::string KitLabel(std::string_view kit);
// The kit ids in table order.
const std::vector<std::string>& KitIDs();

// The five common readiness step ids: os, crypto, cert, sos_uc, browser.
const std::set<std::string, std::less<>>& commonStepIDs();

// "уже выполняется другая операция": a workplace operation holds the lock.
const base::Error& errBusy();

// Icons: 128x128 RGBA PNGs embedded in the program.
bool HasIcon(std::string_view id);
// The raw PNG bytes; empty when the id has none.
std::string_view IconPNG(std::string_view id);
// The decoded icon, shared and cached per id; nullptr when the id has no
// icon or the image does not decode (a failed decode is tried again next time).
// Callers must not change the image.
std::shared_ptr<const image::NRGBA> IconNRGBA(std::string_view id);

}  // namespace orvid::resources
