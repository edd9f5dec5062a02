// The background revocation-list check: the publication time of each list
// family asked of the publishing sites (HEAD, else a one-byte ranged GET),
// compared with the local files, and newer or missing lists downloaded.
//
// A downloaded body replaces a local list only when it is a whole X.509 CRL
// (DER or PEM) issued after the list it replaces; the file then carries the
// publication time as its modification time, so its age stays truthful.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/resources/facts.h"

namespace orvid::net {
struct Request;
struct Response;
}  // namespace orvid::net

namespace orvid::resources {

struct sosCandidate {
  std::string url;
  std::string file;
};

// The five families in order, each with its candidates in order.
std::vector<std::vector<sosCandidate>> sosCandidateFamilies();

// Starts one check in the background (a running check is not doubled: done
// then runs at once on a task of its own). done may be empty.
void SOSBackgroundCheck(bool download, std::function<void()> done);
SOSAutoSnapshot SOSCheckSnapshotRead();
// No check yet, or the last one ended more than 15 minutes ago.
bool SOSCheckStale();

// The three HTTP/1.1 date forms; "нет Last-Modified" for an empty text.
[[nodiscard]] base::Result<base::WallTime> parseHTTPDate(std::string_view text);
std::string sosFileStatus(base::WallTime local, base::WallTime remote);
[[nodiscard]] base::Result<base::WallTime> urlLastModified(const std::string& url);

struct sosInventory {
  std::string folder;                          // holds the newest .crl; empty when none
  std::map<std::string, base::WallTime> mods;  // lower-cased name -> newest modification time
};
sosInventory sosLocalInventory();

// The thisUpdate time of a whole DER or PEM X.509 CRL; an error for anything else.
[[nodiscard]] base::Result<base::WallTime> parseCRLThisUpdate(std::string_view body);

inline constexpr std::size_t kSOSMaxBody = 16u << 20;

// Fetches the list and replaces dest with it when it passes (see above);
// on any doubt dest stays as it was.
[[nodiscard]] base::Status downloadSOSFile(const std::string& url, const std::filesystem::path& dest,
                                           base::WallTime published);

#ifdef ORVID_TEST_BUILD
namespace testing {
// Replaces the network for every request of the check (nullptr: the real client).
void SetSOSTransport(std::function<base::Result<net::Response>(const net::Request&)> fn);
// Forgets the snapshot (waits for a running check first).
void ResetSOS();
}  // namespace testing
#endif

}  // namespace orvid::resources
