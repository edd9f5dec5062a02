#include "internal/sys/codesign.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/sys/codesign_bounds.h"
#include "internal/sys/crypto.h"
#include "internal/sys/der.h"
#include "orvid_build_config.h"

namespace orvid::sys {

namespace detail {

namespace {
std::atomic<std::uint64_t> g_signature_checks{0};
}  // namespace

std::uint64_t SignatureChecksRun() { return g_signature_checks.load(); }

bool CheckBudget::Verify(std::string_view spki, HashAlg alg, std::string_view data, std::string_view sig) {
  std::string key(spki);
  key += static_cast<char>(alg);
  key += Digest(HashAlg::kSha256, data);
  key += sig;
  const std::string id = Digest(HashAlg::kSha256, key);
  if (auto it = seen_.find(id); it != seen_.end()) return it->second;
  if (used_ >= kMaxSignatureChecks) {
    exhausted_ = true;
    return false;
  }
  ++used_;
  g_signature_checks.fetch_add(1);
  const bool ok = VerifyRsa(spki, alg, data, sig);
  seen_.emplace(id, ok);
  return ok;
}

std::string HexLower(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string HexDecode(std::string_view hex) {
  auto v = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  if (hex.size() % 2 != 0) return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int a = v(hex[i]), b = v(hex[i + 1]);
    if (a < 0 || b < 0) return {};
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

uint32_t U32(std::string_view s, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + off, 4);
  return v;
}
uint16_t U16(std::string_view s, size_t off) {
  uint16_t v = 0;
  std::memcpy(&v, s.data() + off, 2);
  return v;
}

base::Status CheckCertificateTable(std::string_view pe) {
  if (pe.size() < 0x40 || pe[0] != 'M' || pe[1] != 'Z') return base::Fail("not a PE file");
  size_t nt = U32(pe, 0x3C);
  if (nt > pe.size() || pe.size() - nt < 24 + 2 || pe.substr(nt, 4) != std::string_view("PE\0\0", 4))
    return base::Fail("not a PE file");
  size_t opt = nt + 24;
  uint16_t magic = U16(pe, opt);
  size_t dirs = opt + (magic == 0x20B ? 112 : 96);
  size_t sec_entry = dirs + 8 * 4;
  if (sec_entry + 8 > pe.size()) return base::Fail("PE headers are truncated");
  uint32_t off = U32(pe, sec_entry), size = U32(pe, sec_entry + 4);
  if (off == 0 && size == 0) return base::FailKind(std::string(kNotSigned), "not signed");
  if (off > pe.size() || size > pe.size() - off) return base::Fail("certificate table lies outside the file");
  if (static_cast<size_t>(off) + size != pe.size()) return base::Fail("data follows the certificate table");
  // The table is no part of any section: bytes a section maps are not hashed
  // when they lie inside the table.
  const size_t nsec = U16(pe, nt + 6), sections = opt + U16(pe, nt + 20);
  if (sections > pe.size() || nsec * 40 > pe.size() - sections) return base::Fail("PE headers are truncated");
  for (size_t s = 0; s < nsec; ++s) {
    const std::uint64_t raw_size = U32(pe, sections + 40 * s + 16), raw_ptr = U32(pe, sections + 40 * s + 20);
    if (raw_size != 0 && raw_ptr + raw_size > off) return base::Fail("certificate table lies inside a section");
  }
  if (size < 8) return base::Fail("certificate table is too small");
  uint32_t len = U32(pe, off);
  if (len != size) return base::Fail("certificate table holds more than one entry");
  // The entry's content is a DER SEQUENCE; its encoded length says where it ends.
  std::string_view der = pe.substr(off + 8, size - 8);
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return base::Fail("certificate table is malformed");
  size_t hdr = 2, body = static_cast<unsigned char>(der[1]);
  if (body & 0x80) {
    size_t n = body & 0x7F;
    if (n == 0 || n > 4 || der.size() < 2 + n) return base::Fail("certificate table is malformed");
    body = 0;
    for (size_t i = 0; i < n; ++i) body = (body << 8) | static_cast<unsigned char>(der[2 + i]);
    hdr += n;
  }
  if (hdr + body > der.size()) return base::Fail("certificate table is truncated");
  std::string_view pad = der.substr(hdr + body);
  if (pad.size() >= 8) return base::Fail("certificate table carries data beyond the signature");
  for (char c : pad)
    if (c != 0) return base::Fail("certificate table carries data beyond the signature");
  return base::Ok();
}


// A stamp from the future is no proof of when the file was signed (a few
// minutes allow for the PC's clock running behind the authority's).
constexpr std::int64_t kClockSlack = 300;

namespace {

using der::Children;
using der::Expect;
using der::Next;
using der::ParseTime;
using der::Tlv;
using der::kBits;
using der::kInt;
using der::kOctets;
using der::kOid;
using der::kSeq;
using der::kSet;

// OIDs, as their DER value bytes.
const std::string_view kOidSignedData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
const std::string_view kOidSpcIndirectData("\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04", 10);
const std::string_view kOidContentType("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03", 9);
const std::string_view kOidMessageDigest("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04", 9);
const std::string_view kOidCounterSignature("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x06", 9);
const std::string_view kOidRfc3161("\x2B\x06\x01\x04\x01\x82\x37\x03\x03\x01", 10);
const std::string_view kOidTstInfo("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x01\x04", 11);
const std::string_view kOidSigningTime("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x05", 9);
const std::string_view kOidSha256("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
const std::string_view kOidSha384("\x60\x86\x48\x01\x65\x03\x04\x02\x02", 9);
const std::string_view kOidSha512("\x60\x86\x48\x01\x65\x03\x04\x02\x03", 9);
const std::string_view kOidSha1("\x2B\x0E\x03\x02\x1A", 5);
const std::string_view kOidRsaSha1("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x05", 9);
const std::string_view kOidRsa("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9);
const std::string_view kOidRsaSha256("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B", 9);
const std::string_view kOidRsaSha384("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0C", 9);
const std::string_view kOidRsaSha512("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0D", 9);
const std::string_view kOidCommonName("\x55\x04\x03", 3);
const std::string_view kOidBasicConstraints("\x55\x1D\x13", 3);
const std::string_view kOidKeyUsage("\x55\x1D\x0F", 3);
const std::string_view kOidExtKeyUsage("\x55\x1D\x25", 3);
const std::string_view kOidCodeSigning("\x2B\x06\x01\x05\x05\x07\x03\x03", 8);
const std::string_view kOidTimeStamping("\x2B\x06\x01\x05\x05\x07\x03\x08", 8);
const std::string_view kOidLifetimeSigning("\x2B\x06\x01\x04\x01\x82\x37\x0A\x03\x0D", 10);

// SHA-1 only when asked for (inside a timestamp).
std::optional<HashAlg> HashOf(std::string_view oid, bool sha1_ok = false) {
  if (sha1_ok && (oid == kOidSha1 || oid == kOidRsaSha1)) return HashAlg::kSha1;
  if (oid == kOidSha256 || oid == kOidRsaSha256) return HashAlg::kSha256;
  if (oid == kOidSha384 || oid == kOidRsaSha384) return HashAlg::kSha384;
  if (oid == kOidSha512 || oid == kOidRsaSha512) return HashAlg::kSha512;
  return std::nullopt;
}

// The OID of an AlgorithmIdentifier.
std::string_view AlgOid(const Tlv& alg) {
  std::string_view in = alg.body;
  Tlv o;
  return Expect(in, kOid, o) ? o.body : std::string_view();
}


std::string_view CommonName(std::string_view name) {
  for (const Tlv& rdn : Children(name))
    for (const Tlv& atv : Children(rdn.body)) {
      auto kv = Children(atv.body);
      if (kv.size() == 2 && kv[0].tag == kOid && kv[0].body == kOidCommonName) return kv[1].body;
    }
  return {};
}

// The attributes of a SignerInfo's [0] or [1] set, by OID: the first value's element.
struct Attr {
  std::string_view oid;
  std::vector<Tlv> values;
};
std::vector<Attr> Attributes(std::string_view body) {
  std::vector<Attr> out;
  for (const Tlv& a : Children(body)) {
    auto kv = Children(a.body);
    if (kv.size() != 2 || kv[0].tag != kOid || kv[1].tag != kSet) continue;
    out.push_back({kv[0].body, Children(kv[1].body)});
  }
  return out;
}
const Attr* Find(const std::vector<Attr>& as, std::string_view oid) {
  for (const Attr& a : as)
    if (a.oid == oid) return &a;
  return nullptr;
}

struct SignerInfo {
  std::string_view issuer, serial;
  HashAlg digest = HashAlg::kSha256;
  std::string_view signed_attrs_all;  // [0] IMPLICIT, as encoded
  std::string_view signed_attrs_body;
  std::string_view signature;
  std::string_view unsigned_attrs_body;
};

base::Result<SignerInfo> ParseSignerInfo(std::string_view der, bool sha1_ok = false) {
  SignerInfo si;
  std::string_view in = der;
  Tlv seq, t;
  if (!Expect(in, kSeq, seq)) return base::Fail("signer info is malformed");
  in = seq.body;
  if (!Expect(in, kInt, t)) return base::Fail("signer info is malformed");
  if (!Expect(in, kSeq, t)) return base::Fail("signer info: only an issuer and serial number identify a signer");
  {
    std::string_view ias = t.body;
    Tlv name, serial;
    if (!Expect(ias, kSeq, name) || !Expect(ias, kInt, serial)) return base::Fail("signer info is malformed");
    si.issuer = name.all;
    si.serial = serial.body;
  }
  if (!Expect(in, kSeq, t)) return base::Fail("signer info is malformed");
  auto h = HashOf(AlgOid(t), sha1_ok);
  if (!h) return base::Fail("signer info: unsupported digest algorithm");
  si.digest = *h;
  if (!Next(in, t)) return base::Fail("signer info is malformed");
  if (t.tag != 0xA0) return base::Fail("signer info has no signed attributes");
  si.signed_attrs_all = t.all;
  si.signed_attrs_body = t.body;
  if (!Expect(in, kSeq, t)) return base::Fail("signer info is malformed");
  std::string_view sig_alg = AlgOid(t);
  if (sig_alg != kOidRsa && !HashOf(sig_alg, sha1_ok)) return base::Fail("signer info: unsupported signature algorithm");
  if (!Expect(in, kOctets, t)) return base::Fail("signer info is malformed");
  si.signature = t.body;
  if (!in.empty() && Next(in, t) && t.tag == 0xA1) si.unsigned_attrs_body = t.body;
  return si;
}

// The certificates of a SignedData's [0] set.
std::vector<Cert> ParseCerts(std::string_view body) {
  std::vector<Cert> out;
  for (const Tlv& c : Children(body))
    if (auto p = ParseCert(c.all)) out.push_back(std::move(*p));
  return out;
}

struct SignedData {
  std::string_view content_type, content;  // encapsulated content: its OID and its value's element
  std::vector<Cert> certs;
  std::vector<std::string_view> signers;
};

base::Result<SignedData> ParseSignedData(std::string_view der) {
  SignedData sd;
  std::string_view in = der;
  Tlv ci, t;
  if (!Expect(in, kSeq, ci)) return base::Fail("signature is malformed");
  in = ci.body;
  if (!Expect(in, kOid, t) || t.body != kOidSignedData) return base::Fail("signature is not a signed-data message");
  if (!Expect(in, 0xA0, t)) return base::Fail("signature is malformed");
  in = t.body;
  if (!Expect(in, kSeq, t)) return base::Fail("signature is malformed");
  in = t.body;
  if (!Expect(in, kInt, t) || !Expect(in, kSet, t)) return base::Fail("signature is malformed");
  Tlv eci;
  if (!Expect(in, kSeq, eci)) return base::Fail("signature is malformed");
  {
    std::string_view e = eci.body;
    Tlv oid, val;
    if (!Expect(e, kOid, oid)) return base::Fail("signature is malformed");
    sd.content_type = oid.body;
    if (Expect(e, 0xA0, val)) {
      std::string_view v = val.body;
      Tlv inner;
      if (!Next(v, inner)) return base::Fail("signature is malformed");
      sd.content = inner.all;
    }
  }
  while (!in.empty()) {
    if (!Next(in, t)) return base::Fail("signature is malformed");
    if (t.tag == 0xA0) {
      if (Children(t.body).size() > kMaxBagCerts)
        return base::Fail(fmt::format("signature carries more than {} certificates", kMaxBagCerts));
      sd.certs = ParseCerts(t.body);
    }
    if (t.tag == kSet)
      for (const Tlv& s : Children(t.body)) sd.signers.push_back(s.all);
  }
  if (sd.signers.size() != 1) return base::Fail("signature must have exactly one signer");
  return sd;
}

std::string SignedAttrsForSignature(std::string_view all) {
  std::string s(all);
  s[0] = static_cast<char>(kSet);  // signed as a SET OF, stored as [0] IMPLICIT
  return s;
}

// The signer's certificate, its signature over the signed attributes, and the
// messageDigest attribute against `content_digest_input` (hashed here).
base::Result<const Cert*> VerifySigner(const SignerInfo& si, const std::vector<Cert>& certs,
                                       std::string_view content_digest_input, CheckBudget& budget) {
  const Cert* signer = nullptr;
  for (const Cert& c : certs)
    if (c.issuer_dn == si.issuer && c.serial == si.serial) signer = &c;
  if (signer == nullptr) return base::Fail("signer certificate not found");
  auto attrs = Attributes(si.signed_attrs_body);
  const Attr* md = Find(attrs, kOidMessageDigest);
  if (md == nullptr || md->values.size() != 1 || md->values[0].tag != kOctets)
    return base::Fail("signed attributes carry no message digest");
  if (md->values[0].body != Digest(si.digest, content_digest_input))
    return base::Fail("signature does not match the file (signed attributes altered)");
  if (!budget.Verify(signer->spki, si.digest, SignedAttrsForSignature(si.signed_attrs_all), si.signature))
    return base::Fail("signature does not match the file (signer's signature is not valid)");
  return signer;
}

}  // namespace

bool RsaPublicKey(std::string_view spki, std::string& modulus, std::string& exponent) {
  std::string_view in = spki;
  Tlv seq, alg, bits, key, n, e;
  if (!Expect(in, kSeq, seq)) return false;
  in = seq.body;
  if (!Expect(in, kSeq, alg) || AlgOid(alg) != kOidRsa || !Expect(in, kBits, bits) || bits.body.empty() ||
      bits.body[0] != 0)
    return false;
  std::string_view k = bits.body.substr(1);
  if (!Expect(k, kSeq, key)) return false;
  k = key.body;
  if (!Expect(k, kInt, n) || !Expect(k, kInt, e)) return false;
  auto strip = [](std::string_view v) {
    while (v.size() > 1 && v[0] == 0) v.remove_prefix(1);
    return std::string(v);
  };
  modulus = strip(n.body);
  exponent = strip(e.body);
  return !modulus.empty() && !exponent.empty();
}

#ifdef ORVID_TEST_BUILD
namespace {
std::mutex g_trust_mu;
PlatformTrustForTesting g_trust;  // guarded by g_trust_mu
}  // namespace

void SetPlatformTrustForTesting(PlatformTrustForTesting answers) {
  std::lock_guard lk(g_trust_mu);
  g_trust = std::move(answers);
}
#endif

namespace {

// The PC's answers: its own, or a test's.
std::vector<std::string> TrustRoots(std::string_view subject_dn) {
#ifdef ORVID_TEST_BUILD
  std::unique_lock lk(g_trust_mu);
  if (auto f = g_trust.roots) {
    lk.unlock();
    return f(subject_dn);
  }
#endif
  return PlatformRoots(subject_dn);
}
base::Result<bool> TrustDisallowed(std::string_view der) {
#ifdef ORVID_TEST_BUILD
  std::unique_lock lk(g_trust_mu);
  if (auto f = g_trust.disallowed) {
    lk.unlock();
    return f(der);
  }
#endif
  return PlatformDisallowed(der);
}
base::Result<std::string> TrustStampRoot(std::string_view tsa, const std::vector<std::string>& bag, std::int64_t at) {
#ifdef ORVID_TEST_BUILD
  std::unique_lock lk(g_trust_mu);
  if (auto f = g_trust.stamp_root) {
    lk.unlock();
    return f(tsa, bag, at);
  }
#endif
  return PlatformStampRoot(tsa, bag, at);
}

// The leaf pins: one or a few digests, separated by commas.
std::vector<std::string> LeafPins(const CodeSignPolicy& p) {
  std::vector<std::string> out;
  for (const std::string& part : base::Split(p.leaf_sha256, ","))
    if (auto pin = base::ToLower(base::TrimSpace(part)); !pin.empty()) out.push_back(std::move(pin));
  return out;
}

std::string RootPin(const CodeSignPolicy& p) {
  if (!p.root_sha256.empty()) return base::ToLower(p.root_sha256);
  if (!p.root_der.empty()) return Sha256Hex(p.root_der);
  return {};
}

// SHA-1 only where Windows still takes it: in a timestamp's chain, and on the
// self-signature of a chain's top, which trust never rests on.
bool SignedBy(const Cert& child, const Cert& issuer, bool sha1_ok, CheckBudget& budget) {
  return child.issuer_dn == issuer.subject_dn && child.sig_supported && (sha1_ok || child.sig_hash != HashAlg::kSha1) &&
         budget.Verify(issuer.spki, child.sig_hash, child.tbs, child.signature);
}

// Every chain from `leaf` up through `pool` (and the platform's roots) that
// ends at a root trusted by the pin or by the platform, trusted for that
// alone, or else at a self-signed certificate. Certificates of one name and key
// (a cross-certificate, a re-issued root) are each tried: which one the
// signature lists first decides nothing.
std::vector<std::vector<Cert>> BuildChains(const Cert& leaf, const std::vector<Cert>& pool,
                                           const CodeSignPolicy& policy, Purpose purpose, CheckBudget& budget,
                                           std::string_view engine_root = {}) {
  const std::string pin = RootPin(policy);
  const bool ts = purpose == Purpose::kTimeStamping;
  auto trusted_root = [&](const Cert& c) {
    if ((!pin.empty() && c.sha256 == pin) || (!policy.root_der.empty() && c.der == policy.root_der)) return true;
    if (!engine_root.empty() && c.der == engine_root) return true;
    for (const std::string& der : TrustRoots(c.subject_dn))
      if (der == c.der) return true;
    return false;
  };
  std::vector<std::vector<Cert>> out;
  std::vector<Cert> path{leaf};
  size_t steps = 0;
  std::function<void()> walk = [&] {
    if (out.size() >= kMaxChains || ++steps > kMaxChainSteps || budget.exhausted()) return;
    const Cert& cur = path.back();
    // A self-signed leaf is the publisher's certificate: SHA-1 is refused there.
    if (trusted_root(cur) || (cur.issuer_dn == cur.subject_dn && SignedBy(cur, cur, ts || path.size() > 1, budget))) {
      out.push_back(path);
      return;
    }
    if (path.size() >= kMaxChainLength) return;
    std::vector<Cert> up;
    for (const Cert& c : pool)
      if (SignedBy(cur, c, ts, budget)) up.push_back(c);
    for (const std::string& der : TrustRoots(cur.issuer_dn))
      if (auto c = ParseCert(der); c && SignedBy(cur, *c, ts, budget)) up.push_back(std::move(*c));
    for (Cert& c : up) {
      if (std::any_of(path.begin(), path.end(), [&](const Cert& p) { return p.der == c.der; })) continue;
      path.push_back(std::move(c));
      walk();
      path.pop_back();
    }
  };
  walk();
  return out;
}

struct Stamp {
  std::optional<std::int64_t> when;
  std::vector<Cert> chain;
  std::string ignored;  // why a counter-signature present is not used
};

// The time of one RFC 3161 (`rfc3161`) or legacy counter-signature over the
// signer's signature, when its authority is trusted (by the publisher's root or
// the platform) and one of its chains passes the same checks as the signer's.
base::Result<std::int64_t> CheckStamp(const SignerInfo& si, const Tlv& value, bool rfc3161,
                                      const std::vector<Cert>& outer, const CodeSignPolicy& policy,
                                      std::vector<Cert>& chain_out, CheckBudget& budget) {
  std::vector<Cert> certs = outer;
  std::optional<std::int64_t> when;
  const Cert* tsa = nullptr;
  if (rfc3161) {
    auto sd = ParseSignedData(value.all);
    if (!sd) return base::FailWrap("timestamp", sd.error());
    if (sd->content_type != kOidTstInfo) return base::Fail("timestamp is malformed");
    std::string_view c = sd->content;
    Tlv oct;
    if (!Expect(c, kOctets, oct)) return base::Fail("timestamp is malformed");
    auto tsi = ParseSignerInfo(sd->signers[0], true);
    if (!tsi) return base::FailWrap("timestamp", tsi.error());
    for (auto& x : sd->certs) certs.push_back(x);
    auto s = VerifySigner(*tsi, certs, oct.body, budget);
    if (!s) return base::FailWrap("timestamp", s.error());
    tsa = *s;
    // TSTInfo: version, policy, messageImprint, serialNumber, genTime, ...
    auto top = Children(oct.body);
    auto f = top.size() == 1 ? Children(top[0].body) : std::vector<Tlv>();
    if (f.size() < 5 || f[2].tag != kSeq || f[4].tag != 0x18) return base::Fail("timestamp is malformed");
    auto mi = Children(f[2].body);
    auto h = mi.size() == 2 && mi[0].tag == kSeq ? HashOf(AlgOid(mi[0]), true) : std::nullopt;
    if (!h || mi[1].tag != kOctets || mi[1].body != Digest(*h, si.signature))
      return base::Fail("timestamp is not over this signature");
    when = ParseTime(f[4]);
  } else {
    auto csi = ParseSignerInfo(value.all, true);
    if (!csi) return base::FailWrap("timestamp", csi.error());
    auto s = VerifySigner(*csi, certs, si.signature, budget);
    if (!s) return base::FailWrap("timestamp", s.error());
    tsa = *s;
    const auto cattrs = Attributes(csi->signed_attrs_body);
    const Attr* st = Find(cattrs, kOidSigningTime);
    if (st != nullptr && !st->values.empty()) when = ParseTime(st->values[0]);
  }
  if (!when) return base::Fail("timestamp has no valid time");
  std::vector<Cert> pool = certs;
  if (!policy.root_der.empty())
    if (auto r = ParseCert(policy.root_der)) pool.push_back(std::move(*r));
  const std::string pin = RootPin(policy);
  std::optional<base::Error> first;
  bool untrusted_only = true;  // every chain failed for its top alone
  // The first chain that passes, its top trusted by the pin, the PC's Root
  // store or the chain engine's answer.
  auto try_chains = [&](std::string_view engine_root) {
    for (auto& chain : BuildChains(*tsa, pool, policy, Purpose::kTimeStamping, budget, engine_root)) {
      auto judge = [&]() -> base::Status {
        if (auto u = CheckChainUse(chain, Purpose::kTimeStamping); !u) return u;
        for (const Cert& c : chain)
          if (*when < c.not_before || *when > c.not_after)
            return base::Fail(fmt::format("timestamp chain: {} is not valid at {}", c.subject_cn, *when));
        return base::Ok();
      };
      auto ok = judge();
      const Cert& top = chain.back();
      bool trusted = (!pin.empty() && top.sha256 == pin) || (!engine_root.empty() && top.der == engine_root);
      for (const std::string& der : TrustRoots(top.subject_dn)) trusted = trusted || der == top.der;
      if (ok && !trusted) ok = base::Fail("timestamp chain: the authority " + top.subject_cn + " is not trusted");
      else if (!ok) untrusted_only = false;
      if (ok) {
        chain_out = std::move(chain);
        return true;
      }
      if (!first) first = ok.error();
    }
    return false;
  };
  if (try_chains({})) return *when;
  const std::string why = first ? first->text() : "timestamp chain: issuer not found (" + tsa->subject_cn + ")";
  if (!untrusted_only) return std::unexpected(*first);
  // A root this PC lacks: Windows fetches a missing root of its programme on
  // demand (where its policy allows automatic root update), so a fresh PC
  // knows few authorities' roots until asked. The engine's root passes the
  // same checks as any other.
  std::vector<std::string> bag;
  for (const Cert& c : certs) bag.push_back(c.der);
  auto root = TrustStampRoot(tsa->der, bag, *when);
  if (!root && root.error().Is(kNoChainEngine)) return base::Fail(why);
  const std::string lacking = why + "; its root is not in this PC's Root store";
  if (!root) return base::Fail(lacking + " and the system's chain engine found none (" + root.error().text() + ")");
  auto engine_cert = ParseCert(*root);
  if (!engine_cert) return base::Fail(lacking + " and the system's chain engine gave a malformed one");
  pool.push_back(std::move(*engine_cert));
  first.reset();
  if (try_chains(*root)) return *when;
  return base::Fail(lacking + "; with the root the system's chain engine gave: " +
                    (first ? first->text() : std::string("issuer not found")));
}

// The first sound stamp of either kind; the reason the first one fails when none is sound.
Stamp CounterSignatureTime(const SignerInfo& si, const std::vector<Cert>& outer, const CodeSignPolicy& policy,
                           CheckBudget& budget) {
  Stamp out;
  size_t tried = 0;
  for (const Attr& a : Attributes(si.unsigned_attrs_body)) {
    const bool rfc3161 = a.oid == kOidRfc3161;
    if (!rfc3161 && a.oid != kOidCounterSignature) continue;
    for (const Tlv& v : a.values) {
      if (++tried > kMaxStamps) return out;
      std::vector<Cert> chain;
      auto when = CheckStamp(si, v, rfc3161, outer, policy, chain, budget);
      if (when) {
        out.when = *when;
        out.chain = std::move(chain);
        out.ignored.clear();
        return out;
      }
      if (out.ignored.empty()) out.ignored = when.error().text();
    }
  }
  return out;
}

}  // namespace

namespace {

const std::string_view kOidNameConstraints("\x55\x1D\x1E", 3);

// What a critical extension may be without refusing the certificate: those
// evaluated here, and those that only say where to find more (keys, names,
// revocation lists, issuers, policies) and restrict nothing this check decides.
bool KnownExtension(std::string_view oid) {
  static constexpr std::string_view kKnown[] = {
      std::string_view("\x55\x1D\x13", 3),  // basic constraints
      std::string_view("\x55\x1D\x0F", 3),  // key usage
      std::string_view("\x55\x1D\x25", 3),  // extended key usage
      std::string_view("\x55\x1D\x1E", 3),  // name constraints
      std::string_view("\x55\x1D\x0E", 3),  // subject key identifier
      std::string_view("\x55\x1D\x23", 3),  // authority key identifier
      std::string_view("\x55\x1D\x11", 3),  // subject alternative name
      std::string_view("\x55\x1D\x12", 3),  // issuer alternative name
      std::string_view("\x55\x1D\x20", 3),  // certificate policies
      std::string_view("\x55\x1D\x1F", 3),  // CRL distribution points
      std::string_view("\x2B\x06\x01\x05\x05\x07\x01\x01", 8),  // authority information access
  };
  return std::find(std::begin(kKnown), std::end(kKnown), oid) != std::end(kKnown);
}

// NameConstraints { permitted [0], excluded [1] } of directory names; another
// form of name is not evaluated here (an error: refused when critical).
base::Status ParseNameConstraints(std::string_view value, Cert& c) {
  auto top = Children(value);
  if (top.size() != 1 || top[0].tag != kSeq) return base::Fail("has malformed name constraints");
  c.has_name_constraints = true;
  for (const Tlv& list : Children(top[0].body)) {
    if (list.tag != 0xA0 && list.tag != 0xA1) return base::Fail("has malformed name constraints");
    for (const Tlv& subtree : Children(list.body)) {
      auto parts = Children(subtree.body);
      if (subtree.tag != kSeq || parts.empty()) return base::Fail("has malformed name constraints");
      if (parts.size() > 1) return base::Fail("has name constraints with a minimum or maximum");
      // directoryName [4] EXPLICIT Name.
      auto name = parts[0].tag == 0xA4 ? Children(parts[0].body) : std::vector<Tlv>();
      if (name.size() != 1 || name[0].tag != kSeq)
        return base::Fail("has name constraints of a form this verifier does not evaluate");
      (list.tag == 0xA0 ? c.permitted_names : c.excluded_names).push_back(std::string(name[0].all));
    }
  }
  return base::Ok();
}

// A name within a subtree: its relative names begin with the subtree's (compared as encoded).
bool WithinName(std::string_view name, std::string_view base) {
  Tlv n, b;
  std::string_view ni = name, bi = base;
  if (!Expect(ni, kSeq, n) || !Expect(bi, kSeq, b)) return false;
  auto nr = Children(n.body), br = Children(b.body);
  if (br.size() > nr.size()) return false;
  for (size_t k = 0; k < br.size(); ++k)
    if (nr[k].all != br[k].all) return false;
  return true;
}

}  // namespace

base::Result<Cert> ParseCert(std::string_view der) {
  Cert c;
  std::string_view in = der;
  Tlv cert, tbs, alg, sig, t;
  if (!Expect(in, kSeq, cert)) return base::Fail("certificate is malformed");
  c.der = std::string(cert.all);
  c.sha256 = Sha256Hex(c.der);
  in = cert.body;
  if (!Expect(in, kSeq, tbs) || !Expect(in, kSeq, alg) || !Expect(in, kBits, sig) || sig.body.empty())
    return base::Fail("certificate is malformed");
  c.tbs = std::string(tbs.all);
  c.signature = std::string(sig.body.substr(1));
  if (auto h = HashOf(AlgOid(alg), true)) {
    c.sig_hash = *h;
    c.sig_supported = AlgOid(alg) != kOidSha1 && AlgOid(alg) != kOidSha256 && AlgOid(alg) != kOidSha384 &&
                      AlgOid(alg) != kOidSha512;
  }
  auto f = Children(tbs.body);
  size_t i = 0;
  if (!f.empty() && f[0].tag == 0xA0) ++i;
  if (f.size() < i + 6) return base::Fail("certificate is malformed");
  c.serial = std::string(f[i].body);
  c.issuer_dn = std::string(f[i + 2].all);
  auto validity = Children(f[i + 3].body);
  if (validity.size() != 2) return base::Fail("certificate is malformed");
  auto nb = ParseTime(validity[0]), na = ParseTime(validity[1]);
  if (!nb || !na) return base::Fail("certificate has no valid dates");
  c.not_before = *nb;
  c.not_after = *na;
  c.subject_dn = std::string(f[i + 4].all);
  c.subject_cn = std::string(CommonName(f[i + 4].body));
  c.spki = std::string(f[i + 5].all);
  if (std::string n, e; RsaPublicKey(c.spki, n, e)) {
    c.key_bits = static_cast<int>(n.size() * 8);
    for (unsigned char top = static_cast<unsigned char>(n[0]); c.key_bits > 0 && !(top & 0x80); top <<= 1) --c.key_bits;
  }
  auto defect = [&](std::string why) {
    if (c.defect.empty()) c.defect = std::move(why);
  };
  std::set<std::string_view> seen;
  for (size_t j = i + 6; j < f.size(); ++j) {
    if (f[j].tag != 0xA3) continue;
    auto exts = Children(f[j].body);
    if (exts.size() != 1) continue;
    for (const Tlv& e : Children(exts[0].body)) {
      auto ev = Children(e.body);
      if (ev.size() < 2 || ev[0].tag != kOid || ev.back().tag != kOctets) continue;
      const bool critical = ev.size() == 3 && ev[1].tag == 0x01 && ev[1].body.size() == 1 && ev[1].body[0] != 0;
      // Which of two would a verifier go by? Windows takes one of them.
      if (!seen.insert(ev[0].body).second) defect("has two extensions of one kind");
      if (critical && !KnownExtension(ev[0].body)) defect("has a critical extension this verifier does not know");
      auto inner = Children(ev.back().body);
      if (ev[0].body == kOidNameConstraints) {
        if (auto nc = ParseNameConstraints(ev.back().body, c); !nc && critical) defect(nc.error().text());
        continue;
      }
      if (ev[0].body == kOidKeyUsage) {
        if (inner.size() != 1 || inner[0].tag != kBits || inner[0].body.empty())
          return base::Fail("certificate has a malformed key usage");
        c.has_key_usage = true;
        std::string_view bits = inner[0].body.substr(1);
        for (size_t b = 0; b < bits.size() * 8 && b < 16; ++b)
          if (static_cast<unsigned char>(bits[b / 8]) & (0x80 >> (b % 8))) c.key_usage |= 1u << b;
        continue;
      }
      if (inner.size() != 1 || inner[0].tag != kSeq) continue;
      if (ev[0].body == kOidBasicConstraints) {
        auto bc = Children(inner[0].body);
        size_t k = 0;
        if (!bc.empty() && bc[0].tag == 0x01) {
          c.is_ca = bc[0].body.size() == 1 && bc[0].body[0] != 0;
          k = 1;
        }
        if (k < bc.size() && bc[k].tag == kInt && !bc[k].body.empty() && bc[k].body.size() <= 2 &&
            !(static_cast<unsigned char>(bc[k].body[0]) & 0x80)) {
          c.path_len = 0;
          for (char ch : bc[k].body) c.path_len = c.path_len * 256 + static_cast<unsigned char>(ch);
        }
      } else if (ev[0].body == kOidExtKeyUsage) {
        c.has_eku = true;
        for (const Tlv& u : Children(inner[0].body)) {
          if (u.tag != kOid) continue;
          if (u.body == kOidCodeSigning) c.eku_code_signing = true;
          if (u.body == kOidTimeStamping) c.eku_timestamping = true;
          if (u.body == kOidLifetimeSigning) c.eku_lifetime_signing = true;
        }
      }
    }
  }
  return c;
}

// RSA keys shorter than this are refused anywhere in a chain.
constexpr int kMinRsaBits = 2048;

base::Status CheckChainUse(const std::vector<Cert>& chain, Purpose purpose) {
  if (chain.empty()) return base::Fail("signer certificate not found");
  const bool ts = purpose == Purpose::kTimeStamping;
  const std::string prefix = ts ? "timestamp chain: " : "signer chain: ";
  const std::string usage = ts ? "time stamping" : "code signing";
  auto names_purpose = [&](const Cert& c) { return ts ? c.eku_timestamping : c.eku_code_signing; };
  const Cert& leaf = chain.front();
  if (leaf.is_ca) return base::Fail(prefix + leaf.subject_cn + " is a certification authority, not a signer");
  const unsigned may_sign = kKuDigitalSignature | (ts ? kKuNonRepudiation : 0u);
  if (leaf.has_key_usage && (leaf.key_usage & may_sign) == 0)
    return base::Fail(prefix + leaf.subject_cn + " may not sign data (key usage)");
  if (!names_purpose(leaf)) return base::Fail(prefix + "certificate is not valid for " + usage);
  for (size_t i = 0; i < chain.size(); ++i) {
    const Cert& c = chain[i];
    // Stricter than Windows, which still takes 1024-bit keys.
    if (c.key_bits == 0) return base::Fail(prefix + c.subject_cn + ": not an RSA key");
    if (c.key_bits < kMinRsaBits)
      return base::Fail(fmt::format("{}{}: the key is too short ({} bits; at least {})", prefix, c.subject_cn,
                                    c.key_bits, kMinRsaBits));
    // The top is trusted as it is (by pin or store), not for its extensions.
    if (!c.defect.empty() && i + 1 < chain.size()) return base::Fail(prefix + c.subject_cn + " " + c.defect);
    for (size_t j = 0; j < i && c.has_name_constraints; ++j) {
      const std::string& name = chain[j].subject_dn;
      bool inside = c.permitted_names.empty();
      for (const std::string& p : c.permitted_names) inside = inside || WithinName(name, p);
      for (const std::string& x : c.excluded_names) inside = inside && !WithinName(name, x);
      if (!inside)
        return base::Fail(prefix + chain[j].subject_cn + " lies outside the name constraints of " + c.subject_cn);
    }
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    const Cert& c = chain[i];
    if (!c.is_ca) return base::Fail(prefix + c.subject_cn + " is not a certification authority");
    if (c.has_key_usage && (c.key_usage & kKuKeyCertSign) == 0)
      return base::Fail(prefix + c.subject_cn + " may not sign certificates (key usage)");
    // Authorities between it and the leaf.
    if (c.path_len >= 0 && static_cast<int>(i) - 1 > c.path_len)
      return base::Fail(prefix + c.subject_cn + ": path length exceeded");
    if (c.has_eku && !names_purpose(c) && i + 1 < chain.size())
      return base::Fail(prefix + "certificate is not valid for " + usage);
  }
  return base::Ok();
}

base::Result<std::string> AuthenticodeDigest(std::string_view pe, HashAlg alg) {
  if (auto t = CheckCertificateTable(pe); !t) return std::unexpected(t.error());
  size_t nt = U32(pe, 0x3C);
  size_t opt = nt + 24;
  size_t checksum = opt + 64;
  size_t dirs = opt + (U16(pe, opt) == 0x20B ? 112 : 96);
  size_t sec_entry = dirs + 8 * 4;
  size_t cert_off = U32(pe, sec_entry);
  if (checksum + 4 > sec_entry || cert_off < sec_entry + 8) return base::Fail("PE headers are malformed");
  std::string data;
  data.reserve(cert_off);
  data.append(pe.substr(0, checksum));
  data.append(pe.substr(checksum + 4, sec_entry - checksum - 4));
  data.append(pe.substr(sec_entry + 8, cert_off - sec_entry - 8));
  return Digest(alg, data);
}

namespace {

const std::string_view kOidNestedSignature("\x2B\x06\x01\x04\x01\x82\x37\x02\x04\x01", 10);

// What a signature's digest is taken over.
struct Signed {
  std::string_view file;
  const PackageSignature* package = nullptr;
};

// A file whose checks would cost more than the bound is refused: what was
// not checked cannot be trusted.
std::unexpected<base::Error> TooCostly() {
  return base::Fail(fmt::format("signature: its certificates need more than {} signature checks", kMaxSignatureChecks));
}

// Where the verifier may not judge a signature at all (a SHA-1 file digest),
// as opposed to a signature it judged and found broken.
inline constexpr std::string_view kNotJudged = "not_judged";

// The signer of signed content of the given type, with every chain it has to
// a trusted root: one set of facts a chain, stamped as the signer is.
base::Result<std::vector<SignatureFacts>> SignerFacts(const SignedData& sd, const SignerInfo& si,
                                                      std::string_view content_type, std::string_view content,
                                                      const CodeSignPolicy& policy, CheckBudget& budget) {
  const auto signed_attrs = Attributes(si.signed_attrs_body);
  const Attr* ct = Find(signed_attrs, kOidContentType);
  if (ct == nullptr || ct->values.size() != 1 || ct->values[0].body != content_type)
    return base::Fail("signed attributes name another content type");
  auto signer = VerifySigner(si, sd.certs, content, budget);
  if (!signer) return std::unexpected(signer.error());
  std::vector<Cert> pool = sd.certs;
  if (!policy.root_der.empty())
    if (auto r = ParseCert(policy.root_der)) pool.push_back(std::move(*r));
  auto chains = BuildChains(**signer, pool, policy, Purpose::kCodeSigning, budget);
  if (chains.empty())
    return base::FailKind(std::string(kOtherSigner), "signer chain: issuer not found (" + (*signer)->subject_cn + ")");
  Stamp ts = CounterSignatureTime(si, sd.certs, policy, budget);
  std::vector<SignatureFacts> out;
  for (auto& chain : chains) {
    SignatureFacts f;
    f.chain = std::move(chain);
    f.timestamp = ts.when;
    f.tsa_chain = ts.chain;
    f.timestamp_ignored = ts.ignored;
    out.push_back(std::move(f));
  }
  return out;
}

// One signature: the file's digest, the signer, its chains (one set of facts
// each) and its stamp; `nested` collects the signatures nested in it.
base::Result<std::vector<SignatureFacts>> ExamineSignature(std::string_view der, const Signed& in,
                                                           const CodeSignPolicy& policy,
                                                           std::vector<std::string_view>* nested,
                                                           CheckBudget& budget) {
  auto sd = ParseSignedData(der);
  if (!sd) return std::unexpected(sd.error());
  if (sd->content_type != kOidSpcIndirectData) return base::Fail("signature is not Authenticode");
  // SpcIndirectDataContent: data, DigestInfo { algorithm, digest }.
  Tlv content;
  std::string_view cv = sd->content;
  if (!Expect(cv, kSeq, content)) return base::Fail("signature is malformed");
  auto parts = Children(content.body);
  if (parts.size() != 2 || parts[1].tag != kSeq) return base::Fail("signature is malformed");
  auto di = Children(parts[1].body);
  if (di.size() != 2 || di[0].tag != kSeq || di[1].tag != kOctets) return base::Fail("signature is malformed");
  auto si = ParseSignerInfo(sd->signers[0], true);
  if (si && nested != nullptr)
    for (const Attr& a : Attributes(si->unsigned_attrs_body))
      if (a.oid == kOidNestedSignature)
        for (const Tlv& v : a.values) nested->push_back(v.all);
  auto alg = HashOf(AlgOid(di[0]));
  if (!alg || AlgOid(di[0]) == kOidRsaSha256 || AlgOid(di[0]) == kOidRsaSha384 || AlgOid(di[0]) == kOidRsaSha512)
    return base::FailKind(std::string(kNotJudged), "signature: unsupported file digest algorithm");
  base::Result<std::string> hash = base::Fail("");
  if (in.package == nullptr) {
    hash = AuthenticodeDigest(in.file, *alg);
  } else if (in.package->metadata_digest.empty()) {
    hash = Digest(*alg, in.package->hashed);
  } else {
    if (Digest(*alg, in.package->metadata) != in.package->metadata_digest)
      return base::Fail("signature does not match the file (package metadata altered after signing)");
    hash = Digest(*alg, in.package->metadata_digest + in.package->hashed);
  }
  if (!hash) return std::unexpected(hash.error());
  if (di[1].body != *hash) return base::Fail("signature does not match the file (altered after signing)");

  si = ParseSignerInfo(sd->signers[0]);
  if (!si) return std::unexpected(si.error());
  auto out = SignerFacts(*sd, *si, kOidSpcIndirectData, content.body, policy, budget);
  if (out)
    for (SignatureFacts& f : *out) f.package = in.package != nullptr;
  return out;
}

}  // namespace

base::Result<std::vector<SignatureFacts>> ExamineAll(std::string_view file, const CodeSignPolicy& policy) {
  // The signature, and how to take the digest it signs.
  std::string_view sig;
  std::optional<PackageSignature> package;
  if (IsCompoundFile(file)) {
    auto p = ReadPackageSignature(file);
    if (!p) return std::unexpected(p.error());
    package = std::move(*p);
    sig = package->signature;
  } else {
    if (auto t = CheckCertificateTable(file); !t) return std::unexpected(t.error());
    size_t nt = U32(file, 0x3C), opt = nt + 24;
    size_t sec_entry = opt + (U16(file, opt) == 0x20B ? 112 : 96) + 8 * 4;
    std::string_view table = file.substr(U32(file, sec_entry), U32(file, sec_entry + 4));
    if (U16(table, 4) != 0x0200 || U16(table, 6) != 0x0002)
      return base::Fail("certificate table holds no Authenticode signature");
    sig = table.substr(8);
  }
  Tlv whole;
  if (std::string_view s = sig; !Next(s, whole)) return base::Fail("signature is malformed");
  const Signed in{file, package ? &*package : nullptr};
  // The primary decides alone when the verifier can judge it and it is
  // broken; nested signatures (the usual SHA-256 one under a SHA-1 primary)
  // are candidates when sound, and ignored otherwise.
  CheckBudget budget;
  std::vector<std::string_view> todo{whole.all}, next;
  std::vector<SignatureFacts> out;
  std::optional<base::Error> primary_error, nested_error;
  size_t seen = 0;
  for (int depth = 0; depth <= kMaxNesting && !todo.empty(); ++depth) {
    next.clear();
    for (std::string_view der : todo) {
      if (++seen > kMaxSignatures) break;
      auto r = ExamineSignature(der, in, policy, depth < kMaxNesting ? &next : nullptr, budget);
      if (budget.exhausted()) return TooCostly();
      if (r) {
        for (auto& f : *r) out.push_back(std::move(f));
        continue;
      }
      if (depth > 0) {
        if (!nested_error) nested_error = r.error();
        continue;
      }
      // A judged primary that is malformed or altered refuses the file; one
      // whose signer has no chain here may still be joined by a nested one.
      primary_error = r.error();
      if (!r.error().Is(kNotJudged) && !r.error().Is(kOtherSigner)) return std::unexpected(r.error());
    }
    todo.swap(next);
  }
  if (out.empty()) {
    if (primary_error && nested_error && primary_error->Is(kNotJudged))
      return base::FailKind(nested_error->Is(kOtherSigner) ? std::string(kOtherSigner) : std::string(),
                            primary_error->text() + "; nested signature: " + nested_error->text());
    return std::unexpected(primary_error ? *primary_error : *nested_error);
  }
  // The file's own digest, for the pins.
  const std::string sha = Sha256Hex(file);
  for (auto& f : out) f.file_sha256 = sha;
  return out;
}

base::Result<SignatureFacts> Examine(std::string_view file, const CodeSignPolicy& policy) {
  auto all = ExamineAll(file, policy);
  if (!all) return std::unexpected(all.error());
  return std::move(all->front());
}

namespace {

const std::string_view kOidCtl("\x2B\x06\x01\x04\x01\x82\x37\x0A\x01", 9);
const std::string_view kOidCatalogList("\x2B\x06\x01\x04\x01\x82\x37\x0C\x01\x01", 10);

// The SHA-256 digests a catalogue's members carry in their indirect-data
// attribute (members hashed otherwise are not taken: stricter than Windows,
// which also takes SHA-1 catalogues).
std::set<std::string> CatalogueMembers(std::string_view ctl_body) {
  std::set<std::string> out;
  auto fields = Children(ctl_body);
  for (const Tlv& f : fields) {
    if (f.tag != kSeq) continue;
    for (const Tlv& subject : Children(f.body)) {
      auto sp = Children(subject.body);
      if (subject.tag != kSeq || sp.size() < 2 || sp[0].tag != kOctets || sp[1].tag != kSet) continue;
      for (const Attr& a : Attributes(sp[1].body)) {
        if (a.oid != kOidSpcIndirectData || a.values.size() != 1) continue;
        auto parts = Children(a.values[0].body);
        auto di = parts.size() == 2 && parts[1].tag == kSeq ? Children(parts[1].body) : std::vector<Tlv>();
        if (di.size() == 2 && di[0].tag == kSeq && AlgOid(di[0]) == kOidSha256 && di[1].tag == kOctets)
          out.insert(std::string(di[1].body));
      }
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<SignatureFacts>> ExamineCatalogue(std::string_view file, const CodeSignPolicy& policy,
                                                           std::set<std::string>& members) {
  Tlv whole;
  if (std::string_view s = file; !Next(s, whole)) return base::Fail("catalogue is malformed");
  auto sd = ParseSignedData(whole.all);
  if (!sd) return std::unexpected(sd.error());
  Tlv ctl;
  std::string_view cv = sd->content;
  if (sd->content_type != kOidCtl || !Expect(cv, kSeq, ctl)) return base::Fail("not a catalogue");
  auto fields = Children(ctl.body);
  auto usage = fields.empty() || fields[0].tag != kSeq ? std::vector<Tlv>() : Children(fields[0].body);
  if (std::none_of(usage.begin(), usage.end(), [](const Tlv& u) { return u.tag == kOid && u.body == kOidCatalogList; }))
    return base::Fail("not a catalogue");
  auto si = ParseSignerInfo(sd->signers[0]);
  if (!si) return std::unexpected(si.error());
  CheckBudget budget;
  auto out = SignerFacts(*sd, *si, kOidCtl, ctl.body, policy, budget);
  if (budget.exhausted()) return TooCostly();
  if (!out) return out;
  for (SignatureFacts& f : *out) f.file_sha256 = Sha256Hex(file);
  members = CatalogueMembers(ctl.body);
  return out;
}

base::Result<std::string> CatalogueDigest(std::string_view file) {
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return Digest(HashAlg::kSha256, file);
  if (auto t = CheckCertificateTable(file); t) return AuthenticodeDigest(file, HashAlg::kSha256);
  else if (!t.error().Is(kNotSigned)) return std::unexpected(t.error());
  // A PE file without a certificate table: every byte but the checksum and the directory entry.
  const size_t nt = U32(file, 0x3C), opt = nt + 24, checksum = opt + 64;
  const size_t sec_entry = opt + (U16(file, opt) == 0x20B ? 112 : 96) + 8 * 4;
  std::string data;
  data.reserve(file.size());
  data.append(file.substr(0, checksum));
  data.append(file.substr(checksum + 4, sec_entry - checksum - 4));
  data.append(file.substr(sec_entry + 8));
  return Digest(HashAlg::kSha256, data);
}

namespace {
// The stamp the check goes by, or why the one found does not count: none
// when it is dated after now, or when the signer's certificate is for
// lifetime signing (its signatures end with it, as on Windows).
struct UsedStamp {
  std::optional<std::int64_t> when;
  std::string ignored;
};
UsedStamp UsableStamp(const SignatureFacts& facts, std::int64_t now) {
  if (!facts.timestamp) return {std::nullopt, facts.timestamp_ignored};
  if (*facts.timestamp > now + kClockSlack)
    return {std::nullopt, fmt::format("timestamp is dated after now ({})", *facts.timestamp)};
  if (!facts.chain.empty() && facts.chain.front().eku_lifetime_signing)
    return {std::nullopt, "the signer's certificate is for lifetime signing"};
  return {facts.timestamp, ""};
}
}  // namespace

base::Result<std::string> Decide(const SignatureFacts& facts, const CodeSignPolicy& policy,
                                 std::uint32_t verdict, std::int64_t now) {
  switch (verdict) {
    case 0:
    // Left to the agent's own chain, time and pin checks: Windows refuses a
    // private root and an expired signer that the pins and a timestamp accept.
    case kCertEUntrustedRoot:
    case kCertEUntrustedTestRoot:
    case kCertEChaining:
    case kCertEExpired:
    case kCertEWrongUsage:
      break;
    case kTrustESubjectFormUnknown:
      // A platform without a reader for installer packages (Wine) cannot
      // judge one; Windows reads them.
      if (facts.package) break;
      return base::Fail("not signed");
    case kTrustENoSignature:
      return base::Fail("not signed");
    case kTrustEBadDigest:
    case kTrustECertSignature:
      return base::Fail("signature does not match the file (altered after signing)");
    default:
      return base::Fail(fmt::format("signature is not valid (0x{:08x})", verdict));
  }
  if (facts.chain.empty()) return base::Fail("signer certificate not found");
  const Cert& leaf = facts.chain.front();
  const Cert& top = facts.chain.back();
  if (auto u = CheckChainUse(facts.chain, Purpose::kCodeSigning); !u) return std::unexpected(u.error());
  const auto [stamp, ignored] = UsableStamp(facts, now);
  const std::int64_t at = stamp.value_or(now);
  for (const Cert& c : facts.chain)
    if (at < c.not_before || at > c.not_after)
      return base::Fail(fmt::format("signer chain: {} is not valid at {}{}", c.subject_cn, at,
                                    stamp ? " (the time of its timestamp)"
                                    : ignored.empty() ? ""
                                                      : " (now; timestamp ignored: " + ignored + ")"));
  const std::string root_pin = RootPin(policy);
  const std::vector<std::string> leaf_pins = LeafPins(policy);
  if (leaf_pins.size() > kMaxLeafPins)
    return base::FailKind(std::string(kOtherSigner),
                          fmt::format("no pin matches: the publisher has more than {} leaf pins", kMaxLeafPins));
  if (root_pin.empty() && leaf_pins.empty())
    return base::FailKind(std::string(kOtherSigner),
                          "no pin matches the signer " + leaf.subject_cn + ": the publisher has no pin");
  std::string by;
  auto refuse = [&](const char* which, const std::string& got) {
    return base::FailKind(std::string(kOtherSigner), fmt::format("no pin matches the signer {} ({} {})",
                                                                  leaf.subject_cn, which, got.substr(0, 16)));
  };
  if (!leaf_pins.empty()) {
    if (std::find(leaf_pins.begin(), leaf_pins.end(), leaf.sha256) == leaf_pins.end())
      return refuse("leaf", leaf.sha256);
    by = "leaf";
  }
  if (!root_pin.empty()) {
    if (top.sha256 != root_pin || (!policy.root_der.empty() && top.der != policy.root_der))
      return refuse("root", top.sha256);
    by += by.empty() ? "root" : "+root";
  }
  if (!policy.file_sha256.empty()) {
    if (facts.file_sha256 != base::ToLower(base::TrimSpace(policy.file_sha256))) return refuse("file", facts.file_sha256);
    by += "+file";
  }
  return by;
}

}  // namespace detail

CodeSignPolicy PublisherPolicy(Publisher who) {
  CodeSignPolicy p;
  switch (who) {
    case Publisher::kAgent:
      p.root_der = detail::HexDecode(build::kCodeSignRootDerHex);
      p.root_sha256 = build::kCodeSignRootSha256;
      p.leaf_sha256 = build::kCodeSignLeafSha256;
      break;
    case Publisher::kRDSetup:
      p.root_der = detail::HexDecode(build::kRDSignerRootDerHex);
      p.root_sha256 = build::kRDSignerRootSha256;
      p.leaf_sha256 = build::kRDSignerLeafSha256;
      break;
    case Publisher::kCryptoKit:
      p.root_der = detail::HexDecode(build::kAvestSignerRootDerHex);
      p.root_sha256 = build::kAvestSignerRootSha256;
      p.leaf_sha256 = build::kAvestSignerLeafSha256;
      break;
    case Publisher::kMicrosoft:
      p.root_der = detail::HexDecode(build::kMsSignerRootDerHex);
      p.root_sha256 = build::kMsSignerRootSha256;
      p.leaf_sha256 = build::kMsSignerLeafSha256;
      break;
    case Publisher::kKitVendor:
      p.root_der = detail::HexDecode(build::kKitVendorSignerRootDerHex);
      p.root_sha256 = build::kKitVendorSignerRootSha256;
      p.leaf_sha256 = build::kKitVendorSignerLeafSha256;
      break;
  }
  return p;
}

CodeSignPolicy DefaultCodeSignPolicy() { return PublisherPolicy(Publisher::kAgent); }

namespace {

// Refused when the PC distrusts a certificate of the chain (its Disallowed
// stores), or cannot tell.
base::Status Distrusted(const std::vector<detail::Cert>& chain) {
  for (const detail::Cert& c : chain) {
    auto d = detail::TrustDisallowed(c.der);
    if (!d) return base::FailWrap("signer chain: cannot tell whether this PC distrusts " + c.subject_cn, d.error());
    if (*d) return base::Fail("signer chain: " + c.subject_cn + " is distrusted by this PC (Disallowed store)");
  }
  return base::Ok();
}

// Any signature and chain the pins accept, its signer and stamp written into
// out; else why the first one fails.
base::Result<void> Accept(const std::vector<detail::SignatureFacts>& all, const CodeSignPolicy& policy,
                          std::uint32_t verdict, VerifiedFile& out) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  const detail::SignatureFacts* facts = nullptr;
  base::Result<std::string> by = base::Fail("");
  for (const auto& f : all) {
    auto d = detail::Decide(f, policy, verdict, now);
    // Windows' explicit distrust holds for every signature, nested ones too.
    if (d)
      if (auto trusted = Distrusted(f.chain); !trusted) d = std::unexpected(trusted.error());
    if (d || facts == nullptr) {
      facts = &f;
      by = std::move(d);
    }
    if (by) break;
  }
  if (!by) return std::unexpected(by.error());
  out.signer = facts->chain.front().subject_cn;
  out.leaf_sha256 = facts->chain.front().sha256;
  out.root_sha256 = facts->chain.back().sha256;
  out.pinned_by = *by;
  const auto [stamp, ignored] = detail::UsableStamp(*facts, now);
  out.timestamped = stamp.has_value();
  out.checked_at = stamp.value_or(now);
  out.timestamp_ignored = ignored;
  return {};
}

}  // namespace

base::Result<VerifiedFile> VerifyCodeSignature(const std::filesystem::path& file, const CodeSignPolicy& policy) {
  const std::string what = "code signature of " + base::PathU8(file.filename());
  auto held = detail::OpenHeld(file);
  if (!held) return base::FailWrap(what, held.error());
  VerifiedFile out;
  out.path = file;
  out.sha256 = Sha256Hex(held->bytes);
  // A published digest is the cheapest check and needs no parser: a file
  // that is not the published one is refused before any of it is read.
  if (const std::string want = base::ToLower(base::TrimSpace(policy.file_sha256)); !want.empty() && out.sha256 != want) {
    const auto cause =
        base::Error::Kind(std::string(kDigestMismatch), fmt::format("sha256 mismatch: got {} want {}", out.sha256, want));
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: not the published file (file {}): {}", what, out.sha256.substr(0, 16), cause.text()), cause));
  }
  const std::uint32_t verdict = detail::PlatformVerdict(file, held->hold);
  if (verdict == detail::kTrustENoSignature ||
      (verdict == detail::kTrustESubjectFormUnknown && !detail::IsCompoundFile(held->bytes)))
    return base::FailKind(std::string(kNotSigned), what + ": not signed");
  auto all = detail::ExamineAll(held->bytes, policy);
  if (!all) return base::FailWrap(what, all.error());
  if (auto ok = Accept(*all, policy, verdict, out); !ok) return base::FailWrap(what, ok.error());
  out.hold = std::move(held->hold);
  return out;
}

base::Result<VerifiedFile> VerifyCatalogued(const std::filesystem::path& file, const std::filesystem::path& catalogue,
                                            const CodeSignPolicy& policy) {
  const std::string what = "catalogue " + base::PathU8(catalogue.filename());
  auto held = detail::OpenHeld(file);
  if (!held) return base::FailWrap("code signature of " + base::PathU8(file.filename()), held.error());
  auto digest = detail::CatalogueDigest(held->bytes);
  if (!digest) return base::FailWrap("code signature of " + base::PathU8(file.filename()), digest.error());
  auto cat = detail::OpenHeld(catalogue);
  if (!cat) return base::FailWrap(what, cat.error());
  std::set<std::string> members;
  auto all = detail::ExamineCatalogue(cat->bytes, policy, members);
  if (!all) return base::FailWrap(what, all.error());
  VerifiedFile out;
  // No platform verdict: the agent's own checks judge a catalogue alone.
  if (auto ok = Accept(*all, policy, 0, out); !ok) return base::FailWrap(what, ok.error());
  if (!members.contains(*digest)) return base::Fail(what + " does not list " + base::PathU8(file.filename()));
  out.path = file;
  out.sha256 = Sha256Hex(held->bytes);
  out.pinned_by += "+catalogue";
  // Both stay open without write or delete sharing: the file and the list it is vouched for by.
  struct Both {
    std::shared_ptr<void> file, catalogue;
  };
  out.hold = std::make_shared<Both>(Both{std::move(held->hold), std::move(cat->hold)});
  return out;
}

}  // namespace orvid::sys
