/*
 * Keeps local certificate revocation lists current: it compares their file times with the
 * Last-Modified dates on the publishing sites and, when asked to download, replaces stale ones
 * after checking issuer, dates and signature. SOSBackgroundCheck runs one check at a time on its
 * own task; runSOSAutoCheck takes an inventory of the list folders, asks the sites about each
 * family of candidates, and hands outdated or absent files to downloadSOSFile. Results land in one
 * mutex-guarded snapshot that SOSCheckSnapshotRead copies out. A file's modification time doubles
 * as the record of when it was last found current, so successful checks touch files even when
 * their bytes stay the same. A process refused write access queues a request, which
 * ServiceSOSUpdateIfAsked picks up in a process that has it.
 */
#include "internal/resources/sos.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "internal/agentlog/agentlog.h"
#include "internal/base/base64.h"
#include "internal/base/rfc3339.h"
#include "internal/base/task.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/elevate/elevate.h"
#include "internal/net/http.h"
#include "internal/resources/catalog.h"
#include "internal/resources/crl_detect.h"
#include "internal/resources/dir_entries.h"
#include "internal/resources/readiness.h"
#include "internal/resources/stamps.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crl.h"
#include "internal/sys/files.h"
#include "orvid_build_config.h"

namespace orvid::resources {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// State of the background check, shared by its task and its readers; mu guards the fields below
// it. idle is signalled when running drops to false.
struct SnapState {
  std::mutex mu;
  std::condition_variable idle;
  SOSAutoSnapshot snap;
  bool running = false;
  bool runningDownload = false;  // the running check downloads
  // A download asked for while a check without one ran, and who waits for it.
  bool followDownload = false;
  std::vector<std::function<void()>> followDones;
  // Monotonic, so a change of the wall clock cannot make a check look older or newer; empty until
  // a check has finished.
  std::optional<base::MonoTime> checkedMono;  // end of the last check, for its age
};
// Allocated once and not destroyed, so a check task still running while the process exits does not
// touch a dead mutex.
SnapState& S() {
  static SnapState* s = new SnapState;
  return *s;
}

// Guards both overrides below. An empty function means the real HTTP client or the real file
// write.
std::mutex transportMu;
std::function<base::Result<net::Response>(const net::Request&)> transportOverride;
std::function<base::Status(const fs::path&, std::string_view)> writeOverride;

// The override is copied under the lock and called outside it, so a slow write does not hold up
// Send, which takes the same mutex.
base::Status WriteList(const fs::path& dest, std::string_view body) {
  std::function<base::Status(const fs::path&, std::string_view)> fn;
  {
    std::lock_guard lk(transportMu);
    fn = writeOverride;
  }
  if (fn) return fn(dest, body);
  return sys::WriteFileAtomic(dest, body, 0644);
}

// One client for all requests, built on first use. max_body bounds what a site can make the
// process hold in memory.
const net::Client& sosHTTPClient() {
  static const net::Client* c = [] {
    net::ClientOptions o;
    o.timeout = 15s;
    o.max_body = kSOSMaxBody;
    return new net::Client(o);
  }();
  return *c;
}

// An override runs with transportMu held, so it must not call SetSOSTransport, SetSOSListWrite or
// WriteList: the mutex is not recursive.
base::Result<net::Response> Send(const net::Request& req) {
  {
    std::lock_guard lk(transportMu);
    if (transportOverride) {
      auto fn = transportOverride;
      return fn(req);
    }
  }
  return sosHTTPClient().Do(base::Context::Background(), req);
}

// ---- dates

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};


// Turns UTC date parts into a time, or nothing when a part is out of range. For 06 Nov 1994
// 08:49:37 it is 9075 days * 86400 + 31777 seconds = 784111777. A second of 60 is accepted for
// leap seconds and rolls over, so 23:59:60 becomes the next midnight.
std::optional<base::WallTime> MakeTime(int y, int mon, int d, int h, int mi, int s) {
  if (mon < 1 || mon > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0)
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Catches days past the end of their month, such as 31 April or 30 February, which would
  // otherwise slide into the next month.
  if (d > kDays[mon - 1]) return std::nullopt;
  const std::int64_t days = base::DaysFromCivil(y, static_cast<unsigned>(mon), static_cast<unsigned>(d));
  return base::WallTime(std::chrono::seconds(days * 86400 + h * 3600 + mi * 60 + s));
}

// Accepts plain decimal digits, no sign or blank, and leaves out untouched on failure. There is no
// overflow check: callers pass at most four characters, and new ones must bound the length too.
bool Digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Returns 1 to 12, or 0 for an unknown name, which callers test before MakeTime. The comparison is
// case-sensitive, so "nov" is unknown.
int MonthIndex(std::string_view m) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (m == kMonths[i]) return static_cast<int>(i) + 1;
  return 0;
}

// Checks the shape "hh:mm:ss" only; the ranges are left to MakeTime, so "99:00:00" passes here and
// fails there.
bool ClockPart(std::string_view t, int& h, int& mi, int& s) {
  return t.size() == 8 && t[2] == ':' && t[5] == ':' && Digits(t.substr(0, 2), h) && Digits(t.substr(3, 2), mi) &&
         Digits(t.substr(6, 2), s);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<base::WallTime> ParseIMF(std::string_view t) {
  auto f = base::Fields(t);
  // The fixed widths tell this format from the other two and keep the input of Digits short. The
  // weekday must be three characters and a comma, but is not compared with the date.
  if (f.size() != 6 || f[0].size() != 4 || f[0][3] != ',' || f[5] != "GMT" || f[1].size() != 2 || f[3].size() != 4)
    return std::nullopt;
  int d, y, h, mi, s;
  const int mon = MonthIndex(f[2]);
  if (!Digits(f[1], d) || !Digits(f[3], y) || mon == 0 || !ClockPart(f[4], h, mi, s)) return std::nullopt;
  return MakeTime(y, mon, d, h, mi, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<base::WallTime> ParseRFC850(std::string_view t) {
  auto f = base::Fields(t);
  // The weekday is spelt out here, so its length varies and just the trailing comma is required.
  if (f.size() != 4 || f[0].size() < 2 || f[0].back() != ',' || f[3] != "GMT") return std::nullopt;
  auto dm = base::Split(f[1], "-");
  if (dm.size() != 3 || dm[0].size() != 2 || dm[2].size() != 2) return std::nullopt;
  int d, yy, h, mi, s;
  const int mon = MonthIndex(dm[1]);
  if (!Digits(dm[0], d) || !Digits(dm[2], yy) || mon == 0 || !ClockPart(f[2], h, mi, s)) return std::nullopt;
  // Two-digit years: the 1969..2068 window of common practice.
  const int y = yy >= 69 ? 1900 + yy : 2000 + yy;
  return MakeTime(y, mon, d, h, mi, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<base::WallTime> ParseAsctime(std::string_view t) {
  auto f = base::Fields(t);
  // The day may be one digit: the padding blank before it vanishes when the text is split into
  // fields.
  if (f.size() != 5 || f[0].size() != 3 || f[2].size() > 2 || f[4].size() != 4) return std::nullopt;
  int d, y, h, mi, s;
  const int mon = MonthIndex(f[1]);
  if (mon == 0 || !Digits(f[2], d) || !Digits(f[4], y) || !ClockPart(f[3], h, mi, s)) return std::nullopt;
  return MakeTime(y, mon, d, h, mi, s);
}

// ---- DER

struct TLV {
  // The whole identifier octet, class and constructed bits included, which is why a SEQUENCE is
  // compared as 0x30 and not 0x10.
  std::uint8_t tag = 0;
  std::string_view value;
};

// Reads one definite-length element at pos.
bool ReadTLV(std::string_view in, size_t& pos, TLV& out) {
  // On success pos stands just past the element. On failure it may have moved partway, so a caller
  // that wants to go on after a failed read must pass a scratch copy.
  if (pos + 2 > in.size()) return false;
  out.tag = static_cast<std::uint8_t>(in[pos++]);
  std::size_t len = static_cast<std::uint8_t>(in[pos++]);
  // Long form: the low seven bits give the number of length bytes that follow. 82 01 0A means two
  // bytes, so len = 0x010A = 266. A count of 0 is the indefinite form, which DER forbids, and more
  // than four bytes is refused.
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || pos + n > in.size()) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(in[pos++]);
  }
  // Written as a subtraction so that a huge len cannot overflow the sum pos + len and slip past
  // the bound.
  if (len > in.size() - pos) return false;
  out.value = in.substr(pos, len);
  pos += len;
  return true;
}

// Reads both X.509 time types, and only in their full form with seconds and a final Z. After the
// year is cut off both leave the same MMDDHHMMSSZ, so the rest is parsed once.
std::optional<base::WallTime> ParseASN1Time(const TLV& t) {
  std::string_view v = t.value;
  int y = 0;
  if (t.tag == 0x17 && v.size() == 13 && v.back() == 'Z') {  // UTCTime YYMMDDHHMMSSZ
    int yy;
    if (!Digits(v.substr(0, 2), yy)) return std::nullopt;
    // The X.509 pivot for two-digit years: 49 becomes 2049 and 50 becomes 1950. It differs from
    // the HTTP date window above, so the two must not be merged.
    y = yy < 50 ? 2000 + yy : 1900 + yy;
    v.remove_prefix(2);
  } else if (t.tag == 0x18 && v.size() == 15 && v.back() == 'Z') {  // GeneralizedTime YYYYMMDDHHMMSSZ
    if (!Digits(v.substr(0, 4), y)) return std::nullopt;
    v.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  int mon, d, h, mi, s;
  if (!Digits(v.substr(0, 2), mon) || !Digits(v.substr(2, 2), d) || !Digits(v.substr(4, 2), h) ||
      !Digits(v.substr(6, 2), mi) || !Digits(v.substr(8, 2), s))
    return std::nullopt;
  return MakeTime(y, mon, d, h, mi, s);
}

// The fields of a DER list that the download judges.
std::optional<crlInfo> ParseDER(std::string_view der) {
  size_t pos = 0;
  TLV outer;
  // The outer SEQUENCE must span the whole input; bytes after it make the list unreadable.
  if (!ReadTLV(der, pos, outer) || outer.tag != 0x30 || pos != der.size()) return std::nullopt;
  size_t p = 0;
  TLV tbs, alg, sig;
  if (!ReadTLV(outer.value, p, tbs) || tbs.tag != 0x30) return std::nullopt;
  if (!ReadTLV(outer.value, p, alg) || alg.tag != 0x30) return std::nullopt;
  // A list has exactly three parts: the signed body, the algorithm and a BIT STRING signature.
  // Their contents are not verified here; that is left to VerifyIssuerSignature.
  if (!ReadTLV(outer.value, p, sig) || sig.tag != 0x03 || p != outer.value.size()) return std::nullopt;
  size_t q = 0;
  TLV e;
  if (!ReadTLV(tbs.value, q, e)) return std::nullopt;
  if (e.tag == 0x02 && !ReadTLV(tbs.value, q, e)) return std::nullopt;  // version (v2 only)
  if (e.tag != 0x30) return std::nullopt;                                // signature algorithm
  const size_t issuerAt = q;
  if (!ReadTLV(tbs.value, q, e) || e.tag != 0x30) return std::nullopt;  // issuer
  crlInfo info;
  // Kept as raw bytes with tag and length, the same form CertSubject returns, so issuer and
  // subject can be compared as strings without decoding the name.
  info.issuer = std::string(tbs.value.substr(issuerAt, q - issuerAt));
  if (!ReadTLV(tbs.value, q, e)) return std::nullopt;
  auto thisUpdate = ParseASN1Time(e);
  if (!thisUpdate) return std::nullopt;
  info.thisUpdate = *thisUpdate;
  if (q < tbs.value.size()) {
    // nextUpdate is optional. What follows thisUpdate may instead be the revoked entries or the
    // extensions, so the tag is looked at first and another tag leaves nextUpdate unset. A time
    // tag with an unreadable value rejects the list.
    size_t r = q;
    if (ReadTLV(tbs.value, r, e) && (e.tag == 0x17 || e.tag == 0x18)) {
      auto next = ParseASN1Time(e);
      if (!next) return std::nullopt;
      info.nextUpdate = *next;
    }
  }
  info.der = std::string(der);
  return info;
}

// Gives nothing for a missing, unreadable or malformed file alike, so callers treat all three as
// having no local list.
std::optional<crlInfo> LocalCRL(const fs::path& path) {
  auto data = sys::ReadFile(path);
  if (!data) return std::nullopt;
  auto info = parseCRL(*data);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// The certificates that may have made a list of this issuer: the machine's
// stores, then the authority's certificate files in the list folders.
std::vector<std::string> IssuerCertificates(const std::string& issuer) {
  std::vector<std::string> out;
  // A failed store lookup is not an error here: the certificate files may still supply the issuer.
  if (auto store = sys::FindStoreCertificates(issuer)) out = std::move(*store);
  for (const auto& cert : authorityCertificates()) {
    if (cert.subject == issuer && std::find(out.begin(), out.end(), cert.der) == out.end()) out.push_back(cert.der);
  }
  return out;
}

}  // namespace

// Tests the end date, the key usage and the parser's verdict, in that order, and reports the first
// that fails. The skew gives a machine with a fast clock some leeway: a certificate that ended
// less than kSOSClockSkew ago still passes.
base::Status issuerCertMaySignLists(const sys::detail::Cert& c, base::WallTime now) {
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto skew = std::chrono::duration_cast<std::chrono::seconds>(kSOSClockSkew).count();
  if (t - skew > c.not_after) return base::Fail("срок действия сертификата издателя списка истёк");
  constexpr unsigned kKuCRLSign = 1u << 6;
  // Bit 6 of KeyUsage is cRLSign. A certificate without the extension places no limit on its key
  // and passes.
  if (c.has_key_usage && (c.key_usage & kKuCRLSign) == 0) {
    return base::Fail("сертификат издателя не предназначен для подписи списков (нет cRLSign)");
  }
  if (!c.defect.empty()) return base::Fail("сертификат издателя списка не принят: " + c.defect);
  return base::Ok();
}

namespace {

// Ok when one certificate of the list's issuer that may sign lists (in its
// dates, with cRLSign when it names its usages; one from the user's store or
// a list folder is no better than one of the machine's) verifies its
// signature.
base::Status VerifyIssuerSignature(const crlInfo& info) {
  // Several certificates can carry the same subject, for instance after a renewal, so each usable
  // one is tried until a signature fits.
  const auto all = IssuerCertificates(info.issuer);
  if (all.empty()) return base::Fail("нет сертификата издателя списка на компьютере");
  std::vector<std::string> certs;
  base::Status unusable = base::Ok();
  for (const auto& der : all) {
    auto c = sys::detail::ParseCert(der);
    base::Status ok = c ? issuerCertMaySignLists(*c, base::Now()) : base::Fail("сертификат издателя списка не читается");
    if (ok) {
      certs.push_back(der);
    } else if (unusable) {
      // Keeps the first refusal only; it is reported when no certificate is usable.
      unusable = ok;
    }
  }
  if (certs.empty()) return unusable;
  bool no_provider = false;
  for (const auto& cert : certs) {
    auto v = sys::VerifyCRLSignature(info.der, cert);
    if (v) return base::Ok();
    // One missing provider is remembered across the loop and outranks a mismatch, because the
    // untested certificate might have been the right one.
    no_provider = no_provider || v.error().Is(sys::kCRLNoProvider);
  }
  // The national algorithms are known only once the crypto software is
  // installed: not a list that fails its check.
  if (no_provider) return base::FailKind(std::string(sys::kCRLNoProvider), kSOSNeedsCrypto);
  return base::Fail("подпись списка не сходится с сертификатом издателя");
}

// ---- local inventory

void touchNow(const fs::path& dest) {
  // A failure is ignored on purpose of the signature: the list itself is unaffected, and the next
  // check merely sees the old time and may fetch the list again.
  std::error_code ec;
  fs::last_write_time(dest, std::chrono::file_clock::from_sys(base::Now()), ec);
}

// Bytes without a PEM header are passed on as they are; CertSubject then decides whether they are
// DER. Of a file with several PEM certificates the first is used.
std::optional<std::string> DERofCertFile(const std::string& bytes) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto b = bytes.find(kBegin);
  if (b == std::string::npos) return bytes;
  const auto e = bytes.find(kEnd, b);
  if (e == std::string::npos) return std::nullopt;
  std::string b64;
  for (char c : std::string_view(bytes).substr(b + kBegin.size(), e - b - kBegin.size()))
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') b64.push_back(c);
  auto d = base::DecodeBase64(b64);
  if (!d) return std::nullopt;
  return std::move(*d);
}

// The subject of a DER certificate.
std::optional<std::string> CertSubject(std::string_view der) {
  size_t pos = 0;
  TLV outer, tbs, e;
  if (!ReadTLV(der, pos, outer) || outer.tag != 0x30) return std::nullopt;
  size_t p = 0;
  if (!ReadTLV(outer.value, p, tbs) || tbs.tag != 0x30) return std::nullopt;
  size_t q = 0;
  if (!ReadTLV(tbs.value, q, e)) return std::nullopt;
  // The version is tagged [0] and absent in v1 certificates, so the serial number may come first.
  if (e.tag == 0xA0 && !ReadTLV(tbs.value, q, e)) return std::nullopt;  // version
  if (e.tag != 0x02) return std::nullopt;                                // serial
  for (std::uint8_t want : {0x30, 0x30, 0x30}) {                         // algorithm, issuer, validity
    if (!ReadTLV(tbs.value, q, e) || e.tag != want) return std::nullopt;
  }
  const size_t at = q;
  if (!ReadTLV(tbs.value, q, e) || e.tag != 0x30) return std::nullopt;
  return std::string(tbs.value.substr(at, q - at));
}

// Adds one folder's files to inv. newest is carried between calls, so inv.folder ends up as the
// folder of the newest .crl over every folder walked, and that is where downloads go.
void WalkInventory(const fs::path& dir, sosInventory& inv, base::WallTime& newest) {
  WalkListFolder(dir, [&](const fs::directory_entry& e, const std::string& name, const std::string& ext,
                          const fs::path& folder) {
    if (ext != ".crl" && ext != ".cer" && ext != ".crt") return;
    bool ok = false;
    const base::WallTime mod = EntryModTime(e, ok);
    if (!ok) return;
    auto it = inv.mods.find(name);
    // The same name may lie in several folders: of copies dated 1 May and 3 May, the time and path
    // of the 3 May one are kept, whichever is met first.
    if (it == inv.mods.end() || it->second < mod) {
      inv.mods[name] = mod;
      inv.paths[name] = base::PathU8(e.path());
    }
    if (ext == ".crl" && (inv.folder.empty() || mod > newest)) {
      newest = mod;
      inv.folder = base::PathU8(folder);
    }
  });
}

// Fills st from the first candidate whose site gives a usable date; later ones are not asked. When
// none answers, st keeps the first candidate's name so the problem can still be reported under it.
base::Status checkSOSFamily(const std::vector<sosCandidate>& cands, const sosInventory& inv, SOSFileState& st) {
  if (cands.empty()) return base::Fail("нет кандидатов");
  st.Name = cands.front().file;
  for (const auto& c : cands) {
    auto t = urlLastModified(c.url);
    if (!t || *t == base::WallTime{}) continue;
    st.URL = c.url;
    st.Name = c.file;
    st.RemoteMod = *t;
    // Inventory names are looked up in lower case, as Windows file names ignore case.
    auto it = inv.mods.find(base::ToLower(c.file));
    st.LocalMod = it == inv.mods.end() ? base::WallTime{} : it->second;
    st.Status = sosFileStatus(st.LocalMod, st.RemoteMod);
    return base::Ok();
  }
  return base::Fail(fmt::format("недоступен ({})", cands.front().url));
}

// Runs one whole check synchronously. Each family yields one entry in Files, and one family's
// failure does not stop the rest; the texts are joined into Err.
void runSOSAutoCheck(bool download) {
  const sosInventory inv = sosLocalInventory();
  std::vector<SOSFileState> files;
  std::vector<std::string> problems;
  int updated = 0, redated = 0;
  bool needsCrypto = false, needsAdmin = false;
  for (const auto& fam : sosCandidateFamilies()) {
    SOSFileState st;
    if (auto r = checkSOSFamily(fam, inv, st); !r) {
      problems.push_back(st.Name + ": " + r.error().text());
      st.Status = "unknown";
    } else if (inv.folder.empty()) {
      // Without any .crl found there is no folder to save into, so the list is neither called
      // absent nor downloaded.
      if (st.Status == "absent" || st.Status == "outdated") st.Status = "unknown";
    } else if (st.Status == "ok") {
      // Found current: a list without nextUpdate is fresh by this check, as
      // when the same list is downloaded again.
      if (auto p = inv.paths.find(base::ToLower(st.Name)); p != inv.paths.end()) {
        touchNow(base::U8Path(p->second));
        ++redated;
      }
    } else if (download && (st.Status == "outdated" || st.Status == "absent")) {
      const fs::path dest = base::U8Path(inv.folder) / base::U8Path(st.Name);
      if (auto d = downloadSOSFile(st.URL, dest); !d) {
        problems.push_back(st.Name + ": скачать: " + d.error().text());
        // Both flags are gathered over all families, so one failure of that kind is enough to
        // raise the hint or queue the request.
        needsCrypto = needsCrypto || d.error().Is(sys::kCRLNoProvider);
        needsAdmin = needsAdmin || d.error().Is(kSOSNeedsAdmin);
        st.Status = "unknown";
      } else {
        // A new list, or the one we have (the site only touched its file):
        // either way the local list is the newest published, as of now.
        st.Status = "ok";
        // Matches the time downloadSOSFile has just put on the file, so the snapshot need not wait
        // for a new inventory.
        st.LocalMod = base::Now();
        if (*d) {
          ++updated;
        } else {
          ++redated;
        }
      }
    }
    files.push_back(std::move(st));
  }
  // The folders are administrators' to change: the service downloads the
  // same lists from the same addresses (it reads nothing from the request).
  if (needsAdmin && !elevate::CanWriteHKLM()) {
    if (auto q = queuePendingSOSUpdate(); !q) {
      agentlog::Warn("revocation lists: the service was not asked to update them: {}", q.error().text());
    } else {
      agentlog::Info("revocation lists: the service is asked to update them");
    }
  }
  {
    // The network work is done by now; the lock covers just the publishing, so readers see the old
    // results until the new ones are complete.
    std::lock_guard lk(S().mu);
    S().snap.Files = std::move(files);
    S().snap.UpdatedN = updated;
    S().snap.Err = base::Join(problems, "; ");
    S().snap.NeedsCrypto = needsCrypto;
    if (updated > 0) S().snap.LastUpdate = base::Now();
  }
  // A new file time alone changes how fresh a list counts, so it drops the caches as well as new
  // content does.
  if (updated > 0 || redated > 0) {
    InvalidateSOSDetectCache();
    InvalidateReadinessCache();
  }
}

}  // namespace

// Files that cannot be read or parsed as certificates are skipped without an error.
std::vector<authorityCert> authorityCertificates() {
  std::vector<authorityCert> out;
  for (const auto& dir : crlFolders()) {
    WalkListFolder(base::U8Path(dir), [&](const fs::directory_entry& e, const std::string&, const std::string& ext,
                                          const fs::path&) {
      if (ext != ".cer" && ext != ".crt" && ext != ".der") return;
      auto bytes = sys::ReadFile(e.path());
      if (!bytes) return;
      auto der = DERofCertFile(*bytes);
      if (!der) return;
      auto subject = CertSubject(*der);
      if (subject) out.push_back({std::move(*der), std::move(*subject)});
    });
  }
  return out;
}

// Looks in the stores, then the certificate files, then the lists already in the folders. It says
// only that the issuer is known here; the signature is checked separately.
bool knownAuthorityIssuer(const std::string& issuerDER) {
  // The machine's Root and CA stores first, as the signature check reads them.
  if (auto store = sys::FindStoreCertificates(issuerDER); store && !store->empty()) return true;
  for (const auto& c : authorityCertificates()) {
    if (c.subject == issuerDER) return true;
  }
  bool found = false;
  for (const auto& dir : crlFolders()) {
    WalkListFolder(base::U8Path(dir), [&](const fs::directory_entry& e, const std::string&, const std::string& ext,
                                          const fs::path&) {
      // The walk goes on after a match, but the remaining files are no longer read.
      if (found || ext != ".crl") return;
      if (auto l = LocalCRL(e.path()); l && l->issuer == issuerDER) found = true;
    });
  }
  return found;
}

// Each inner vector is one family of alternatives in order of preference, since checkSOSFamily
// stops at the first that answers. cc puts both sites of a name before the next name: three names
// give six candidates, ruc3.crl from each site, then ruc2.crl, then ruc.crl.
std::vector<std::vector<sosCandidate>> sosCandidateFamilies() {
  const std::string scheme = build::kCCScheme;
  const std::string main = scheme + "://" + hosts::CCSite() + "/wp-content/uploads/certificates/pki/";
  const std::string dl = scheme + "://" + hosts::CCDownload() + "/files/sertifikaty/";
  const std::string tax = "http://" + hosts::TaxSite() + "/ca/";
  auto cc = [&](std::initializer_list<const char*> names) {
    std::vector<sosCandidate> out;
    for (const char* n : names) {
      out.push_back({main + n, n});
      out.push_back({dl + n, n});
    }
    return out;
  };
  return {cc({"ruc3.crl", "ruc2.crl", "ruc.crl"}),
          cc({"kuc2.crl", "kuc.crl"}),
          cc({"cas_ruc3.crl", "cas_ruc2.crl", "cas_ruc.crl"}),
          {{tax + "mns-ca.crl", "mns-ca.crl"}},
          {{tax + "mns-ra.crl", "mns-ra.crl"}}};
}

// Starts a check and returns at once; done may be empty. If a check that already meets the request
// is running, no second one starts and done is called without waiting for its end.
void SOSBackgroundCheck(bool download, std::function<void()> done) {
  {
    std::lock_guard lk(S().mu);
    if (S().running) {
      if (download && !S().runningDownload) {
        // The running check does not download: the download asked for here
        // runs right after it, and done waits for that one.
        S().followDownload = true;
        if (done) S().followDones.push_back(std::move(done));
        return;
      }
      // Handed to its own task because S().mu is held here: a done that reads the snapshot would
      // deadlock if called in place.
      if (done) base::Go("sos check done", std::move(done));
      return;
    }
    S().running = true;
    S().runningDownload = download;
    S().snap.Checking = true;
    S().snap.Err.clear();
  }
  std::vector<std::function<void()>> dones;
  if (done) dones.push_back(std::move(done));
  base::Go("sos check", [download, dones = std::move(dones)]() mutable {
    // Runs its clean-up when the task ends without having set finished, and wakes whoever waits on
    // idle.
    struct End {
      bool finished = false;
      ~End() {
        if (finished) return;
        // Left by an exception: the state must not stay "running".
        {
          std::lock_guard lk(S().mu);
          S().running = false;
          S().followDownload = false;
          S().snap.Checking = false;
        }
        S().idle.notify_all();
      }
    } end;
    for (;;) {
      runSOSAutoCheck(download);
      std::vector<std::function<void()>> next;
      bool again = false;
      {
        std::lock_guard lk(S().mu);
        S().snap.CheckedAt = base::Now();
        S().checkedMono = base::MonoNow();
        // The follow-up is claimed under the same lock that would otherwise clear running, so a
        // request arriving now is either taken into this loop or starts a task of its own.
        if (S().followDownload) {
          again = true;
          S().followDownload = false;
          S().runningDownload = true;
          S().snap.Err.clear();
          next.swap(S().followDones);
        } else {
          S().running = false;
          S().runningDownload = false;
          S().snap.Checking = false;
          // Set before the callbacks run: from here another caller may start a new check, whose
          // state an exception in a callback must not reset.
          end.finished = true;
        }
      }
      if (!again) S().idle.notify_all();
      // Called without the lock, so a callback may read the snapshot or ask for another check.
      // These belong to the pass just finished; those waiting for the download are in next.
      for (auto& d : dones) d();
      if (!again) return;
      download = true;
      dones = std::move(next);
    }
  });
}

bool ServiceSOSUpdateIfAsked() {
  // A process without the rights leaves the request in place for one that has them.
  if (!elevate::CanWriteHKLM() || !serviceReadStamp(kStampSOSUpdate)) return false;
  // A user may ask on every tick: one download in five minutes at most; the
  // stamp waits for the next.
  static std::mutex mu;
  static std::optional<base::MonoTime> last;
  {
    std::lock_guard lk(mu);
    if (last && base::MonoNow() - *last < std::chrono::minutes(5)) return false;
    last = base::MonoNow();
  }
  // Withdrawn before the check starts, so a request made while it runs is not wiped out with this
  // one.
  clearPendingSOSUpdate();
  agentlog::Info("revocation lists: a user asked for them; the service downloads them");
  SOSBackgroundCheck(true, {});
  return true;
}

// Returns a copy, so the caller can use it without the lock. While Checking is set, Files may
// still be those of the previous check.
SOSAutoSnapshot SOSCheckSnapshotRead() {
  std::lock_guard lk(S().mu);
  return S().snap;
}

// True before the first finished check and once more than 15 minutes have passed since the last.
bool SOSCheckStale() {
  std::lock_guard lk(S().mu);
  if (!S().checkedMono) return true;
  return base::MonoNow() - *S().checkedMono > 15min;
}

// Tries the three date forms HTTP allows, the current one first.
base::Result<base::WallTime> parseHTTPDate(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail("нет Last-Modified");
  if (auto r = ParseIMF(t)) return *r;
  if (auto r = ParseRFC850(t)) return *r;
  if (auto r = ParseAsctime(t)) return *r;
  return base::Fail("parsing time " + base::Quote(t) + " as an asctime date: cannot parse");
}

// A zero time means not known. Equal times count as "ok": a list published at 10:00 is outdated
// with a local time of 09:59 and current with 10:00.
std::string sosFileStatus(base::WallTime local, base::WallTime remote) {
  if (remote == base::WallTime{}) return "unknown";
  if (local == base::WallTime{}) return "absent";
  if (remote > local) return "outdated";
  return "ok";
}

base::Result<base::WallTime> urlLastModified(const std::string& url) {
  net::Request head;
  head.method = "HEAD";
  head.url = url;
  auto r = Send(head);
  // The GET below is for sites that refuse or fail HEAD.
  if (r && r->status == 200) return parseHTTPDate(r->headers.Get("Last-Modified"));
  net::Request get;
  get.url = url;
  // Asks for the first byte alone. A site that honours the range answers 206, one that ignores it
  // 200, and both carry the date.
  get.headers.Set("Range", "bytes=0-0");
  // The body is not kept: a site that ignores the range sends the whole list.
  get.on_body = [](std::string_view) { return base::Ok(); };
  auto g = Send(get);
  if (!g) return base::Fail(g.error());
  if (g->status != 200 && g->status != 206) return base::Fail(fmt::format("HTTP {}", g->status));
  return parseHTTPDate(g->headers.Get("Last-Modified"));
}

sosInventory sosLocalInventory() {
  sosInventory inv;
  base::WallTime newest{};
  for (const auto& dir : crlFolders()) WalkInventory(base::U8Path(dir), inv, newest);
  return inv;
}

// Accepts PEM or DER. Without a PEM header the bytes are taken as DER, so an HTML error page
// served with status 200 fails in ParseDER.
base::Result<crlInfo> parseCRL(std::string_view body) {
  static constexpr std::string_view kBegin = "-----BEGIN X509 CRL-----";
  static constexpr std::string_view kEnd = "-----END X509 CRL-----";
  std::string der;
  if (const auto b = body.find(kBegin); b != std::string_view::npos) {
    const auto e = body.find(kEnd, b + kBegin.size());
    if (e == std::string_view::npos) return base::Fail("не СОС: PEM без конца");
    std::string b64;
    for (char c : body.substr(b + kBegin.size(), e - b - kBegin.size()))
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') b64.push_back(c);
    auto d = base::DecodeBase64(b64);
    if (!d) return base::Fail("не СОС: PEM не читается");
    der = std::move(*d);
  } else {
    der.assign(body);
  }
  auto info = ParseDER(der);
  if (!info) return base::Fail("не СОС (ответ не является списком отзыва X.509)");
  return std::move(*info);
}

// Returns true when a new list was written and false when the site has the one already here. An
// expired list is an error in either case, even though a newer expired one is still stored.
base::Result<bool> downloadSOSFile(const std::string& url, const fs::path& dest) {
  net::Request req;
  req.url = url;
  auto r = Send(req);
  if (!r) {
    if (r.error().Is(net::kBodyTooLarge)) return base::Fail("ответ больше 16 МБ — не принят");
    return base::Fail(r.error());
  }
  if (r->status != 200) return base::Fail(fmt::format("HTTP {}", r->status));
  // Repeats the client's limit for a response that came from the override and did not pass through
  // the client.
  if (r->body.size() > kSOSMaxBody) return base::Fail("ответ больше 16 МБ — не принят");
  auto fresh = parseCRL(r->body);
  if (!fresh) return base::Fail(fresh.error());
  // The lists come over plain http too: what decides is who signed the list
  // and when, never its shape.
  if (fresh->thisUpdate > base::Now() + kSOSClockSkew)
    return base::Fail("список выпущен в будущем (" + base::FormatRFC3339UTC(fresh->thisUpdate) + ") — не принят");
  // Empty also when the local list is rejected below; the download is then judged as if no list
  // were there.
  std::optional<crlInfo> old = LocalCRL(dest);
  // A local list that is not genuine (planted before this check existed)
  // is no measure for its successor.
  if (old && (old->thisUpdate > base::Now() + kSOSClockSkew || !VerifyIssuerSignature(*old))) old.reset();
  // A list past its own nextUpdate is no current list, however new its file
  // on the site: kept when it is the newer one, never reported fresh.
  const bool expired = fresh->nextUpdate && *fresh->nextUpdate + kSOSClockSkew < base::Now();
  // Call only when expired is true, since it reads nextUpdate without testing it.
  auto expiredErr = [&] {
    return base::Fail("список на сайте просрочен (срок действия истёк " +
                      base::FormatLocal(*fresh->nextUpdate, "%d.%m.%Y") + ")");
  };
  if (old && old->der == fresh->der) {
    if (expired) return expiredErr();
    // The site's file may have a later date over the same bytes. Without the touch each check
    // would find the list outdated and download it again.
    touchNow(dest);
    return false;
  }
  if (old) {
    // A validly signed list of another authority must not take this one's place.
    if (fresh->issuer != old->issuer) return base::Fail("издатель списка не совпадает с издателем текущего");
  } else if (!knownAuthorityIssuer(fresh->issuer)) {
    return base::Fail("издатель списка не из удостоверяющих центров компьютера");
  }
  if (auto v = VerifyIssuerSignature(*fresh); !v) return base::Fail(v.error());
  // Keeps an older list, though validly signed, from bringing back a state in which later
  // revocations are missing. An equal thisUpdate with different bytes is refused too.
  if (old && fresh->thisUpdate <= old->thisUpdate) return base::Fail("скачанный список не новее текущего");
  if (auto d = sys::CreateDirs(dest.parent_path(), 0755); !d) return base::Fail(d.error());
  if (sys::Exists(dest)) (void)sys::SetMode(dest, 0644);  // clears a read-only attribute on Windows
  // The body is stored as received, PEM or DER; comparisons use the decoded der, so the form on
  // disk does not matter.
  if (auto w = WriteList(dest, r->body); !w) {
    // The provider's folders under ProgramData and Program Files are
    // administrators' to change: say which one, the list itself was sound.
    if (w.error().Is(base::kAccessDenied) && !elevate::CanWriteHKLM()) {
      return base::FailKind(std::string(kSOSNeedsAdmin),
                            "папку " + base::PathU8(dest.parent_path()) +
                                " может менять только администратор — обновите СОС от имени администратора");
    }
    return base::Fail(w.error());
  }
  // Checked again where it landed: the folder may have other writers.
  if (auto landed = LocalCRL(dest); !landed || landed->der != fresh->der || !VerifyIssuerSignature(*landed)) {
    return base::Fail("список в папке " + base::PathU8(dest.parent_path()) + " не тот, что проверен, — не принят");
  }
  // Reported after the write, without touching the time: the newer list is kept, but does not
  // count as found current.
  if (expired) return expiredErr();
  touchNow(dest);
  return true;
}

#ifdef ORVID_TEST_BUILD
namespace testing {
// An empty function restores the real client.
void SetSOSTransport(std::function<base::Result<net::Response>(const net::Request&)> fn) {
  std::lock_guard lk(transportMu);
  transportOverride = std::move(fn);
}
void SetSOSListWrite(std::function<base::Status(const std::filesystem::path&, std::string_view)> fn) {
  std::lock_guard lk(transportMu);
  writeOverride = std::move(fn);
}
// Waits for a running check to end before clearing, so it cannot write its results into the next
// test's state. The overrides stay as they are.
void ResetSOS() {
  std::unique_lock lk(S().mu);
  S().idle.wait(lk, [] { return !S().running; });
  S().snap = SOSAutoSnapshot{};
  S().checkedMono.reset();
}
}  // namespace testing
#endif

}  // namespace orvid::resources
