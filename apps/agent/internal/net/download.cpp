/*
 * Fetches a URL into a numbered .part file next to the destination and renames it into place once
 * the answer is complete, so a failed transfer leaves dest untouched. Body chunks go to disk as
 * the client delivers them, and a failure after the part file was created removes it again.
 */
#include "internal/net/download.h"

#include <atomic>
#include <fstream>

#include "internal/base/text.h"

namespace orvid::net {

namespace {
// Numbers the part files, so two downloads to the same dest in this process write to a.part1 and
// a.part2, not to one file.
std::atomic<unsigned> g_seq{0};
}  // namespace

base::Result<DownloadResult> DownloadToFile(const base::Context& ctx, const std::string& url,
                                            const std::filesystem::path& dest, const DownloadOptions& opts) {
  namespace fs = std::filesystem;
  const std::string what = "download " + base::Quote(url);
  fs::path part = dest;
  part += ".part" + std::to_string(++g_seq);
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail(what + ": cannot create " + part.string());
  auto discard = [&] {
    // Closed first, since Windows does not delete a file this stream holds open.
    out.close();
    std::error_code ec;
    fs::remove(part, ec);
  };

  ClientOptions co = opts.client;
  co.max_body = static_cast<size_t>(opts.max_bytes);
  co.timeout = opts.timeout;
  Client client(co);
  std::uint64_t got = 0;
  Request req;
  req.url = url;
  req.headers = opts.headers;
  req.on_body = [&](std::string_view chunk) -> base::Status {
    if (ctx.Done()) return base::Fail(ctx.Err());
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) return base::Fail("write to " + part.string() + " failed");
    got += chunk.size();
    if (opts.progress) opts.progress(got);
    return base::Ok();
  };
  if (opts.on_start) {
    req.on_header = [&](int status, const Headers& h) {
      std::uint64_t length = 0;
      if (auto cl = h.Find("Content-Length")) {
        try {
          length = std::stoull(std::string(base::TrimSpace(*cl)));
        } catch (...) {
          // 0 stands for a length that is missing or unreadable.
          length = 0;
        }
      }
      opts.on_start(status, length);
    };
  }
  auto r = client.Do(ctx, req);
  if (!r) {
    discard();
    return base::FailWrap("download", r.error());
  }
  if (r->status < 200 || r->status > 299) {
    discard();
    return base::Fail(what + ": server answered " + r->status_text);
  }
  // Without a Content-Length there is nothing to compare got with.
  if (auto cl = r->headers.Find("Content-Length"); cl && base::TrimSpace(*cl) != std::to_string(got)) {
    discard();
    return base::Fail(what + ": body cut off after " + std::to_string(got) + " of " + *cl + " bytes");
  }
  out.flush();
  out.close();
  // Buffered bytes may reach the disk only at the flush, so a full disk can show up as late as
  // here.
  if (!out) {
    discard();
    return base::Fail(what + ": write to " + part.string() + " failed");
  }
  std::error_code ec;
  fs::rename(part, dest, ec);
  if (ec) {
    fs::remove(part, ec);
    return base::Fail(what + ": cannot move the file into place: " + ec.message());
  }
  return DownloadResult{dest, got, r->url};
}

}  // namespace orvid::net
