// The signature: the signed-data message, its signer, the file's digest it
// signs, and the signatures nested in it.
#include <fmt/format.h>

#include "internal/sys/codesign_parts.h"
#include "internal/sys/crypto.h"

namespace orvid::sys::detail {

// Turns the bytes of a signed PE file or package into facts about who signed it and when, without
// deciding whether that is acceptable. ExamineAll locates the signature and hands it, then the
// ones nested in it, to ExamineSignature, which parses the message, compares the file's digest
// with the one inside it, and calls SignerFacts for the signer, its chains and its stamp. Parsed
// messages are views into the caller's bytes, so those must outlive them. One CheckBudget is
// shared by the whole run. CheckCertificateTable must pass before PE offsets are read elsewhere,
// since the later reads do not check bounds again.
base::Status CheckCertificateTable(std::string_view pe) {
  if (pe.size() < 0x40 || pe[0] != 'M' || pe[1] != 'Z') return base::Fail("not a PE file");
  // The header offset comes from the file, so it is compared with the size before the subtraction,
  // which would otherwise wrap. The 26 bytes needed are 24 of headers and the 2 of the optional
  // header's magic.
  size_t nt = U32(pe, 0x3C);
  if (nt > pe.size() || pe.size() - nt < 24 + 2 || pe.substr(nt, 4) != std::string_view("PE\0\0", 4))
    return base::Fail("not a PE file");
  size_t opt = nt + 24;
  uint16_t magic = U16(pe, opt);
  // The data directories start 112 bytes into a PE32+ optional header and 96 into a PE32 one; the
  // table's entry is the fifth, 8 bytes each. With nt = 128 and PE32+, opt is 152, dirs 264 and
  // sec_entry 296.
  size_t dirs = opt + (magic == 0x20B ? 112 : 96);
  size_t sec_entry = dirs + 8 * 4;
  if (sec_entry + 8 > pe.size()) return base::Fail("PE headers are truncated");
  uint32_t off = U32(pe, sec_entry), size = U32(pe, sec_entry + 4);
  // Only both fields at zero mean unsigned, which has its own error kind. One zero alone falls
  // through to the checks below and is refused as malformed.
  if (off == 0 && size == 0) return base::FailKind(std::string(kNotSigned), "not signed");
  if (off > pe.size() || size > pe.size() - off) return base::Fail("certificate table lies outside the file");
  // The digest stops where the table starts, so the table must run exactly to the end of the file
  // or the bytes after it would be covered by nothing.
  if (static_cast<size_t>(off) + size != pe.size()) return base::Fail("data follows the certificate table");
  // The table is no part of any section: bytes a section maps are not hashed
  // when they lie inside the table.
  const size_t nsec = U16(pe, nt + 6), sections = opt + U16(pe, nt + 20);
  if (sections > pe.size() || nsec * 40 > pe.size() - sections) return base::Fail("PE headers are truncated");
  for (size_t s = 0; s < nsec; ++s) {
    // Widened to 64 bits so that the sum of two 32-bit fields cannot wrap round to a small value
    // and pass the test.
    const std::uint64_t raw_size = U32(pe, sections + 40 * s + 16), raw_ptr = U32(pe, sections + 40 * s + 20);
    if (raw_size != 0 && raw_ptr + raw_size > off) return base::Fail("certificate table lies inside a section");
  }
  if (size < 8) return base::Fail("certificate table is too small");
  uint32_t len = U32(pe, off);
  // The entry's own length counts its 8-byte header, so one entry that fills the table has a
  // length equal to the table's size.
  if (len != size) return base::Fail("certificate table holds more than one entry");
  // The entry's content is a DER SEQUENCE; its encoded length says where it ends.
  std::string_view der = pe.substr(off + 8, size - 8);
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return base::Fail("certificate table is malformed");
  size_t hdr = 2, body = static_cast<unsigned char>(der[1]);
  // Long form: the low 7 bits say how many length bytes follow. For 30 82 01 0A, n is 2, body
  // becomes 266 and hdr 4, so the element is 270 bytes. Zero length bytes (the indefinite form)
  // and more than four are refused.
  if (body & 0x80) {
    size_t n = body & 0x7F;
    if (n == 0 || n > 4 || der.size() < 2 + n) return base::Fail("certificate table is malformed");
    body = 0;
    for (size_t i = 0; i < n; ++i) body = (body << 8) | static_cast<unsigned char>(der[2 + i]);
    hdr += n;
  }
  if (hdr + body > der.size()) return base::Fail("certificate table is truncated");
  std::string_view pad = der.substr(hdr + body);
  // Entries are padded to 8 bytes, so at most 7 zero bytes may follow. In a table of 280 bytes the
  // 270-byte element leaves 2. Anything more could change without changing the digest.
  if (pad.size() >= 8) return base::Fail("certificate table carries data beyond the signature");
  for (char c : pad)
    if (c != 0) return base::Fail("certificate table carries data beyond the signature");
  return base::Ok();
}

std::vector<Attr> Attributes(std::string_view body) {
  std::vector<Attr> out;
  for (const Tlv& a : Children(body)) {
    auto kv = Children(a.body);
    // An entry of another shape is skipped, not reported; a caller that needs an attribute finds
    // it absent and fails there.
    if (kv.size() != 2 || kv[0].tag != kOid || kv[1].tag != kSet) continue;
    out.push_back({kv[0].body, Children(kv[1].body)});
  }
  return out;
}
const Attr* Find(const std::vector<Attr>& as, std::string_view oid) {
  // The first of several attributes with one OID wins. The pointer is into `as`, so it is good
  // only while that vector lives unchanged.
  for (const Attr& a : as)
    if (a.oid == oid) return &a;
  return nullptr;
}

base::Result<SignerInfo> ParseSignerInfo(std::string_view der, bool sha1_ok) {
  SignerInfo si;
  std::string_view in = der;
  Tlv seq, t;
  // The fields are read strictly in order, as each read moves `in` past the element it took.
  if (!Expect(in, kSeq, seq)) return base::Fail("signer info is malformed");
  in = seq.body;
  if (!Expect(in, kInt, t)) return base::Fail("signer info is malformed");
  if (!Expect(in, kSeq, t)) return base::Fail("signer info: only an issuer and serial number identify a signer");
  {
    std::string_view ias = t.body;
    Tlv name, serial;
    if (!Expect(ias, kSeq, name) || !Expect(ias, kInt, serial)) return base::Fail("signer info is malformed");
    // The issuer is kept with its tag and length because VerifySigner compares it with a
    // certificate's issuer_dn; the serial is kept as value bytes only.
    si.issuer = name.all;
    si.serial = serial.body;
  }
  if (!Expect(in, kSeq, t)) return base::Fail("signer info is malformed");
  auto h = HashOf(AlgOid(t), sha1_ok);
  if (!h) return base::Fail("signer info: unsupported digest algorithm");
  si.digest = *h;
  if (!Next(in, t)) return base::Fail("signer info is malformed");
  // Signed attributes are optional in the format but required here: the content type and message
  // digest that tie the signature to its content are read from them.
  if (t.tag != 0xA0) return base::Fail("signer info has no signed attributes");
  si.signed_attrs_all = t.all;
  si.signed_attrs_body = t.body;
  if (!Expect(in, kSeq, t)) return base::Fail("signer info is malformed");
  std::string_view sig_alg = AlgOid(t);
  // The plain RSA OID names no hash, so it is accepted as it stands; the hash used for the check
  // is the digest algorithm read above.
  if (sig_alg != kOidRsa && !HashOf(sig_alg, sha1_ok)) return base::Fail("signer info: unsupported signature algorithm");
  if (!Expect(in, kOctets, t)) return base::Fail("signer info is malformed");
  si.signature = t.body;
  // These attributes lie outside what the signer signed. A nested signature found here is
  // therefore examined in full on its own.
  if (!in.empty() && Next(in, t) && t.tag == 0xA1) si.unsigned_attrs_body = t.body;
  return si;
}

namespace {
// The certificates of a SignedData's [0] set.
std::vector<Cert> ParseCerts(std::string_view body) {
  std::vector<Cert> out;
  // A certificate that does not parse is dropped without an error. If it was the signer's,
  // VerifySigner later reports that the signer was not found.
  for (const Tlv& c : Children(body))
    if (auto p = ParseCert(c.all)) out.push_back(std::move(*p));
  return out;
}

}  // namespace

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
    // The content may be absent; `content` then stays empty and the caller's own parsing has to
    // refuse it.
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
      // Counted before parsing, so an oversized bag costs no certificate parsing.
      if (Children(t.body).size() > kMaxBagCerts)
        return base::Fail(fmt::format("signature carries more than {} certificates", kMaxBagCerts));
      sd.certs = ParseCerts(t.body);
    }
    if (t.tag == kSet)
      for (const Tlv& s : Children(t.body)) sd.signers.push_back(s.all);
  }
  // ExamineSignature reads signers[0] without a check and relies on this.
  if (sd.signers.size() != 1) return base::Fail("signature must have exactly one signer");
  return sd;
}

namespace {
std::string SignedAttrsForSignature(std::string_view all) {
  std::string s(all);
  // Only the first byte changes, from A0 to the SET tag; length and contents stay as encoded.
  // `all` must not be empty, which holds for a SignerInfo that ParseSignerInfo returned.
  s[0] = static_cast<char>(kSet);  // signed as a SET OF, stored as [0] IMPLICIT
  return s;
}
}  // namespace

// The signer's certificate, its signature over the signed attributes, and the
// messageDigest attribute against `content_digest_input` (hashed here).
base::Result<const Cert*> VerifySigner(const SignerInfo& si, const std::vector<Cert>& certs,
                                       std::string_view content_digest_input, CheckBudget& budget) {
  const Cert* signer = nullptr;
  // Issuer and serial number together identify the certificate. The loop does not stop at a match,
  // so the last of several duplicates is used.
  for (const Cert& c : certs)
    if (c.issuer_dn == si.issuer && c.serial == si.serial) signer = &c;
  if (signer == nullptr) return base::Fail("signer certificate not found");
  auto attrs = Attributes(si.signed_attrs_body);
  const Attr* md = Find(attrs, kOidMessageDigest);
  if (md == nullptr || md->values.size() != 1 || md->values[0].tag != kOctets)
    return base::Fail("signed attributes carry no message digest");
  // The hash comparison comes before the RSA check, so content that does not match spends none of
  // the budget.
  if (md->values[0].body != Digest(si.digest, content_digest_input))
    return base::Fail("signature does not match the file (signed attributes altered)");
  if (!budget.Verify(signer->spki, si.digest, SignedAttrsForSignature(si.signed_attrs_all), si.signature))
    return base::Fail("signature does not match the file (signer's signature is not valid)");
  // Points into `certs`, which must outlive the result.
  return signer;
}

base::Result<std::string> AuthenticodeDigest(std::string_view pe, HashAlg alg) {
  if (auto t = CheckCertificateTable(pe); !t) return std::unexpected(t.error());
  size_t nt = U32(pe, 0x3C);
  size_t opt = nt + 24;
  size_t checksum = opt + 64;
  size_t dirs = opt + (U16(pe, opt) == 0x20B ? 112 : 96);
  size_t sec_entry = dirs + 8 * 4;
  size_t cert_off = U32(pe, sec_entry);
  // Keeps the lengths below from wrapping: the table has to start after its own directory entry.
  if (checksum + 4 > sec_entry || cert_off < sec_entry + 8) return base::Fail("PE headers are malformed");
  std::string data;
  data.reserve(cert_off);
  // Two fields are left out because signing changes them: the 4-byte checksum and the 8-byte table
  // entry. With opt = 152 and sec_entry = 296, the ranges hashed are 0 to 216, 220 to 296, and 304
  // up to the table.
  data.append(pe.substr(0, checksum));
  data.append(pe.substr(checksum + 4, sec_entry - checksum - 4));
  data.append(pe.substr(sec_entry + 8, cert_off - sec_entry - 8));
  return Digest(alg, data);
}

namespace {

const std::string_view kOidNestedSignature("\x2B\x06\x01\x04\x01\x82\x37\x02\x04\x01", 10);

// What a signature's digest is taken over.
struct Signed {
  // For a PE file `package` is null and the digest is taken over `file`; otherwise it comes from
  // the package's parts.
  std::string_view file;
  const PackageSignature* package = nullptr;
};

}  // namespace

std::unexpected<base::Error> TooCostly() {
  return base::Fail(fmt::format("signature: its certificates need more than {} signature checks", kMaxSignatureChecks));
}

namespace {

// Where the verifier may not judge a signature at all (a SHA-1 file digest),
// as opposed to a signature it judged and found broken.
inline constexpr std::string_view kNotJudged = "not_judged";

}  // namespace

base::Result<std::vector<SignatureFacts>> SignerFacts(const SignedData& sd, const SignerInfo& si,
                                                      std::string_view content_type, std::string_view content,
                                                      const CodeSignPolicy& policy, CheckBudget& budget) {
  const auto signed_attrs = Attributes(si.signed_attrs_body);
  const Attr* ct = Find(signed_attrs, kOidContentType);
  // The type is repeated under the signature, so content signed as one type cannot be presented as
  // another.
  if (ct == nullptr || ct->values.size() != 1 || ct->values[0].body != content_type)
    return base::Fail("signed attributes name another content type");
  auto signer = VerifySigner(si, sd.certs, content, budget);
  if (!signer) return std::unexpected(signer.error());
  std::vector<Cert> pool = sd.certs;
  // A message need not carry its root, so the pinned one joins the pool. If it does not parse, the
  // chains are built without it.
  if (!policy.root_der.empty())
    if (auto r = ParseCert(policy.root_der)) pool.push_back(std::move(*r));
  auto chains = BuildChains(**signer, pool, policy, Purpose::kCodeSigning, budget);
  // The signature itself is valid at this point. The separate error kind lets ExamineAll go on to
  // nested signatures.
  if (chains.empty())
    return base::FailKind(std::string(kOtherSigner), "signer chain: issuer not found (" + (*signer)->subject_cn + ")");
  // Worked out once and copied to every chain. An unusable stamp is no error: the reason travels
  // in timestamp_ignored.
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

namespace {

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
  // What the signer's message digest covers is the body of this SEQUENCE, without its tag and
  // length, so content.body is what goes to SignerFacts.
  if (!Expect(cv, kSeq, content)) return base::Fail("signature is malformed");
  auto parts = Children(content.body);
  if (parts.size() != 2 || parts[1].tag != kSeq) return base::Fail("signature is malformed");
  auto di = Children(parts[1].body);
  if (di.size() != 2 || di[0].tag != kSeq || di[1].tag != kOctets) return base::Fail("signature is malformed");
  // SHA-1 is allowed in this first parse only to reach the unsigned attributes. Nested signatures
  // are gathered before any check can return, so a SHA-1 primary still yields its SHA-256 one.
  auto si = ParseSignerInfo(sd->signers[0], true);
  if (si && nested != nullptr)
    for (const Attr& a : Attributes(si->unsigned_attrs_body))
      if (a.oid == kOidNestedSignature)
        for (const Tlv& v : a.values) nested->push_back(v.all);
  auto alg = HashOf(AlgOid(di[0]));
  // HashOf also serves for signature algorithms, so the RSA-with-hash OIDs are ruled out here: a
  // file digest must name a plain hash.
  if (!alg || AlgOid(di[0]) == kOidRsaSha256 || AlgOid(di[0]) == kOidRsaSha384 || AlgOid(di[0]) == kOidRsaSha512)
    return base::FailKind(std::string(kNotJudged), "signature: unsupported file digest algorithm");
  base::Result<std::string> hash = base::Fail("");
  if (in.package == nullptr) {
    hash = AuthenticodeDigest(in.file, *alg);
  } else if (in.package->metadata_digest.empty()) {
    hash = Digest(*alg, in.package->hashed);
  } else {
    // With a metadata digest the signed hash covers that digest followed by the hashed content, so
    // the metadata is first compared with its digest; otherwise a change to it would go unseen.
    if (Digest(*alg, in.package->metadata) != in.package->metadata_digest)
      return base::Fail("signature does not match the file (package metadata altered after signing)");
    hash = Digest(*alg, in.package->metadata_digest + in.package->hashed);
  }
  if (!hash) return std::unexpected(hash.error());
  // Ties the file to the signed content; SignerFacts then ties that content to the signer. Both
  // are needed.
  if (di[1].body != *hash) return base::Fail("signature does not match the file (altered after signing)");

  // Parsed again without SHA-1, so the signer that is really verified must use a stronger hash.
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
  // Takes just the outer element, which leaves the table's zero padding behind.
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
  // Goes level by level: the primary at depth 0, then the signatures nested in it, then those
  // nested in them. `seen` counts across all levels, and signatures past the limit are skipped.
  for (int depth = 0; depth <= kMaxNesting && !todo.empty(); ++depth) {
    next.clear();
    for (std::string_view der : todo) {
      if (++seen > kMaxSignatures) break;
      auto r = ExamineSignature(der, in, policy, depth < kMaxNesting ? &next : nullptr, budget);
      // Tested before the result, because a check refused for cost can look like a bad signature,
      // and a nested one would then merely be ignored.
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
      // Example: a SHA-1 primary is not judged, so the loop goes on and a sound nested SHA-256
      // signature supplies the facts. A primary whose file digest differs ends the run here.
      if (!r.error().Is(kNotJudged) && !r.error().Is(kOtherSigner)) return std::unexpected(r.error());
    }
    todo.swap(next);
  }
  if (out.empty()) {
    // When the primary could not be judged, the nested failure is the more telling one, so both
    // texts are joined and the other-signer kind is kept if the nested error has it.
    if (primary_error && nested_error && primary_error->Is(kNotJudged))
      return base::FailKind(nested_error->Is(kOtherSigner) ? std::string(kOtherSigner) : std::string(),
                            primary_error->text() + "; nested signature: " + nested_error->text());
    return std::unexpected(primary_error ? *primary_error : *nested_error);
  }
  // The file's own digest, for the pins.
  const std::string sha = Sha256Hex(file);
  // Taken over the whole file, signature included, so it differs from the digest the signature
  // holds.
  for (auto& f : out) f.file_sha256 = sha;
  return out;
}

base::Result<SignatureFacts> Examine(std::string_view file, const CodeSignPolicy& policy) {
  auto all = ExamineAll(file, policy);
  if (!all) return std::unexpected(all.error());
  // ExamineAll never succeeds with an empty list, so there is a first entry: the primary's first
  // chain when the primary is sound, otherwise that of the first sound nested signature.
  return std::move(all->front());
}

}  // namespace orvid::sys::detail
