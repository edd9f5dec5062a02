// shutdown.exe as the agent uses it: every call is recorded. "/r" schedules
// (state file "scheduled"), "/a" cancels a scheduled restart and fails with
// 1116 when none is scheduled, as Windows does. ORVID_FAKE_SHUTDOWN_EXIT
// makes every call fail with that code.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_record.h"

int FakeMain(const std::vector<std::string>& args, const char* argv0) {
  const auto dir = orvid_fake::RecordDir(argv0);
  orvid_fake::Record(dir, "shutdown", args);
  if (std::string code = orvid_fake::Env("ORVID_FAKE_SHUTDOWN_EXIT"); !code.empty()) return std::atoi(code.c_str());
  const auto state = dir / "shutdown.scheduled";
  std::error_code ec;
  for (const auto& a : args) {
    if (orvid_fake::EqualFold(a, "/r")) {
      std::ofstream(state) << "1";
      return 0;
    }
    if (orvid_fake::EqualFold(a, "/a")) {
      if (!std::filesystem::exists(state, ec)) return 1116;
      std::filesystem::remove(state, ec);
      return 0;
    }
  }
  return 0;
}
