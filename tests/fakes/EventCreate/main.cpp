// EventCreate.exe, the event log's message file for the service's source
// (Wine has none): it only has to exist; a call is recorded and succeeds.
#include "fake_record.h"

int FakeMain(const std::vector<std::string>& args, const char* argv0) {
  orvid_fake::Record(orvid_fake::RecordDir(argv0), "EventCreate", args);
  return 0;
}
