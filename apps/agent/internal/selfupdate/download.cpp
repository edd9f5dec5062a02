/*
 * Downloads an agent release into a temporary file and decides whether a file on disk is the
 * release that was offered. The download is split in two: a fetch function produces the answer's
 * head and body, and a sink opens the file on the head, appends the chunks and drives the progress
 * display. Any failure on that path removes the partial file. Verification is a separate step that
 * takes a path and goes from digest to signature to version, ending with a result that keeps the
 * hold on the checked file. Test builds can swap the signature step through a hook shared under a
 * mutex.
 */
#include "internal/selfupdate/download.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/net/http.h"
#include "internal/platform/dial.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/sys/codesign.h"
#include "internal/semver/semver.h"
#include "internal/sys/crypto.h"
#include "internal/sys/file_version.h"
#include "internal/sys/files.h"
#include "internal/install/setup.h"
#include "internal/sys/known_folders.h"

namespace orvid::selfupdate {

namespace fs = std::filesystem;

namespace {
// The pinned publisher's signature, on a file whose published digest is
// checked first: a file that is not the published one is never parsed.
base::Result<sys::VerifiedFile> VerifyAgentSignature(const fs::path& path, const std::string& sha256) {
  sys::CodeSignPolicy policy = sys::PublisherPolicy(sys::Publisher::kAgent);
  // Passing the digest along lets the check stop at a mismatch, which VerifyRelease recognises by
  // sys::kDigestMismatch.
  policy.file_sha256 = sha256;
  return sys::VerifyCodeSignature(path, policy);
}

constexpr std::uint64_t kMiB = 1'048'576;
// Step between progress updates when the length is unknown: half a MiB.
constexpr std::uint64_t kBlock = 524'288;
constexpr std::uint64_t kMaxDownload = 512 * kMiB;

#ifdef ORVID_TEST_BUILD
std::mutex g_check_mu;
SignatureCheck g_check;  // guarded by g_check_mu
#endif
}  // namespace

void DownloadProgress::Report(int pct, const std::string& msg) {
  if (fn_) fn_("download", pct, msg);
}

// Takes the running total, not the size of the last chunk. With a known length the download fills
// 0 to 80 percent: 30 of 40 MiB gives 30 * 80 / 40 = 60. A repeated percentage is not reported
// again.
void DownloadProgress::Wrote(std::uint64_t total) {
  if (declared_ > 0) {
    int pct = static_cast<int>(total * 80 / static_cast<std::uint64_t>(declared_));
    if (pct == last_) return;
    last_ = pct;
    Report(std::clamp(pct, 0, 100), fmt::format("Скачивание {:.1f} / {:.1f} МБ", double(total) / kMiB,
                                                double(declared_) / kMiB));
    return;
  }
  std::uint64_t blocks = total / kBlock;
  if (blocks == blocks_) return;
  blocks_ = blocks;
  // Without a length the percentage is only a sign of life: 5 plus the whole MiB received, at most
  // 75. 10 MiB shows 15, and from 70 MiB on it stays at 75, below the 80 that Finished reports.
  int pct = static_cast<int>(std::min<std::uint64_t>(total / kMiB + 5, 75));
  if (pct == last_) return;
  last_ = pct;
  Report(pct, fmt::format("Скачивание {:.1f} МБ…", double(total) / kMiB));
}

void DownloadProgress::Finished() { Report(80, "Скачивание завершено"); }

FetchFunc HTTPFetch() {
  return [](const std::string& url, const FetchSink& sink) -> base::Status {
    if (auto st = CheckTransport(url); !st) return st;
    net::Client client = platform::NewHTTPClient(std::chrono::seconds(300), kMaxDownload);
    // The platform's client serves only as the source of options; the limits below are set on a
    // copy, and a second client is built from it.
    net::ClientOptions o = client.options();
    // The first request is not a redirect, hence one less than the number of requests allowed.
    o.max_redirects = kMaxDownloadRequests - 1;
    o.timeout = std::chrono::seconds(300);
    o.max_body = kMaxDownload;
    net::Client c(o);
    net::Request req;
    req.url = url;
    bool started = false;
    // The answer's head is not seen before its body yet: the length counts as
    // undeclared and the status is checked once the body has arrived.
    req.on_body = [&](std::string_view chunk) -> base::Status {
      if (!started) {
        started = true;
        if (auto st = sink.on_head(200, -1); !st) return st;
      }
      return sink.on_chunk(chunk);
    };
    auto r = c.Do(base::Context::Background(), req);
    if (!r) {
      if (r.error().Is(net::kTooManyRedirects)) return base::FailWrap("too many redirects", r.error());
      return std::unexpected(r.error());
    }
    // By now the body of an error answer has already gone to the sink. Returning a failure is what
    // makes the caller discard it.
    if (r->status > 299) return base::Fail(fmt::format("download {}", r->status));
    // Redirects may have led elsewhere, so the final address has to pass the same check as the
    // first.
    if (auto st = CheckTransport(r->url); !st) return st;
    // An empty body never triggers on_body. The head is delivered here so that the sink still
    // opens its file and the size check, not "no answer", judges the result.
    if (!started) return sink.on_head(r->status, -1);
    return base::Ok();
  };
}

base::Result<fs::path> DownloadToTempProgress(const std::string& url, const ProgressFunc& progress) {
  auto tmp = sys::KnownFolderPath(sys::KnownFolder::Temp);
  if (!tmp) return std::unexpected(tmp.error());
  return DownloadToTempProgress(url, progress, HTTPFetch(), *tmp);
}

// Fetch and folder are parameters, so the file handling works with any source. On success the file
// stays on disk and belongs to the caller.
base::Result<fs::path> DownloadToTempProgress(const std::string& url, const ProgressFunc& progress,
                                             const FetchFunc& fetch, const fs::path& dir) {
  DownloadProgress prog(progress);
  if (progress) progress("download", 0, "Подключение…");
  // The time in nanoseconds keeps the names of separate downloads apart.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count();
  fs::path path = dir / fmt::format("orvid-agent-update-{}.exe", ns);
  // fstream takes the path as it is (wide on Windows): user folders are
  // often not in the ANSI code page.
  std::unique_ptr<std::ofstream> f;
  std::uint64_t written = 0;
  auto drop = [&] {
    // The stream must be closed first, since Windows does not delete a file that is open this way.
    // The removal error is ignored so that the original failure is the one returned.
    f.reset();
    std::error_code ec;
    fs::remove(path, ec);
  };
  FetchSink sink;
  sink.on_head = [&](int status, std::int64_t declared) -> base::Status {
    if (status > 299) return base::Fail(fmt::format("download {}", status));
    f = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
    if (!*f) {
      f.reset();
      return base::Fail(fmt::format("create {}: {}", base::PathU8(path), std::strerror(errno)));
    }
    prog.Begin(declared);
    return base::Ok();
  };
  sink.on_chunk = [&](std::string_view chunk) -> base::Status {
    // The file exists only after on_head, so a fetch function has to call that first.
    if (!f) return base::Fail("download: body before answer");
    f->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!*f) return base::Fail(fmt::format("write {}: {}", base::PathU8(path), std::strerror(errno)));
    written += chunk.size();
    prog.Wrote(written);
    return base::Ok();
  };
  base::Status st = fetch(url, sink);
  if (!st) {
    drop();
    return std::unexpected(st.error());
  }
  // The fetch reported success without ever delivering a head, so no file was created and there is
  // nothing to remove.
  if (!f) return base::Fail("download: no answer");
  // Closing flushes what is still buffered, so a full disk may show only now. The state must be
  // read before the stream is destroyed.
  f->close();
  bool close_ok = !f->fail();
  f.reset();
  if (!close_ok) {
    drop();
    return base::Fail(fmt::format("close {}", base::PathU8(path)));
  }
  if (written < kMinDownloadBytes) {
    drop();
    return base::Fail(fmt::format("download too small ({} bytes)", written));
  }
  prog.Finished();
  return path;
}

base::Status VerifyFileSHA256(const fs::path& path, std::string_view expected) {
  // Case and surrounding blanks in the published digest don't matter. An empty one is an error,
  // not a reason to skip the comparison.
  std::string want = base::ToLower(base::TrimSpace(expected));
  if (want.empty()) return base::Fail("expected sha256 missing: the release publishes no digest");
  auto have = sys::Sha256FileHex(path);
  if (!have) return std::unexpected(have.error());
  const std::string& got = *have;
  if (got != want) return base::Fail(fmt::format("sha256 mismatch: got {} want {}", got, want));
  return base::Ok();
}

#ifdef ORVID_TEST_BUILD
// An empty function brings the real check back.
void SetSignatureCheckForTesting(SignatureCheck check) {
  std::lock_guard lk(g_check_mu);
  g_check = std::move(check);
}
#endif

base::Status CheckReleaseVersion(std::string_view fv, std::string_view manifest_version,
                                 std::string_view running_version) {
  if (fv.empty()) return base::Fail("release has no file version");
  if (semver::CompareSemver(fv, manifest_version) != 0)
    return base::Fail(fmt::format("file version {} is not the offered version {}", fv, manifest_version));
  if (!running_version.empty() && semver::CompareSemver(fv, running_version) < 0)
    return base::Fail(fmt::format("file version {} is lower than the running version {}", fv, running_version));
  return base::Ok();
}

base::Result<VerifiedRelease> VerifyRelease(const fs::path& path, std::string_view expected_sha256,
                                            std::string_view manifest_version, std::string_view running_version) {
  const std::string want = base::ToLower(base::TrimSpace(expected_sha256));
  if (want.empty()) return base::Fail("expected sha256 missing: the release publishes no digest");
  // Starts as a failure, so only a completed check can turn it into a success.
  base::Result<sys::VerifiedFile> held = base::Fail("not checked");
#ifdef ORVID_TEST_BUILD
  SignatureCheck check;
  {
    std::lock_guard lk(g_check_mu);
    // Copied out so that the hook runs without the lock held.
    check = g_check;
  }
  if (check) {
    // The file is held from here as the real check holds it; the digest
    // first, then the test's verdict on the name.
    auto h = sys::detail::OpenHeld(path);
    if (!h) return base::FailWrap("signature", h.error());
    sys::VerifiedFile f;
    f.path = path;
    f.sha256 = sys::Sha256Hex(h->bytes);
    f.hold = h->hold;
    if (f.sha256 != want) return base::Fail(fmt::format("sha256 mismatch: got {} want {}", f.sha256, want));
    if (auto st = check(path); !st) return base::FailWrap("signature", st.error());
    held = std::move(f);
  } else {
    held = VerifyAgentSignature(path, want);
  }
#else
  held = VerifyAgentSignature(path, want);
#endif
  // A wrong digest is reported as such, without the "signature" prefix that the other failures
  // get.
  if (!held && held.error().Is(sys::kDigestMismatch)) return base::Fail(held.error().Root());
  if (!held) return base::FailWrap("signature", held.error());
  if (held->sha256 != want) return base::Fail(fmt::format("sha256 mismatch: got {} want {}", held->sha256, want));
  // The version from the bytes that were checked, read through the hold.
  auto bytes = install::ReadVerifiedBytes(*held);
  if (!bytes) return std::unexpected(bytes.error());
  // The bytes are read before this move; afterwards held must not be used, as the hold now belongs
  // to rel.
  VerifiedRelease rel{std::move(*held), sys::FixedFileInfoVersion(*bytes)};
  if (auto st = CheckReleaseVersion(rel.version, manifest_version, running_version); !st) return std::unexpected(st.error());
  return rel;
}

}  // namespace orvid::selfupdate
