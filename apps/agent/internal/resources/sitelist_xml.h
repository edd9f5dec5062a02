// A reader of Enterprise Mode site lists, the two schemas Edge and Internet
// Explorer read: v.1 (<rules> with <emie> and <docMode> domains and paths)
// and v.2 (<site-list> with <site url> entries). It answers which entries
// open in Internet Explorer mode; nothing else of a list is kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvid::resources {

// One entry that opens in Internet Explorer mode: its host (lower case, with
// its port when it names one, the scheme cut off) and its path ("" for a
// whole domain).
struct ieModeEntry {
  std::string host;
  std::string path;
};

// The entries of a list that open in Internet Explorer mode. v.2: <site>
// whose <open-in> reads IE11 (None, MSEdge or none at all do not); v.1:
// <domain> and <path> under <emie> or <docMode> unless excluded or marked
// doNotTransition. The text's encoding is found as an XML reader finds it
// (a byte-order mark for UTF-8 and UTF-16 of either order, else the
// declaration). An error when the text is no well-formed XML or its root is
// neither schema's (its text begins "XML:"), or when it is in an encoding not
// read here (begins "encoding:": Edge may still read it).
[[nodiscard]] base::Result<std::vector<ieModeEntry>> parseSiteListIEEntries(std::string_view xml);

// Whether the entries send a portal entry ("host" or "host/path") to
// Internet Explorer mode: an entry of that host, or of a domain it lies in
// ("example.com" covers "portal.example.com", never "myexample.com"), for
// the whole site or for a path the portal's path lies in.
bool siteListServes(const std::vector<ieModeEntry>& entries, std::string_view portal_entry);

}  // namespace orvid::resources
