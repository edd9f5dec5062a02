// The catalogue: a signed list of the digests of files that carry no
// signature of their own (a driver's).
#include <algorithm>
#include <set>

#include "internal/sys/codesign_parts.h"
#include "internal/sys/crypto.h"

namespace orvid::sys::detail {

namespace {

// Turns a signed catalogue into a set of file digests, and computes the digest under which a file
// would be listed. ExamineCatalogue parses the signed data, confirms that its content is a
// catalogue's list, has the signer checked over that list and fills `members` last, so a failure
// leaves the caller's set untouched. CatalogueDigest is the other half: its result is what a
// caller can look up among the members.
const std::string_view kOidCtl("\x2B\x06\x01\x04\x01\x82\x37\x0A\x01", 9);
const std::string_view kOidCatalogList("\x2B\x06\x01\x04\x01\x82\x37\x0C\x01\x01", 10);

// The SHA-256 digests a catalogue's members carry in their indirect-data
// attribute (members hashed otherwise are not taken: stricter than Windows,
// which also takes SHA-1 catalogues).
std::set<std::string> CatalogueMembers(std::string_view ctl_body) {
  std::set<std::string> out;
  auto fields = Children(ctl_body);
  // The list's fields are not told apart by position: the usage field is a sequence too, but its
  // children are OIDs and drop out at the subject test below.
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
  // An absent or malformed usage field gives an empty vector, for which none_of is true, so it is
  // refused as well.
  if (std::none_of(usage.begin(), usage.end(), [](const Tlv& u) { return u.tag == kOid && u.body == kOidCatalogList; }))
    return base::Fail("not a catalogue");
  auto si = ParseSignerInfo(sd->signers[0]);
  if (!si) return std::unexpected(si.error());
  CheckBudget budget;
  auto out = SignerFacts(*sd, *si, kOidCtl, ctl.body, policy, budget);
  // Asked before `out` is looked at: once the budget is spent further checks fail, and the cost is
  // the real reason to report.
  if (budget.exhausted()) return TooCostly();
  if (!out) return out;
  for (SignatureFacts& f : *out) f.file_sha256 = Sha256Hex(file);
  members = CatalogueMembers(ctl.body);
  return out;
}

base::Result<std::string> CatalogueDigest(std::string_view file) {
  // 0x40 bytes is the least that holds the four-byte header offset at 0x3C.
  if (file.size() < 0x40 || file[0] != 'M' || file[1] != 'Z') return Digest(HashAlg::kSha256, file);
  if (auto t = CheckCertificateTable(file); t) return AuthenticodeDigest(file, HashAlg::kSha256);
  else if (!t.error().Is(kNotSigned)) return std::unexpected(t.error());
  // A PE file without a certificate table: every byte but the checksum and the directory entry.
  const size_t nt = U32(file, 0x3C), opt = nt + 24, checksum = opt + 64;
  // The fifth directory entry, eight bytes each: opt + 144 for a 0x20B header, opt + 128
  // otherwise.
  const size_t sec_entry = opt + (U16(file, opt) == 0x20B ? 112 : 96) + 8 * 4;
  std::string data;
  data.reserve(file.size());
  data.append(file.substr(0, checksum));
  data.append(file.substr(checksum + 4, sec_entry - checksum - 4));
  data.append(file.substr(sec_entry + 8));
  return Digest(HashAlg::kSha256, data);
}

}  // namespace orvid::sys::detail
