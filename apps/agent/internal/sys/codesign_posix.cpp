// Native build: the same verifier as on Windows, with OpenSSL for the digests
// and signatures. There is no platform verdict and no platform root store: a
// chain ends only at the publisher's pinned root.
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "internal/sys/codesign.h"
#include "internal/sys/posix_error.h"

namespace orvid::sys::detail {

namespace {
const EVP_MD* Md(HashAlg alg) {
  switch (alg) {
    case HashAlg::kSha384:
      return EVP_sha384();
    case HashAlg::kSha512:
      return EVP_sha512();
    case HashAlg::kSha1:
      return EVP_sha1();
    case HashAlg::kSha256:
      break;
  }
  return EVP_sha256();
}
}  // namespace

std::string Digest(HashAlg alg, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, Md(alg), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

bool VerifyRsa(std::string_view spki, HashAlg alg, std::string_view data, std::string_view sig) {
  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  if (key == nullptr) return false;
  bool ok = false;
  if (EVP_PKEY_base_id(key) == EVP_PKEY_RSA) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, Md(alg), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return ok;
}

std::vector<std::string> PlatformRoots(std::string_view) { return {}; }
// No certificate stores here: nothing is distrusted, and there is no engine.
base::Result<bool> PlatformDisallowed(std::string_view) { return false; }
base::Result<std::string> PlatformStampRoot(std::string_view, const std::vector<std::string>&, std::int64_t) {
  return base::FailKind(std::string(kNoChainEngine), "no chain engine");
}

// No share modes here: a hold for a rename opens the file as any hold does.
base::Result<HeldFile> OpenHeld(const std::filesystem::path& file, HoldFor) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::FailKind(std::string(base::kNotFound), "cannot open the file");
  HeldFile h;
  h.hold = std::shared_ptr<void>(new int(fd), [](void* p) {
    ::close(*static_cast<int*>(p));
    delete static_cast<int*>(p);
  });
  // The bytes checked are read from the descriptor that is held.
  auto bytes = ReadHeld(h.hold);
  if (!bytes) return std::unexpected(bytes.error());
  h.bytes = std::move(*bytes);
  return h;
}

base::Result<std::string> ReadHeld(const std::shared_ptr<void>& hold) {
  if (!hold) return base::Fail("the file is not held");
  const int fd = *static_cast<int*>(hold.get());
  std::string out;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) return base::Fail("cannot read the file");
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
    if (out.size() > (size_t{1} << 31)) return base::Fail("file is too large");
  }
  return out;
}

base::Status RenameHeld(const std::shared_ptr<void>& hold, const std::filesystem::path& to) {
  if (!hold) return base::Fail("the file is not held");
  const int fd = *static_cast<int*>(hold.get());
  struct stat held{};
  if (::fstat(fd, &held) != 0) return base::Fail(ErrnoError("stat the held file", errno));
  if (held.st_nlink == 0) return base::Fail("rename the held file: it has no name any more");
  // The name the held file has now, which need not be the one it was opened by.
  std::error_code ec;
  const std::filesystem::path now = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return base::Fail("rename the held file: its name is unknown: " + ec.message());
  struct stat at{};
  if (::lstat(now.c_str(), &at) != 0 || at.st_dev != held.st_dev || at.st_ino != held.st_ino)
    return base::Fail("rename the held file: its name leads to another file");
  if (::rename(now.c_str(), to.c_str()) != 0) return base::Fail(ErrnoError("rename the held file", errno));
  // A stand-in looks the name up, then renames it: it says so when another
  // file got in between.
  if (::lstat(to.c_str(), &at) != 0 || at.st_dev != held.st_dev || at.st_ino != held.st_ino)
    return base::Fail("rename the held file: another file was moved in its place");
  return base::Ok();
}

std::uint32_t PlatformVerdict(const std::filesystem::path&, const std::shared_ptr<void>&) { return 0; }

}  // namespace orvid::sys::detail
