// The background revocation-list check: the publication time of each list
// family asked of the publishing sites (HEAD, else a one-byte ranged GET),
// compared with the local files, and newer or missing lists downloaded.
//
// A downloaded body replaces a local list only when it is a whole X.509 CRL
// (DER or PEM) of the same issuer as the list it replaces (for a first list,
// of an authority the machine already has lists or certificates of), signed
// by a certificate of that issuer that the machine holds, dated no later than
// now (with a little clock skew) and issued after the list it replaces. The
// file's modification time is the time of our last check that found it the
// newest published: set on a download and again when the site serves the
// same list.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/sys/codesign.h"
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

// Starts one check in the background. A running check is not doubled: done
// then runs at once on a task of its own, unless this call asks for a
// download the running check does not make; that download then runs right
// after it, and done after the download. done may be empty.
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
  std::map<std::string, std::string> paths;    // lower-cased name -> the file of that time
};
sosInventory sosLocalInventory();

// What the agent reads of a revocation list.
struct crlInfo {
  std::string der;     // the whole list in DER
  std::string issuer;  // the issuer's DER-encoded name
  base::WallTime thisUpdate{};
  std::optional<base::WallTime> nextUpdate;
};
// A whole DER or PEM X.509 CRL (v1 or v2); an error for anything else.
[[nodiscard]] base::Result<crlInfo> parseCRL(std::string_view body);

// A certificate file of an authority in the list folders.
struct authorityCert {
  std::string der;
  std::string subject;  // DER-encoded name
};
// The .cer, .crt and .der certificates (DER or PEM) in the list folders.
std::vector<authorityCert> authorityCertificates();
// The subject of a certificate in the machine's Root or CA stores, the
// issuer of a local list, or the subject of an authority certificate file.
bool knownAuthorityIssuer(const std::string& issuerDER);
// Service side, on its tick: when a user's download asked for it
// (pending.sosupdate), the check with download runs in the background as the
// service, at most once in five minutes. True when it started one.
bool ServiceSOSUpdateIfAsked();
// Whether an issuer's certificate may have signed a list at now: not expired
// (give or take the clock skew), with cRLSign when it names its key usages,
// and without a defect that keeps it from any chain.
[[nodiscard]] base::Status issuerCertMaySignLists(const sys::detail::Cert& cert, base::WallTime now);

inline constexpr std::size_t kSOSMaxBody = 16u << 20;
// How far a list's thisUpdate may lie ahead of our clock.
inline constexpr std::chrono::minutes kSOSClockSkew{60};

// Fetches the list and replaces dest with it when it passes (see above):
// true when dest was replaced, false when the site served the list that
// dest already holds (then only its time is set to now); on any doubt dest
// stays as it was and the error says why.
[[nodiscard]] base::Result<bool> downloadSOSFile(const std::string& url, const std::filesystem::path& dest);
// Error kind of a list that only an administrator may put into its folder.
inline constexpr std::string_view kSOSNeedsAdmin = "sos_needs_admin";

#ifdef ORVID_TEST_BUILD
namespace testing {
// Replaces the network for every request of the check (nullptr: the real client).
void SetSOSTransport(std::function<base::Result<net::Response>(const net::Request&)> fn);
// Replaces the write of a checked list into its folder (nullptr: the real one).
void SetSOSListWrite(std::function<base::Status(const std::filesystem::path&, std::string_view)> fn);
// Forgets the snapshot (waits for a running check first).
void ResetSOS();
}  // namespace testing
#endif

}  // namespace orvid::resources
