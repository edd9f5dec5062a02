/*
 * Writes entries to the Windows event log. Open registers a handle for the source and hands it to
 * a WinLog, which owns it until destruction; the three severity methods pass their event type to
 * one Write.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include "internal/base/utf.h"
#include "internal/sys/eventlog.h"

namespace orvid::sys::eventlog {

namespace {
class WinLog final : public Log {
 public:
  explicit WinLog(HANDLE h) : h_(h) {}
  ~WinLog() override { DeregisterEventSource(h_); }
  void Info(std::uint32_t id, const std::string& text) override { Write(EVENTLOG_INFORMATION_TYPE, id, text); }
  void Warning(std::uint32_t id, const std::string& text) override { Write(EVENTLOG_WARNING_TYPE, id, text); }
  void Error(std::uint32_t id, const std::string& text) override { Write(EVENTLOG_ERROR_TYPE, id, text); }

 private:
  void Write(WORD type, std::uint32_t id, const std::string& text) {
    std::wstring w = base::Widen(text);
    LPCWSTR strings[] = {w.c_str()};
    // The text travels as the single insertion string, which fills %1 in the message that the
    // source's message file defines for id. The call reads it through w, which must stay alive
    // until then.
    ReportEventW(h_, type, 0, id, nullptr, 1, 0, strings, nullptr);
  }
  HANDLE h_;
};
}  // namespace

base::Result<std::unique_ptr<Log>> Open(const std::string& source) {
  HANDLE h = RegisterEventSourceW(nullptr, base::Widen(source).c_str());
  if (!h) return base::Fail(detail::LastError("RegisterEventSource"));
  return std::unique_ptr<Log>(new WinLog(h));
}

}  // namespace orvid::sys::eventlog
