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

// One entry of a list: its host (lower case, with its port when it names
// one, the scheme cut off), its path ("" for a whole domain), and whether it
// opens in Internet Explorer mode or keeps its pages in Edge.
struct ieModeEntry {
  std::string host;
  std::string path;
  bool ie = true;
};

// The entries of a list, in Internet Explorer mode or not. v.2: <site>,
// in IE mode when its <open-in> reads IE11 (None, MSEdge or none at all keep
// it in Edge); v.1: <domain> and <path> under <emie> or <docMode>, in IE mode
// unless excluded or marked doNotTransition (a path without exclude takes its
// domain's). The text's encoding is found as an XML reader finds it
// (a byte-order mark for UTF-8 and UTF-16 of either order, else the
// declaration). An error when the text is no well-formed XML or its root is
// neither schema's (its text begins "XML:"), or when it is in an encoding not
// read here (begins "encoding:": Edge may still read it).
[[nodiscard]] base::Result<std::vector<ieModeEntry>> parseSiteListIEEntries(std::string_view xml);

// Whether the entries send a portal entry ("host" or "host/path") to
// Internet Explorer mode. An entry covers it when it names that host or a
// domain it lies in ("example.com" covers "portal.example.com", never
// "myexample.com"), for the whole site or for a path the portal's path lies
// in. As in Edge the most specific covering entry decides: the longest host,
// then the longest path; entries as specific as each other serve only when
// each of them opens in IE mode.
bool siteListServes(const std::vector<ieModeEntry>& entries, std::string_view portal_entry);

}  // namespace orvid::resources
