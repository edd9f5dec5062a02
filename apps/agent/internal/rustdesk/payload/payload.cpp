/*
 * Hands out the setup carried in the executable, in pieces to a sink or as a file on disk.
 * Sha256Hex and WriteSetup both go through Stream, so they share its fallback to the loaded image
 * when the piecewise read fails. WriteSetupFrom shares only the file-writing half and takes its
 * block from the caller.
 */
#include "internal/rustdesk/payload/payload.h"

#include <algorithm>
#include <atomic>

#include "internal/agentlog/agentlog.h"
#include "internal/base/utf.h"
#include "internal/sys/crypto.h"
#include "internal/sys/files.h"
#include "internal/sys/self_image.h"

namespace orvid::rustdesk::payload {

namespace {
constexpr std::size_t kMinBytes = 1000000;
constexpr std::size_t kPiece = 256 * 1024;

std::atomic<bool> g_warned{false};

using Fill = std::function<base::Status(const sys::PieceSink&)>;

// fill may run twice, for the side file and again for the target if the rename fails, so it must
// yield the whole content from the start each time.
base::Status WriteThrough(const Fill& fill, const std::filesystem::path& target) {
  if (auto st = sys::CreateDirs(target.parent_path(), 0755); !st) return st;
  const std::filesystem::path embed = base::U8Path(base::PathU8(target) + ".embed");
  (void)sys::Remove(embed);
  if (auto st = sys::WriteFileInPlaceFrom(embed, fill, 0755); !st) return st;
  (void)sys::Remove(target);
  if (auto st = sys::Rename(embed, target); !st) {
    auto direct = sys::WriteFileInPlaceFrom(target, fill, 0755);
    (void)sys::Remove(embed);
    return direct;
  }
  return base::Ok();
}

}  // namespace

bool Available() { return Bytes().size() >= kMinBytes; }
std::size_t Size() { return Bytes().size(); }

base::Status Stream(const std::function<base::Status(std::string_view)>& sink) {
  const std::string_view carried = Bytes();
  if (carried.empty()) return base::Ok();
  std::size_t handed = 0;
  bool sink_failed = false;
  auto st = sys::ReadOwnImage(carried.data(), carried.size(), kPiece, [&](std::string_view piece) {
    auto s = sink(piece);
    if (!s) sink_failed = true;
    handed += piece.size();
    return s;
  });
  // An error of the sink's own must not reach the fallback, which would feed more bytes to a sink
  // that has already refused some.
  if (st || sink_failed) return st;
  if (!g_warned.exchange(true)) {
    agentlog::Warn("Orvid RD embedded setup not readable in pieces ({}), using the loaded copy",
                   st.error().text());
  }
  // The sink has had the first bytes already: it gets the rest, once.
  for (std::size_t at = handed; at < carried.size(); at += kPiece) {
    // With 1,000,000 bytes carried and one piece of 262,144 handed over, this sends two more full
    // pieces and a last one of 213,568.
    if (auto s = sink(carried.substr(at, std::min(kPiece, carried.size() - at))); !s) return s;
  }
  return base::Ok();
}

std::string Sha256Hex() {
  sys::Sha256Stream h;
  (void)Stream([&h](std::string_view piece) {
    h.Add(piece);
    return base::Ok();
  });
  return h.FinishHex();
}

base::Status WriteSetup(const std::filesystem::path& target) {
  if (!Available()) return base::Fail("no embedded rustdesk setup (run sync-rd-bundle.ps1 before build)");
  return WriteThrough([](const sys::PieceSink& write) { return Stream(write); }, target);
}

base::Status WriteSetupFrom(std::string_view bytes, const std::filesystem::path& target) {
  if (bytes.size() < kMinBytes) return base::Fail("no embedded rustdesk setup (run sync-rd-bundle.ps1 before build)");
  return WriteThrough([bytes](const sys::PieceSink& write) { return write(bytes); }, target);
}

}  // namespace orvid::rustdesk::payload
