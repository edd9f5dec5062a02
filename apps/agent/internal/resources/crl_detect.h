// The local verdict on the certificate revocation lists (СОС): whether the
// .crl files in the certification software's folders are current (by their
// own nextUpdate, else by the time of our last check, the file's time) and
// the presence of the authority's root certificates. Only the local disk is
// read.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvid::resources {

struct sosDetect {
  bool OK = false;    // lists count as in order: a list found, or Avest installed
  bool Warn = false;  // only stale lists were found
  std::string Detail;
};

inline constexpr std::chrono::hours kSOSFreshness{14 * 24};

// The folders walked for lists, in order: ProgramData's Avest, NCES and
// BelGIEcert (when ProgramData is set), then each search root's Avest and NCES.
std::vector<std::string> crlFolders();

// Never fails; reads the Avest detection through its cache.
sosDetect DetectSOSUCDetailed();

}  // namespace orvid::resources
