/*
 * Decides whether a file counts as a publisher's code, from the facts the Examine functions
 * extract and the pins built into the program. VerifyCodeSignature and VerifyCatalogued open what
 * they judge once and keep it held, so that hashing, parsing and the caller's later use concern
 * the same bytes. Both hand the signatures found to Accept, which runs Decide on one after
 * another, checks those it passes for distrusted certificates, and fills the result from the first
 * one accepted. Verdict, certificate use, dates and pins can each refuse; acceptance needs a
 * matching root or leaf pin.
 */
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
#include "internal/sys/codesign_parts.h"
#include "internal/sys/crypto.h"
#include "internal/sys/der.h"
#include "orvid_build_config.h"

namespace orvid::sys {

namespace detail {

std::string HexLower(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // unsigned char keeps bytes from 0x80 up positive, so the shift stays within the table: 0xAB
  // gives index 10 and then 11, written as "ab".
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// All or nothing: an odd length or a single character that is no hex digit gives an empty string,
// not the part decoded so far. Callers cannot tell that from empty input.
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

// Copied with memcpy because off need not be aligned. The bytes keep the host's order, so
// little-endian fields come out right on a little-endian host.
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

// Refusals come in a fixed order: platform verdict, certificate use, dates, pins. A verdict of 0
// still leaves all the rest to be met. On success the text names the pins that matched, such as
// "leaf+root+file".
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
    // VerifyCodeSignature refuses this verdict earlier, with the kind kNotSigned; the case here
    // answers direct callers.
    case kTrustENoSignature:
      return base::Fail("not signed");
    case kTrustEBadDigest:
    case kTrustECertSignature:
      return base::Fail("signature does not match the file (altered after signing)");
    default:
      return base::Fail(fmt::format("signature is not valid (0x{:08x})", verdict));
  }
  // front() and back() need at least one certificate; with exactly one, leaf and top are the same.
  if (facts.chain.empty()) return base::Fail("signer certificate not found");
  const Cert& leaf = facts.chain.front();
  const Cert& top = facts.chain.back();
  if (auto u = CheckChainUse(facts.chain, Purpose::kCodeSigning); !u) return std::unexpected(u.error());
  // The chain is judged at the time of a usable timestamp, otherwise now. For a certificate valid
  // from 1000 to 2000 and now at 3000, a stamp of 1500 passes, while without one 3000 > 2000
  // refuses. Both limits are inclusive, and every certificate must cover the moment.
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
  // Too long a list is refused whole rather than cut, so no pin is silently skipped.
  if (leaf_pins.size() > kMaxLeafPins)
    return base::FailKind(std::string(kOtherSigner),
                          fmt::format("no pin matches: the publisher has more than {} leaf pins", kMaxLeafPins));
  // Each pin check below is skipped when its pin is empty, so without this refusal a policy with
  // no pins would accept any signer. A file digest alone does not stand in for one.
  if (root_pin.empty() && leaf_pins.empty())
    return base::FailKind(std::string(kOtherSigner),
                          "no pin matches the signer " + leaf.subject_cn + ": the publisher has no pin");
  std::string by;
  auto refuse = [&](const char* which, const std::string& got) {
    return base::FailKind(std::string(kOtherSigner), fmt::format("no pin matches the signer {} ({} {})",
                                                                  leaf.subject_cn, which, got.substr(0, 16)));
  };
  // One match among the leaf pins is enough, but leaf and root are not alternatives: where the
  // policy has both, both must match.
  if (!leaf_pins.empty()) {
    if (std::find(leaf_pins.begin(), leaf_pins.end(), leaf.sha256) == leaf_pins.end())
      return refuse("leaf", leaf.sha256);
    by = "leaf";
  }
  // When the policy carries the root itself, its bytes must match too, not just the digest.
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

// file_sha256 stays empty here, since it belongs to one file and not to the build. A new publisher
// needs its own case, as without one every field stays empty.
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
  // Read once, so that all signatures are judged at the same instant and the reported time agrees
  // with the decision.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  const detail::SignatureFacts* facts = nullptr;
  // Starts as a failure, so an empty list is refused below before facts, still null, is used.
  base::Result<std::string> by = base::Fail("");
  for (const auto& f : all) {
    auto d = detail::Decide(f, policy, verdict, now);
    // Windows' explicit distrust holds for every signature, nested ones too.
    if (d)
      if (auto trusted = Distrusted(f.chain); !trusted) d = std::unexpected(trusted.error());
    // Keeps the first result, and after that only a success. With two failures and then a pass,
    // the pass replaces the first error; if none passes, that first error is reported, usually the
    // primary signature's.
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
  // Same facts and same now as in Decide, so this is the stamp the dates were checked against.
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
  // Compound files go on despite an unknown form, because Decide lets that verdict pass for
  // packages.
  if (verdict == detail::kTrustENoSignature ||
      (verdict == detail::kTrustESubjectFormUnknown && !detail::IsCompoundFile(held->bytes)))
    return base::FailKind(std::string(kNotSigned), what + ": not signed");
  auto all = detail::ExamineAll(held->bytes, policy);
  if (!all) return base::FailWrap(what, all.error());
  if (auto ok = Accept(*all, policy, verdict, out); !ok) return base::FailWrap(what, ok.error());
  // Handed over only on success; a refusal above drops this function's reference to the open file
  // on return.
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
  // Fills members as well as the signature facts; the list counts for nothing until Accept has
  // passed the signer.
  auto all = detail::ExamineCatalogue(cat->bytes, policy, members);
  if (!all) return base::FailWrap(what, all.error());
  VerifiedFile out;
  // No platform verdict: the agent's own checks judge a catalogue alone.
  if (auto ok = Accept(*all, policy, 0, out); !ok) return base::FailWrap(what, ok.error());
  if (!members.contains(*digest)) return base::Fail(what + " does not list " + base::PathU8(file.filename()));
  out.path = file;
  // The digest of the whole file, which for a PE file differs from the one looked up in the
  // catalogue, as that leaves out the checksum and certificate table. Signer, pins and times in
  // out describe the catalogue's signature.
  out.sha256 = Sha256Hex(held->bytes);
  out.pinned_by += "+catalogue";
  // Both stay open without write or delete sharing: the file and the list it is vouched for by.
  struct Both {
    std::shared_ptr<void> file, catalogue;
  };
  // One pointer owns both holds, so the file and its catalogue are let go together when the last
  // copy of the result is gone.
  out.hold = std::make_shared<Both>(Both{std::move(held->hold), std::move(cat->hold)});
  return out;
}

}  // namespace orvid::sys
