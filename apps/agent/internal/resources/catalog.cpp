/*
 * Holds the fixed list of resources the agent works with and answers lookups on it, on the Avest
 * setup kits and on the icons. Three live specs are put together from host names set at build
 * time; four stubs carry just an id and a title and appear only in the catalog list. The tables
 * are built once, on first use, and are read-only afterwards, so they need no lock. Get and
 * LiveSpecs hand out copies, Catalog a reference. The decoded icons are the only state that
 * changes later, and iconMu guards them.
 */
#include "internal/resources/catalog.h"

#include <map>
#include <mutex>

#include "internal/base/text.h"
#include "internal/resources/icons_embedded.h"
#include "orvid_build_config.h"

namespace orvid::resources {

namespace hosts {
std::string VATPortal() { return build::kVATPortalHost; }
std::string FundPortal() { return build::kFundPortalHost; }
std::string FundCabinet() { return build::kFundCabinetHost; }
std::string FundSite() { return build::kFundSiteHost; }
std::string TaxCabinet() { return build::kTaxCabinetHost; }
std::string TaxBusiness() { return build::kTaxBusinessHost; }
std::string TaxSite() { return build::kTaxSiteHost; }
std::string TaxDocs() { return build::kTaxDocsHost; }
std::string CCSite() { return build::kCCSiteHost; }
std::string CCDownload() { return build::kCCDownloadHost; }
std::string CCSignin() { return build::kCCSigninHost; }
std::string CCOAuth() { return build::kCCOAuthHost; }
}  // namespace hosts

// Lookups by id rely on this matching the table keys, which are written in lower case: " FSZN "
// becomes "fszn". A new id with capitals would never be found.
std::string NormalizeID(std::string_view id) { return base::ToLower(base::TrimSpace(id)); }

namespace {

Spec MakeESCHF() {
  const std::string d = hosts::VATPortal();
  Spec s;
  s.ID = "eschf";
  s.Title = "ЭСЧФ";
  s.URL = "http://" + d + "/mainPage/";
  s.ManualURL = "http://" + d + "/mainPage/manual/";
  s.ProfileName = "eschf";
  // Entries may carry a path after the host. Order matters to readers by index: the registry test
  // takes the first entry as the zone host.
  s.SiteListHosts = {d, "www." + d, d + "/mainPage", d + "/eInvoice"};
  s.RequireAvest = true;
  s.MinEdgeMajor = 112;
  s.IconID = "eschf";
  s.Browser.PreferHTTP = true;
  s.Browser.AllowHTTPInTrusted = true;
  // SSL 3.0 is allowed beside TLS here, which the registry test sees as 0xaa0.
  s.Browser.SecureProtocols = kProtoTLSAndSSL3;
  return s;
}

Spec MakeFSZN() {
  const std::string p = hosts::FundPortal();
  Spec s;
  s.ID = "fszn";
  s.Title = "ФСЗН";
  s.URL = "https://" + p + "/";
  s.ManualURL = "https://" + hosts::FundSite() +
                "/ru/news-ru/view/vnimanie-s-19-maja-2026-goda-menjajutsja-pravila-dostupa-k-portalu-fonda-15854/";
  s.ProfileName = "fszn";
  s.SiteListHosts = {p, "www." + p, hosts::FundCabinet()};
  s.RequireAvest = true;
  s.MinEdgeMajor = 112;
  s.IconID = "fszn";
  // Replaces the whole browser block, so a single browser setting assigned above this line would
  // be lost.
  s.Browser = DefaultFSZNBrowser();
  return s;
}

Spec MakeMNS() {
  const std::string lk = hosts::TaxCabinet();
  const std::string ip = hosts::TaxBusiness();
  Spec s;
  s.ID = "mns";
  s.Title = "ИМНС";
  s.URL = "https://" + lk + "/eds1";
  s.ManualURL = "http://" + hosts::TaxDocs() + "/docs/lk/EDGE.pdf";
  s.ProfileName = "mns";
  s.SiteListHosts = {lk, lk + "/eds1", ip, ip + "/web/eds1/initunp", hosts::TaxSite()};
  s.RequireAvest = true;
  s.MinEdgeMajor = 112;
  s.IconID = "mns";
  s.Browser.AllowHTTPInTrusted = true;
  // TLS only, unlike the other two live resources: the registry test expects 0xa80 and no SSL 3.0
  // client key.
  s.Browser.SecureProtocols = kProtoTLS;
  return s;
}

// Addresses, hosts and browser settings keep their defaults. Code that walks the catalog has to
// look at Stub before using them.
Spec MakeStub(std::string id, std::string title) {
  Spec s;
  s.ID = std::move(id);
  s.Title = std::move(title);
  s.Stub = true;
  return s;
}

// The map serves lookups by id and holds live specs only; the vector fixes the order of the list
// and adds the stubs.
struct Tables {
  std::map<std::string, Spec, std::less<>> resourceSpecs;
  std::vector<Spec> catalog;
  Tables() {
    // Elements of an initializer list are const, so the loop takes a copy that can then be moved.
    // The key is copied from s.ID before the spec is moved, because a pair builds its first member
    // first.
    for (Spec s : {MakeESCHF(), MakeFSZN(), MakeMNS()}) resourceSpecs.emplace(s.ID, std::move(s));
    // at() throws for an id the map lacks, so a mismatch between the two id lists shows at first
    // use.
    for (const char* id : {"eschf", "fszn", "mns"}) catalog.push_back(resourceSpecs.at(id));
    catalog.push_back(MakeStub("bgs", "БГС"));
    catalog.push_back(MakeStub("belstat", "Белстат"));
    catalog.push_back(MakeStub("eposluga", "Е-послуга"));
    catalog.push_back(MakeStub("ecp", "ЭЦП ГосСУОК"));
  }
};

const Tables& T() {
  // A local static is initialised once even when several threads arrive together, and it does not
  // depend on the order of globals in other units.
  static const Tables t;
  return t;
}

// file is the last part of the download address, hint the text KitSetupHint returns, and label the
// name to show.
struct Kit {
  const char* id;
  const char* file;
  const char* hint;
  const char* label;
};
constexpr Kit kKits[] = {
    {"avtoken", "AvPKISetup(bel).zip", "AvPKISetup(bel)", "AvToken"},
    {"avbign", "AvPKISetup(bign).zip", "AvPKISetup(bign)", "AvBign"},
};

// The pointer leads into a constant array and stays valid for the whole run; an unknown kit gives
// nullptr, which callers must test.
const Kit* FindKit(std::string_view kit) {
  const std::string k = NormalizeID(kit);
  for (const Kit& e : kKits) {
    if (k == e.id) return &e;
  }
  return nullptr;
}

// Must be held while the map from DecodedIcons is read or changed, since that function takes no
// lock itself.
std::mutex iconMu;
std::map<std::string, std::shared_ptr<const image::NRGBA>, std::less<>>& DecodedIcons() {
  static std::map<std::string, std::shared_ptr<const image::NRGBA>, std::less<>> m;
  return m;
}

}  // namespace

BrowserSettings DefaultFSZNBrowser() {
  BrowserSettings b;
  b.PreferHTTP = false;
  b.AllowHTTPInTrusted = true;
  b.SecureProtocols = kProtoTLSAndSSL3;
  // Sign-in hosts that are trusted without being in the resource's SiteListHosts.
  b.TrustedHosts = {hosts::CCSignin(), hosts::CCOAuth()};
  return b;
}

const std::vector<Spec>& Catalog() { return T().catalog; }

std::vector<Spec> LiveSpecs() {
  std::vector<Spec> out;
  for (const char* id : {"eschf", "fszn", "mns"}) {
    auto it = T().resourceSpecs.find(id);
    if (it != T().resourceSpecs.end() && !it->second.Stub) out.push_back(it->second);
  }
  return out;
}

// Stubs are not in the map, so Get("bgs") returns nothing although Catalog lists that id. Changing
// the returned copy leaves the table as it was.
std::optional<Spec> Get(std::string_view id) {
  auto it = T().resourceSpecs.find(NormalizeID(id));
  if (it == T().resourceSpecs.end()) return std::nullopt;
  return it->second;
}

// An unknown kit gives an empty string. For "avbign" the path ends in
// "/files/programs/avest/AvPKISetup(bign).zip".
std::string KitDownloadURL(std::string_view kit) {
  const Kit* k = FindKit(kit);
  if (k == nullptr) return {};
  return std::string(build::kCCScheme) + "://" + hosts::CCDownload() + "/files/programs/avest/" + k->file;
}

std::string KitSetupHint(std::string_view kit) {
  const Kit* k = FindKit(kit);
  return k == nullptr ? std::string() : std::string(k->hint);
}

// Compares the id exactly as given, without NormalizeID, and returns the text itself when nothing
// matches, so the caller still has a label to show.
std::string KitLabel(std::string_view kit) {
  for (const Kit& e : kKits) {
    if (kit == e.id) return e.label;
  }
  return std::string(kit);
}

const std::vector<std::string>& KitIDs() {
  // A separate list from kKits: a new kit has to be entered in both.
  static const std::vector<std::string> ids{"avtoken", "avbign"};
  return ids;
}

const std::set<std::string, std::less<>>& commonStepIDs() {
  static const std::set<std::string, std::less<>> ids{"os", "crypto", "cert", "sos_uc", "browser"};
  return ids;
}

const base::Error& errBusy() {
  static const base::Error e("уже выполняется другая операция");
  return e;
}

std::string_view IconPNG(std::string_view id) { return EmbeddedIconPNG(NormalizeID(id)); }

bool HasIcon(std::string_view id) { return !IconPNG(id).empty(); }

// Returns nullptr both for an id without an icon and for an image that does not decode. The
// failure is not cached, so the next call tries again.
std::shared_ptr<const image::NRGBA> IconNRGBA(std::string_view raw) {
  const std::string id = NormalizeID(raw);
  std::string_view png = EmbeddedIconPNG(id);
  if (png.empty()) return nullptr;
  // Held across the decode: one caller decodes, the others wait for it.
  std::lock_guard lk(iconMu);
  auto& cache = DecodedIcons();
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  auto img = image::DecodePNG(png);
  if (!img) return nullptr;
  auto shared = std::make_shared<const image::NRGBA>(std::move(*img));
  // The cache keeps its own reference, so a decoded icon lives until the process ends and callers
  // share the same read-only pixels.
  cache.emplace(id, shared);
  return shared;
}

}  // namespace orvid::resources
