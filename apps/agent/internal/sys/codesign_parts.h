// What the stages of the code-signature verifier share: the forms of a
// signed-data message, the OIDs they are told by, and each stage's entry.
// The stages: the certificate (codesign_cert.cpp), the chain
// (codesign_chain.cpp), the stamp (codesign_stamp.cpp), the signature
// (codesign_signature.cpp), the catalogue (codesign_catalogue.cpp); the
// decision and the entry points in codesign.cpp; every bound in
// codesign_bounds.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/sys/codesign.h"
#include "internal/sys/codesign_bounds.h"
#include "internal/sys/der.h"

namespace orvid::sys::detail {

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
inline constexpr std::string_view kOidSignedData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
inline constexpr std::string_view kOidSpcIndirectData("\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x04", 10);
inline constexpr std::string_view kOidContentType("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x03", 9);
inline constexpr std::string_view kOidMessageDigest("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x04", 9);
inline constexpr std::string_view kOidCounterSignature("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x06", 9);
inline constexpr std::string_view kOidRfc3161("\x2B\x06\x01\x04\x01\x82\x37\x03\x03\x01", 10);
inline constexpr std::string_view kOidTstInfo("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x10\x01\x04", 11);
inline constexpr std::string_view kOidSigningTime("\x2A\x86\x48\x86\xF7\x0D\x01\x09\x05", 9);
inline constexpr std::string_view kOidSha256("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
inline constexpr std::string_view kOidSha384("\x60\x86\x48\x01\x65\x03\x04\x02\x02", 9);
inline constexpr std::string_view kOidSha512("\x60\x86\x48\x01\x65\x03\x04\x02\x03", 9);
inline constexpr std::string_view kOidSha1("\x2B\x0E\x03\x02\x1A", 5);
inline constexpr std::string_view kOidRsaSha1("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x05", 9);
inline constexpr std::string_view kOidRsa("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9);
inline constexpr std::string_view kOidRsaSha256("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B", 9);
inline constexpr std::string_view kOidRsaSha384("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0C", 9);
inline constexpr std::string_view kOidRsaSha512("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0D", 9);
inline constexpr std::string_view kOidCommonName("\x55\x04\x03", 3);
inline constexpr std::string_view kOidBasicConstraints("\x55\x1D\x13", 3);
inline constexpr std::string_view kOidKeyUsage("\x55\x1D\x0F", 3);
inline constexpr std::string_view kOidExtKeyUsage("\x55\x1D\x25", 3);
inline constexpr std::string_view kOidCodeSigning("\x2B\x06\x01\x05\x05\x07\x03\x03", 8);
inline constexpr std::string_view kOidTimeStamping("\x2B\x06\x01\x05\x05\x07\x03\x08", 8);
inline constexpr std::string_view kOidLifetimeSigning("\x2B\x06\x01\x04\x01\x82\x37\x0A\x03\x0D", 10);

// A stamp from the future is no proof of when the file was signed (a few
// minutes allow for the PC's clock running behind the authority's).
inline constexpr std::int64_t kClockSlack = 300;

// --- the certificate ---
// SHA-1 only when asked for (inside a timestamp).
std::optional<HashAlg> HashOf(std::string_view oid, bool sha1_ok = false);
// The OID of an AlgorithmIdentifier.
std::string_view AlgOid(const Tlv& alg);
std::string_view CommonName(std::string_view name);

// --- the signature: signed-data messages ---
// The attributes of a SignerInfo's [0] or [1] set, by OID: the first value's element.
struct Attr {
  std::string_view oid;
  std::vector<Tlv> values;
};
std::vector<Attr> Attributes(std::string_view body);
const Attr* Find(const std::vector<Attr>& as, std::string_view oid);

struct SignerInfo {
  std::string_view issuer, serial;
  HashAlg digest = HashAlg::kSha256;
  std::string_view signed_attrs_all;  // [0] IMPLICIT, as encoded
  std::string_view signed_attrs_body;
  std::string_view signature;
  std::string_view unsigned_attrs_body;
};
[[nodiscard]] base::Result<SignerInfo> ParseSignerInfo(std::string_view der, bool sha1_ok = false);

struct SignedData {
  std::string_view content_type, content;  // encapsulated content: its OID and its value's element
  std::vector<Cert> certs;
  std::vector<std::string_view> signers;
};
// At most kMaxBagCerts certificates.
[[nodiscard]] base::Result<SignedData> ParseSignedData(std::string_view der);
// The signer's certificate, its signature over the signed attributes, and the
// messageDigest attribute against `content_digest_input` (hashed here).
[[nodiscard]] base::Result<const Cert*> VerifySigner(const SignerInfo& si, const std::vector<Cert>& certs,
                                                     std::string_view content_digest_input, CheckBudget& budget);
// The signer of signed content of the given type, with every chain it has to
// a trusted root: one set of facts a chain, stamped as the signer is.
[[nodiscard]] base::Result<std::vector<SignatureFacts>> SignerFacts(const SignedData& sd, const SignerInfo& si,
                                                                    std::string_view content_type,
                                                                    std::string_view content,
                                                                    const CodeSignPolicy& policy, CheckBudget& budget);
// A file whose checks would cost more than the bound is refused: what was
// not checked cannot be trusted.
std::unexpected<base::Error> TooCostly();

// --- the chain ---
// The PC's answers: its own, or a test's.
std::vector<std::string> TrustRoots(std::string_view subject_dn);
[[nodiscard]] base::Result<bool> TrustDisallowed(std::string_view der);
[[nodiscard]] base::Result<std::string> TrustStampRoot(std::string_view tsa, const std::vector<std::string>& bag,
                                                       std::int64_t at);
// The leaf pins: one or a few digests, separated by commas.
std::vector<std::string> LeafPins(const CodeSignPolicy& p);
std::string RootPin(const CodeSignPolicy& p);
// Every chain from `leaf` up through `pool` (and the platform's roots) that
// ends at a root trusted by the pin, by the platform or by the chain engine
// (`engine_root`), trusted for that alone, or else at a self-signed
// certificate. Certificates of one name and key (a cross-certificate, a
// re-issued root) are each tried: which one the signature lists first decides
// nothing.
std::vector<std::vector<Cert>> BuildChains(const Cert& leaf, const std::vector<Cert>& pool,
                                           const CodeSignPolicy& policy, Purpose purpose, CheckBudget& budget,
                                           std::string_view engine_root = {});

// --- the stamp ---
struct Stamp {
  std::optional<std::int64_t> when;
  std::vector<Cert> chain;
  std::string ignored;  // why a counter-signature present is not used
};
// The first sound stamp of either kind; the reason the first one fails when none is sound.
Stamp CounterSignatureTime(const SignerInfo& si, const std::vector<Cert>& outer, const CodeSignPolicy& policy,
                           CheckBudget& budget);
// The stamp the check goes by, or why the one found does not count: none
// when it is dated after now, or when the signer's certificate is for
// lifetime signing (its signatures end with it, as on Windows).
struct UsedStamp {
  std::optional<std::int64_t> when;
  std::string ignored;
};
UsedStamp UsableStamp(const SignatureFacts& facts, std::int64_t now);

}  // namespace orvid::sys::detail
