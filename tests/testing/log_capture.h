// The agent log in a private folder, with a clock the test moves: lines that
// are written at most once a minute can be counted. For tests whose package
// links the agent log.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/agentlog/agentlog.h"
#include "internal/base/clock.h"
#include "internal/base/utf.h"
#include "testing/helpers.h"

namespace orvid::testing {

class LogCapture {
 public:
  LogCapture() : env_("ORVID_AGENTLOG_DIR", base::PathU8(dir_.path())) {
    agentlog::testing::ResetForTesting();
    base::SetClockForTesting(&clock_);
  }
  ~LogCapture() {
    agentlog::testing::ResetForTesting();
    base::SetClockForTesting(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    const std::string path = agentlog::Path();
    return path.empty() ? std::string() : ReadAll(base::U8Path(path));
  }
  int Count(std::string_view needle) const {
    const std::string text = Text();
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Past the once-a-minute window of the log's drop lines.
  void NextMinute() { clock_.Advance(std::chrono::seconds(61)); }

 private:
  TempDir dir_;
  ScopedEnv env_;
  base::FakeClock clock_;
};

}  // namespace orvid::testing
