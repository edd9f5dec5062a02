// Download of a release into the temporary folder, and its checks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sys/codesign.h"

namespace orvid::selfupdate {

// (stage, percent 0..100, message for the user).
using ProgressFunc = std::function<void(const std::string& stage, int pct, const std::string& msg)>;

inline constexpr std::uint64_t kMinDownloadBytes = 1'000'000;
// Requests in one redirect chain, the first included.
inline constexpr int kMaxDownloadRequests = 8;

// Turns byte counts into the "download" progress reports.
class DownloadProgress {
 public:
  explicit DownloadProgress(ProgressFunc fn) : fn_(std::move(fn)) {}
  // The answer's declared length; 0 or less when it has none.
  void Begin(std::int64_t declared) { declared_ = declared; }
  // After each chunk, with the bytes written so far.
  void Wrote(std::uint64_t total);
  void Finished();

 private:
  void Report(int pct, const std::string& msg);
  ProgressFunc fn_;
  std::int64_t declared_ = 0;
  int last_ = -1;
  std::uint64_t blocks_ = 0;
};

// What a transport delivers: first the answer's status and declared length,
// then the body in pieces. Either callback may stop it with an error.
struct FetchSink {
  std::function<base::Status(int status, std::int64_t declared)> on_head;
  std::function<base::Status(std::string_view chunk)> on_chunk;
};
using FetchFunc = std::function<base::Status(const std::string& url, const FetchSink& sink)>;

// The platform client with a 300 s time-out, at most 8 requests per chain,
// https only outside loopback.
FetchFunc HTTPFetch();

// Streams url into <temp>/orvid-agent-update-<ns>.exe; on any failure the
// file is gone.
[[nodiscard]] base::Result<std::filesystem::path> DownloadToTempProgress(const std::string& url,
                                                                         const ProgressFunc& progress);
[[nodiscard]] base::Result<std::filesystem::path> DownloadToTempProgress(const std::string& url,
                                                                         const ProgressFunc& progress,
                                                                         const FetchFunc& fetch,
                                                                         const std::filesystem::path& dir);

[[nodiscard]] base::Status VerifyFileSHA256(const std::filesystem::path& path, std::string_view expected);

#ifdef ORVID_TEST_BUILD
// The signer check of downloaded code; tests install their own. Test builds
// only: a release always checks the pinned signer.
using SignatureCheck = std::function<base::Status(const std::filesystem::path& path)>;
void SetSignatureCheckForTesting(SignatureCheck check);
#endif
// A release that passed every check: the file, held without write or delete
// sharing since its signature check, with its digest, and the version read
// from the held bytes. Later steps use this, never the file's name again.
struct VerifiedRelease {
  sys::VerifiedFile file;  // file.sha256 is the digest checked
  std::string version;     // "a.b.c.d" of its version resource
};
// The agent's own update is run only after this passed: the pinned signer,
// the published digest, then the file's own version: it must be the version
// the manifest offers (which is what gets recorded) and not lower than the
// running one.
[[nodiscard]] base::Result<VerifiedRelease> VerifyRelease(const std::filesystem::path& path,
                                                          std::string_view expected_sha256,
                                                          std::string_view manifest_version,
                                                          std::string_view running_version);
// The version part of VerifyRelease, on the version a file carries.
[[nodiscard]] base::Status CheckReleaseVersion(std::string_view file_version, std::string_view manifest_version,
                                               std::string_view running_version);

}  // namespace orvid::selfupdate
