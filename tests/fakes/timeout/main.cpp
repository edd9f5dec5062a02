// timeout.exe (Wine has none): "/T n [/NOBREAK]" waits n seconds (at most 30);
// the call is recorded.
#include <chrono>
#include <string>
#include <thread>

#include "fake_record.h"

int FakeMain(const std::vector<std::string>& args, const char* argv0) {
  orvid_fake::Record(orvid_fake::RecordDir(argv0), "timeout", args);
  int seconds = 0;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (orvid_fake::EqualFold(args[i], "/T")) seconds = std::atoi(args[i + 1].c_str());
  }
  if (seconds < 0) seconds = 0;
  if (seconds > 30) seconds = 30;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
