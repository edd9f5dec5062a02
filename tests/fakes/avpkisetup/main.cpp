// The crypto vendor's kit setup, as far as the agent sees it: a program the
// shell opens. It records its start (arguments and its own path) and exits.
#include "fake_record.h"

int FakeMain(const std::vector<std::string>& args, const char* argv0) {
  std::vector<std::string> line = args;
#ifdef _WIN32
  wchar_t buf[4096];
  DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
  line.insert(line.begin(), "self=" + orvid_fake::Narrow(std::wstring(buf, n).c_str()));
#else
  line.insert(line.begin(), std::string("self=") + argv0);
#endif
  orvid_fake::Record(orvid_fake::RecordDir(argv0), "avpkisetup", line);
  return 0;
}
