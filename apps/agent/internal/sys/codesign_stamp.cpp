// The stamp: the time an authority vouches the signature existed at, when
// that authority's chain passes the same checks as the signer's.
#include <fmt/format.h>

#include "internal/sys/codesign_parts.h"

namespace orvid::sys::detail {

namespace {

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

}  // namespace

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

UsedStamp UsableStamp(const SignatureFacts& facts, std::int64_t now) {
  if (!facts.timestamp) return {std::nullopt, facts.timestamp_ignored};
  if (*facts.timestamp > now + kClockSlack)
    return {std::nullopt, fmt::format("timestamp is dated after now ({})", *facts.timestamp)};
  if (!facts.chain.empty() && facts.chain.front().eku_lifetime_signing)
    return {std::nullopt, "the signer's certificate is for lifetime signing"};
  return {facts.timestamp, ""};
}

}  // namespace orvid::sys::detail
