// The one check that downloaded code passes before it runs (the remote-desktop
// setup and its portable copy, the agent's own update, the crypto kits).
//
//   auto v = sys::VerifyCodeSignature(path, sys::DefaultCodeSignPolicy());
//   if (!v) { log v.error().text(); refuse; }
//   ... start `v->path` while `v` is alive: the file stays open without write
//   or delete sharing, so the bytes that were checked are the bytes that run.
//
// Windows: WinVerifyTrust proves the file's hash matches its signature; the
// signer's chain is built with the code-signing usage (CertGetCertificateChain
// error status, not only the policy verdict, which Wine passes for anything);
// the PE certificate table must hold the signature and nothing else; and one
// pin must match: the publisher's leaf or root SHA-256 (build settings) or the
// SHA-256 of the file that the platform's settings carry. A chain that ends in
// an untrusted root is accepted only when that root is byte-equal to the
// pinned root. Natively a marked stand-in checks the same with osslsigncode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::sys {

struct CodeSignPolicy {
  std::string root_der;     // the publisher's root certificate, DER
  std::string root_sha256;  // lower-case hex of the root's DER (derived from root_der when empty)
  std::string leaf_sha256;  // lower-case hex of the signing certificate's DER
  std::string file_sha256;  // the file's own SHA-256 (hex) from the platform's settings, when it sends one
};

// The build's pins (ORVID_CODESIGN_* settings; test builds pin the test signer).
CodeSignPolicy DefaultCodeSignPolicy();

struct VerifiedFile {
  std::filesystem::path path;
  std::string sha256;       // hex of the whole file
  std::string signer;       // the leaf's subject, for logs
  std::string leaf_sha256;  // hex
  std::string root_sha256;  // hex of the chain's top certificate
  std::string pinned_by;    // "leaf", "root" or "file"
  std::shared_ptr<void> hold;  // keeps the file open without write/delete sharing
};

// Every refusal is an error whose text says why ("not signed", "signature does
// not match the file", "signer chain: ...", "no pin matches ...").
[[nodiscard]] base::Result<VerifiedFile> VerifyCodeSignature(const std::filesystem::path& file,
                                                             const CodeSignPolicy& policy);

namespace detail {
// A PE file's certificate table must end the file, hold exactly one entry, and
// that entry must be the signature's DER plus at most 7 zero bytes of padding:
// bytes smuggled in there are not covered by the signed hash.
[[nodiscard]] base::Status CheckCertificateTable(std::string_view pe);
std::string HexLower(std::string_view bytes);
std::string HexDecode(std::string_view hex);
}  // namespace detail

}  // namespace orvid::sys
