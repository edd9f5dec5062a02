// The chain: from a signer up to a root the pins, the PC or its chain engine
// trust, each link checked, within the bounds of one file's checks.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "internal/base/text.h"
#include "internal/sys/codesign_parts.h"
#include "internal/sys/crypto.h"

namespace orvid::sys::detail {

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
                                           std::string_view engine_root) {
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

namespace {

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

}  // namespace orvid::sys::detail
