// The certificate: its fields, extensions and key, as the chain checks need them.
#include <fmt/format.h>

#include <set>

#include "internal/sys/codesign_parts.h"
#include "internal/sys/crypto.h"

namespace orvid::sys::detail {

// SHA-1 only when asked for (inside a timestamp).
std::optional<HashAlg> HashOf(std::string_view oid, bool sha1_ok) {
  // Takes the bare digest OID and the RSA signature OID of each hash alike; a caller to whom the
  // difference matters, as ParseCert, must test for it.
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


// Expects the content of a Name, without its outer tag and length. The first common name in
// encoded order wins, and the result is a view into `name`, empty if there is none.
std::string_view CommonName(std::string_view name) {
  for (const Tlv& rdn : Children(name))
    for (const Tlv& atv : Children(rdn.body)) {
      auto kv = Children(atv.body);
      if (kv.size() == 2 && kv[0].tag == kOid && kv[0].body == kOidCommonName) return kv[1].body;
    }
  return {};
}


bool RsaPublicKey(std::string_view spki, std::string& modulus, std::string& exponent) {
  std::string_view in = spki;
  Tlv seq, alg, bits, key, n, e;
  if (!Expect(in, kSeq, seq)) return false;
  in = seq.body;
  // The first byte of a bit string counts its unused bits; a key fills whole bytes, so it must be
  // 0.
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
  // An INTEGER with its top bit set carries a leading zero byte: a 2048-bit modulus takes 257
  // bytes and is cut to 256 here, which the bit count in ParseCert relies on.
  modulus = strip(n.body);
  exponent = strip(e.body);
  return !modulus.empty() && !exponent.empty();
}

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
  // Set before the lists are read, and an error undoes nothing: names gathered up to then stay in
  // `c`, and CheckChainUse applies them.
  c.has_name_constraints = true;
  for (const Tlv& list : Children(top[0].body)) {
    if (list.tag != 0xA0 && list.tag != 0xA1) return base::Fail("has malformed name constraints");
    for (const Tlv& subtree : Children(list.body)) {
      auto parts = Children(subtree.body);
      if (subtree.tag != kSeq || parts.empty()) return base::Fail("has malformed name constraints");
      // The minimum defaults to 0 and is left out in DER, so a second part means a real limit.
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


}  // namespace

// A broken structure fails here, while a doubtful extension is mostly noted in `defect`, which
// CheckChainUse overlooks at the top of a chain.
base::Result<Cert> ParseCert(std::string_view der) {
  Cert c;
  std::string_view in = der;
  Tlv cert, tbs, alg, sig, t;
  if (!Expect(in, kSeq, cert)) return base::Fail("certificate is malformed");
  // Taken from the parsed element, so bytes trailing the certificate enter neither the copy nor
  // the digest that pins are compared with.
  c.der = std::string(cert.all);
  c.sha256 = Sha256Hex(c.der);
  in = cert.body;
  if (!Expect(in, kSeq, tbs) || !Expect(in, kSeq, alg) || !Expect(in, kBits, sig) || sig.body.empty())
    return base::Fail("certificate is malformed");
  // The signature covers the element with its tag and length, hence `all` and not `body`.
  c.tbs = std::string(tbs.all);
  c.signature = std::string(sig.body.substr(1));
  // SHA-1 is let through here because the certificate's use is not yet known; SignedBy decides it
  // for each link.
  if (auto h = HashOf(AlgOid(alg), true)) {
    c.sig_hash = *h;
    // HashOf also accepts bare digest OIDs, which name no signature algorithm.
    c.sig_supported = AlgOid(alg) != kOidSha1 && AlgOid(alg) != kOidSha256 && AlgOid(alg) != kOidSha384 &&
                      AlgOid(alg) != kOidSha512;
  }
  auto f = Children(tbs.body);
  size_t i = 0;
  // The version is optional and shifts the rest: with it the serial is field 1 and the key field
  // 6, without it 0 and 5.
  if (!f.empty() && f[0].tag == 0xA0) ++i;
  if (f.size() < i + 6) return base::Fail("certificate is malformed");
  c.serial = std::string(f[i].body);
  // Names keep their full encoding, since SignedBy compares issuer and subject byte for byte.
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
    // Leading zero bits do not count: 256 bytes starting with 0x80 make 2048 bits, with 0x40 only
    // 2047, which CheckChainUse refuses. The test for 0 ends the loop on a zero modulus.
    for (unsigned char top = static_cast<unsigned char>(n[0]); c.key_bits > 0 && !(top & 0x80); top <<= 1) --c.key_bits;
  }
  auto defect = [&](std::string why) {
    // The first defect found is the one reported.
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
      // The flag is optional and sits between OID and value, so it is there only when the
      // extension has three parts.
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
        // Bit 0 is the highest bit of the first byte but the lowest of the mask: a byte of 0xA0
        // sets bits 0 and 2, giving 5.
        for (size_t b = 0; b < bits.size() * 8 && b < 16; ++b)
          if (static_cast<unsigned char>(bits[b / 8]) & (0x80 >> (b % 8))) c.key_usage |= 1u << b;
        continue;
      }
      if (inner.size() != 1 || inner[0].tag != kSeq) continue;
      if (ev[0].body == kOidBasicConstraints) {
        auto bc = Children(inner[0].body);
        size_t k = 0;
        // The CA flag defaults to false and may be left out, in which case the path length would
        // come first.
        if (!bc.empty() && bc[0].tag == 0x01) {
          c.is_ca = bc[0].body.size() == 1 && bc[0].body[0] != 0;
          k = 1;
        }
        if (k < bc.size() && bc[k].tag == kInt && !bc[k].body.empty() && bc[k].body.size() <= 2 &&
            !(static_cast<unsigned char>(bc[k].body[0]) & 0x80)) {
          // Starts from 0 because the bytes are added up, high byte first: 01 00 gives 256. A
          // length of 0 is a real limit, allowing no authority between this one and the leaf;
          // CheckChainUse takes a negative value as no limit.
          c.path_len = 0;
          for (char ch : bc[k].body) c.path_len = c.path_len * 256 + static_cast<unsigned char>(ch);
        }
      } else if (ev[0].body == kOidExtKeyUsage) {
        // Set even if no purpose below matches: an intermediate authority that lists purposes must
        // then name the one asked for.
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

}  // namespace orvid::sys::detail
