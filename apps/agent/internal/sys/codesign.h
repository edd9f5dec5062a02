// The one check that downloaded code passes before it runs (the remote-desktop
// setup and its portable copy, the agent's own update, the crypto kits).
//
//   auto v = sys::VerifyCodeSignature(path, sys::PublisherPolicy(sys::Publisher::kAgent));
//   if (!v) { log v.error().text(); refuse; }
//   ... start `v->path` while `v` is alive: the file stays open without write
//   or delete sharing, so the bytes that were checked are the bytes that run.
//
// The agent decides by its own checks, the same on Windows and under Wine
// (whose WinVerifyTrust passes untrusted roots and rewritten digests):
//   - integrity: the Authenticode hash of the file (a PE file, or a Windows
//     Installer package or patch), computed here, equals the signed digest; the
//     messageDigest attribute equals the hash of the signed content; the
//     signer's signature over its attributes verifies; the PE certificate table
//     holds the signature and nothing else, and lies after every section;
//   - every signature is read, the primary and those nested in it (bounded):
//     one the verifier can judge (SHA-256 or stronger) must pass all that
//     follows; a broken primary refuses the file, a broken nested one is
//     ignored, a SHA-1 one is never judged;
//   - every chain is built here from the signature's certificates and the
//     pinned root (bounded; one the pins accept will do, whatever the order of
//     the certificates); every link's signature verifies (SHA-1 only in a
//     timestamp's chain and on the top's own signature: a pinned or store root
//     is trusted as such); every issuer is a certification authority allowed
//     to sign certificates, within its path length and name constraints; no
//     certificate below the top carries an unknown critical extension or two
//     of one kind; every RSA key has at least 2048 bits; the leaf is no
//     authority and carries the code-signing usage; each certificate is valid
//     at the time of the first timestamp counter-signature (of either kind)
//     whose own authority passes the same checks (for time stamping), or now
//     when none does (a stamp that fails is ignored, never fatal);
//   - trust comes only from the publisher's pins: every pin the set holds (root,
//     leaf, the file's own digest) must match.
// On Windows the platform's verdict is consulted as well: it may refuse (a bad
// digest, no signature), never accept; and the PC's Disallowed stores refuse
// any certificate of the accepted chain.
//
// Where this verifier is stricter than Windows, and why:
//   - only RSA keys with PKCS#1 v1.5 signatures: an ECDSA key or an RSA-PSS
//     signature anywhere in a chain or signer is refused (no publisher the
//     agent runs signs so; each is one more parser and check to get right);
//   - RSA keys of fewer than 2048 bits; SHA-1 file digests (never judged);
//   - an unknown critical extension, two extensions of one kind, and name
//     constraints of a form other than directory names (not evaluated here);
//   - a PE certificate table with anything but the signature in it;
//   - the bounds of codesign_bounds.h: signatures, stamps, certificates a
//     signature carries, signature checks a file costs, the package reader's
//     total; a file beyond them is refused, not judged in part;
//   - an installer package whose streams share a sector;
//   - catalogues: only SHA-256 member digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvid::sys {

struct CodeSignPolicy {
  std::string root_der;     // the publisher's root certificate, DER
  std::string root_sha256;  // lower-case hex of the root's DER (derived from root_der when empty)
  std::string leaf_sha256;  // lower-case hex of the signing certificate's DER; a few, separated by commas: any of them
  std::string file_sha256;  // the file's own SHA-256 (hex) from the platform's settings, when it sends one
};

// The publishers whose code the agent runs; each has its own pins (build settings).
// kMicrosoft, kKitVendor: what a crypto kit carries signed by Microsoft or by
// the token driver's vendor; no pins unless the build gives them, and then
// nothing is accepted by them.
enum class Publisher { kAgent, kRDSetup, kCryptoKit, kMicrosoft, kKitVendor };
CodeSignPolicy PublisherPolicy(Publisher who);
// The agent's own releases.
CodeSignPolicy DefaultCodeSignPolicy();

struct VerifiedFile {
  std::filesystem::path path;
  std::string sha256;       // hex of the whole file
  std::string signer;       // the leaf's subject, for logs
  std::string leaf_sha256;  // hex
  std::string root_sha256;  // hex of the chain's top certificate
  std::string pinned_by;    // the pins that matched: "root", "leaf", "leaf+root" (+"+file")
  std::int64_t checked_at = 0;  // Unix seconds the chain was checked at (the timestamp's time, or now)
  bool timestamped = false;
  std::string timestamp_ignored;  // why a stamp the file carries did not count ("" when none or used)
  std::shared_ptr<void> hold;  // keeps the file open without write/delete sharing
};

// The kind of a refusal of an intact signature by a signer that the pins do not
// accept (no chain to the pinned root, another root or leaf).
inline constexpr std::string_view kOtherSigner = "other_signer";
// The kind of a refusal of a file that carries no signature at all.
inline constexpr std::string_view kNotSigned = "not_signed";
// The kind of a refusal of a file whose SHA-256 is not the policy's
// `file_sha256`: checked first, before the file is parsed at all.
inline constexpr std::string_view kDigestMismatch = "digest_mismatch";

// Every refusal is an error whose text says why ("not signed", "signature does
// not match the file", "signer chain: ...", "no pin matches ...").
[[nodiscard]] base::Result<VerifiedFile> VerifyCodeSignature(const std::filesystem::path& file,
                                                             const CodeSignPolicy& policy);

// A file without a signature of its own (a driver's files), vouched for by a
// catalogue: the catalogue passes the same checks with `policy` and lists the
// file's Authenticode SHA-256 (a PE file; the SHA-256 of any other). The file
// and the catalogue stay held. `pinned_by` ends in "+catalogue".
[[nodiscard]] base::Result<VerifiedFile> VerifyCatalogued(const std::filesystem::path& file,
                                                          const std::filesystem::path& catalogue,
                                                          const CodeSignPolicy& policy);

namespace detail {

// Windows' own answers of WinVerifyTrust.
inline constexpr std::uint32_t kTrustENoSignature = 0x800B0100;
inline constexpr std::uint32_t kTrustESubjectFormUnknown = 0x800B0003;
inline constexpr std::uint32_t kTrustEBadDigest = 0x80096010;
inline constexpr std::uint32_t kTrustECertSignature = 0x80096004;
inline constexpr std::uint32_t kCertEExpired = 0x800B0101;
inline constexpr std::uint32_t kCertEUntrustedRoot = 0x800B0109;
inline constexpr std::uint32_t kCertEChaining = 0x800B010A;
inline constexpr std::uint32_t kCertEUntrustedTestRoot = 0x800B010D;
inline constexpr std::uint32_t kCertEWrongUsage = 0x800B0110;

// SHA-1 only where Windows still takes it: inside a timestamp.
enum class HashAlg { kSha256, kSha384, kSha512, kSha1 };

struct Cert {
  std::string der;
  std::string sha256;  // hex
  std::string subject_cn;
  std::string issuer_dn, subject_dn, serial;  // raw DER
  std::string tbs, spki, signature;
  HashAlg sig_hash = HashAlg::kSha256;
  bool sig_supported = false;  // an RSA signature with a hash we know
  std::int64_t not_before = 0, not_after = 0;
  bool is_ca = false;
  int path_len = -1;  // the authority's path length limit; -1: none
  bool has_key_usage = false;
  unsigned key_usage = 0;  // bit n is KeyUsage bit n (0 digitalSignature, 1 nonRepudiation, 5 keyCertSign)
  bool has_eku = false, eku_code_signing = false, eku_timestamping = false;
  bool eku_lifetime_signing = false;  // its signatures end with it, stamped or not
  int key_bits = 0;    // an RSA key's modulus length; 0 for another key
  std::string defect;  // why no chain may hold it ("" when none)
  bool has_name_constraints = false;
  std::vector<std::string> permitted_names, excluded_names;  // directory-name subtrees, DER
};

inline constexpr unsigned kKuDigitalSignature = 1u << 0, kKuNonRepudiation = 1u << 1, kKuKeyCertSign = 1u << 5;

// What a chain's leaf is for.
enum class Purpose { kCodeSigning, kTimeStamping };
// The checks of a chain's certificates apart from dates and signatures: the
// leaf is no authority, may sign data and carries the purpose's usage; every
// certificate above it is an authority allowed to sign certificates, within
// its path length, and names the purpose when it names usages at all (the
// top excepted).
[[nodiscard]] base::Status CheckChainUse(const std::vector<Cert>& chain, Purpose purpose);

// What the agent's own checks found in a signed file whose integrity holds.
struct SignatureFacts {
  std::vector<Cert> chain;  // leaf first; the top is self-signed
  std::optional<std::int64_t> timestamp;  // the time of a valid counter-signature from a trusted authority
  std::vector<Cert> tsa_chain;            // that authority's chain, when there is a timestamp
  std::string timestamp_ignored;          // why a counter-signature present is not used ("" when none or used)
  bool package = false;                   // an installer package or patch, not a PE file
  std::string file_sha256;
};

// The integrity checks and the chain; an error for a file that is not signed,
// was altered, or whose chain cannot be completed. `platform_roots` gives the
// platform's root certificates for an issuer name (none natively).
[[nodiscard]] base::Result<SignatureFacts> Examine(std::string_view file, const CodeSignPolicy& policy);
// Every signature the verifier can judge (the primary and those nested in it,
// SHA-256 or stronger) that is intact, once for each chain it completes; the
// primary's first. An error when none is.
[[nodiscard]] base::Result<std::vector<SignatureFacts>> ExamineAll(std::string_view file,
                                                                  const CodeSignPolicy& policy);

// A signed catalogue: its signature's facts, one for each chain, and the
// SHA-256 digests of its members.
[[nodiscard]] base::Result<std::vector<SignatureFacts>> ExamineCatalogue(std::string_view file,
                                                                        const CodeSignPolicy& policy,
                                                                        std::set<std::string>& members);
// The digest a catalogue lists for a file.
[[nodiscard]] base::Result<std::string> CatalogueDigest(std::string_view file);

// The decision, from the facts, the platform's verdict (0 natively) and the
// time now (Unix seconds); returns the pins that matched.
[[nodiscard]] base::Result<std::string> Decide(const SignatureFacts& facts, const CodeSignPolicy& policy,
                                               std::uint32_t platform_verdict, std::int64_t now);

// The Authenticode digest of a PE file: every byte but the checksum, the
// certificate-table directory entry and the certificate table.
[[nodiscard]] base::Result<std::string> AuthenticodeDigest(std::string_view pe, HashAlg alg);
[[nodiscard]] inline base::Result<std::string> AuthenticodeSha256(std::string_view pe) {
  return AuthenticodeDigest(pe, HashAlg::kSha256);
}

// A Windows Installer package or patch (an OLE compound file).
bool IsCompoundFile(std::string_view file);
struct PackageSignature {
  std::string signature;  // the "\x05DigitalSignature" stream: a PKCS#7 signed-data message
  std::string hashed;     // what its Authenticode digest is taken over
  // The "\x05MsiDigitalSignatureEx" stream (empty when absent): the digest of
  // `metadata`, signed ahead of `hashed`.
  std::string metadata_digest;
  std::string metadata;
};
// The signature stream and the bytes it covers: the content of every stream
// but the signature's own, storage by storage, children in the order of their
// UTF-16LE names' bytes, each storage's class id after its children; and the
// entries' metadata in the same order. Every sector belongs to one chain at
// most and the bytes read are at most twice the file's size; `bytes_read`
// (when given) receives what was read, refused or not.
[[nodiscard]] base::Result<PackageSignature> ReadPackageSignature(std::string_view file,
                                                                std::uint64_t* bytes_read = nullptr);
[[nodiscard]] base::Result<Cert> ParseCert(std::string_view der);

// A PE file's certificate table must end the file, hold exactly one entry, and
// that entry must be the signature's DER plus at most 7 zero bytes of padding:
// bytes smuggled in there are not covered by the signed hash.
[[nodiscard]] base::Status CheckCertificateTable(std::string_view pe);
std::string HexLower(std::string_view bytes);
std::string HexDecode(std::string_view hex);
// Little-endian fields of PE and compound-file headers (the caller checks the bounds).
std::uint32_t U32(std::string_view s, size_t off);
std::uint16_t U16(std::string_view s, size_t off);

// Platform parts (codesign_win.cpp, codesign_posix.cpp).
std::string Digest(HashAlg alg, std::string_view data);
// The modulus and public exponent (big-endian, no leading zeros) of an RSA
// SubjectPublicKeyInfo; false for any other key.
bool RsaPublicKey(std::string_view spki, std::string& modulus, std::string& exponent);
// An RSA PKCS#1 v1.5 signature of data by the key of a SubjectPublicKeyInfo.
bool VerifyRsa(std::string_view spki, HashAlg alg, std::string_view data, std::string_view sig);
// Root certificates the platform itself trusts whose subject is `subject_dn`.
std::vector<std::string> PlatformRoots(std::string_view subject_dn);
// Whether the PC distrusts the certificate (its Disallowed stores); an error
// when that cannot be told.
[[nodiscard]] base::Result<bool> PlatformDisallowed(std::string_view cert_der);
// The root certificate (DER) the system's chain engine completes a time-stamp
// authority's chain to, `bag` (DER) offered as intermediates, for the time
// `at` (Unix seconds), fetching a root the PC lacks where its policy allows
// automatic root update. An error when the engine finds no trusted root; of
// kind kNoChainEngine where there is no engine (natively).
inline constexpr std::string_view kNoChainEngine = "no_chain_engine";
[[nodiscard]] base::Result<std::string> PlatformStampRoot(std::string_view tsa_der, const std::vector<std::string>& bag,
                                                          std::int64_t at);
#ifdef ORVID_TEST_BUILD
// The PC's answers, given by a test (natively and under Wine): each member
// that is set replaces the platform's own answer; an empty struct restores them.
struct PlatformTrustForTesting {
  std::function<std::vector<std::string>(std::string_view subject_dn)> roots;
  std::function<base::Result<bool>(std::string_view cert_der)> disallowed;
  std::function<base::Result<std::string>(std::string_view tsa_der, const std::vector<std::string>& bag,
                                          std::int64_t at)>
      stamp_root;
};
void SetPlatformTrustForTesting(PlatformTrustForTesting answers);
#endif
struct HeldFile {
  std::string bytes;
  std::shared_ptr<void> hold;  // open without write or delete sharing
};
// kRename: the hold also has the right to delete, so that RenameHeld may move
// the file through it; others still may only read it meanwhile.
enum class HoldFor { kReading, kRename };
[[nodiscard]] base::Result<HeldFile> OpenHeld(const std::filesystem::path& file, HoldFor why = HoldFor::kReading);
// Moves the file held with HoldFor::kRename onto `to` (replacing a file
// there) through its handle: the file moved is the one held, wherever its
// old name leads by then. Natively the held file's present name is looked up
// from its descriptor; one that has lost every name is an error.
[[nodiscard]] base::Status RenameHeld(const std::shared_ptr<void>& hold, const std::filesystem::path& to);
// The whole file again through the handle OpenHeld holds (never its name).
[[nodiscard]] base::Result<std::string> ReadHeld(const std::shared_ptr<void>& hold);
// WinVerifyTrust's answer for the held file (0 natively: no platform verdict).
std::uint32_t PlatformVerdict(const std::filesystem::path& file, const std::shared_ptr<void>& hold);

}  // namespace detail

}  // namespace orvid::sys
