// Streams an answer body into a file through the one HTTP client: capped,
// cancellable through the context, with progress, redirects as the client
// rules them. The file appears under its name only when complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/http.h"

namespace orvid::net {

struct DownloadOptions {
  // The transport (dial, proxy, TLS, redirect rules); its body cap and time-out
  // are replaced by the two below.
  ClientOptions client;
  std::uint64_t max_bytes = 256ull << 20;
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);  // the whole transfer; <=0: the context's only
  Headers headers;
  // Bytes written so far, after every piece.
  std::function<void(std::uint64_t got)> progress;
  // The answer's status and announced length (0 when none), before its body.
  std::function<void(int status, std::uint64_t length)> on_start;
};

struct DownloadResult {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::string url;  // after redirects
};

// Writes into a sibling temporary name and renames it to dest when the body is
// complete (its length as announced); on any failure (status other than 2xx, cap, cut-off body,
// cancellation) nothing is left under either name. dest must not be in use:
// callers pick a unique name per download.
[[nodiscard]] base::Result<DownloadResult> DownloadToFile(const base::Context& ctx, const std::string& url,
                                                          const std::filesystem::path& dest,
                                                          const DownloadOptions& opts = {});

}  // namespace orvid::net
