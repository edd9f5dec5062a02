// Native stand-in: no Authenticode here, so the test build asks osslsigncode
// for the same verdict (hash, chain to the pinned root, leaf pin). It is a test
// tool, not a protection; the product's check is codesign_win.cpp.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/base64.h"
#include "internal/sys/codesign.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "internal/sys/process.h"

namespace orvid::sys {

base::Result<VerifiedFile> VerifyCodeSignature(const std::filesystem::path& file, const CodeSignPolicy& policy) {
  const std::string what = "code signature of " + file.filename().string() + " (native stand-in)";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FailKind(std::string(base::kNotFound), what + ": cannot open the file");
  auto hold = std::shared_ptr<void>(new int(fd), [](void* p) {
    ::close(*static_cast<int*>(p));
    delete static_cast<int*>(p);
  });
  auto bytes = ReadFile(file);
  if (!bytes) return base::FailWrap(what, bytes.error());
  VerifiedFile out;
  out.path = file;
  out.sha256 = Sha256Hex(*bytes);
  if (auto t = detail::CheckCertificateTable(*bytes); !t) return base::FailWrap(what, t.error());
  if (policy.root_der.empty()) return base::Fail(what + ": no root pinned");

  char dir[] = "/tmp/orvid-codesign-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return base::Fail(what + ": temporary folder");
  std::filesystem::path ca = std::filesystem::path(dir) / "root.pem";
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  std::string b64 = base::EncodeBase64(policy.root_der);
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  auto w = WriteFileAtomic(ca, pem, 0600);
  Command cmd{.program = "osslsigncode", .args = {"verify", "-CAfile", ca.string(), "-in", file.string()}};
  if (!policy.leaf_sha256.empty()) {
    cmd.args.push_back("-require-leaf-hash");
    cmd.args.push_back("SHA256:" + policy.leaf_sha256);
  }
  auto r = w ? RunCapture(cmd, std::chrono::seconds(30)) : base::Result<CaptureResult>(base::Fail(w.error()));
  (void)RemoveAll(dir);
  if (!r) return base::FailWrap(what, r.error());
  if (r->exit_code != 0) {
    std::string tail = r->output.size() > 300 ? r->output.substr(r->output.size() - 300) : r->output;
    for (char& c : tail)
      if (c == '\n' || c == '\r') c = ' ';
    return base::Fail(what + ": refused: " + tail);
  }
  out.signer = "(stand-in)";
  out.root_sha256 = Sha256Hex(policy.root_der);
  out.pinned_by = policy.leaf_sha256.empty() ? "root" : "leaf";
  out.hold = std::move(hold);
  return out;
}

}  // namespace orvid::sys
