// tasklist.exe (Wine's prints nothing) with the filters the relaunch script
// uses: /FI "PID eq N", /FI "PID ne N", /FI "IMAGENAME eq name" (any number,
// all must hold) and /NH. Lines are "<image> <pid> Console 1 0 K", as
// Windows prints them; the call is recorded.
#include <cstdio>
#include <string>

#include "fake_record.h"

#ifdef _WIN32
#include <tlhelp32.h>
#endif

namespace {

// Parse stores field and op in lower case, so Holds can compare them with plain literals; value
// keeps its case and is matched according to the field.
struct Filter {
  std::string field, op, value;
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at the first two spaces only, so the value may hold spaces itself: "IMAGENAME eq my
// app.exe" gives "imagename", "eq" and "my app.exe". With fewer than two spaces it returns false
// and leaves f untouched.
bool Parse(const std::string& text, Filter& f) {
  size_t a = text.find(' ');
  if (a == std::string::npos) return false;
  size_t b = text.find(' ', a + 1);
  if (b == std::string::npos) return false;
  f.field = Lower(text.substr(0, a));
  f.op = Lower(text.substr(a + 1, b - a - 1));
  f.value = text.substr(b + 1);
  while (!f.value.empty() && f.value.back() == ' ') f.value.pop_back();
  return true;
}

// An unknown field or operator matches no process, so such a filter empties the listing instead of
// being ignored.
bool Holds(const Filter& f, const std::string& image, unsigned long pid) {
  if (f.field == "pid") {
    unsigned long want = std::strtoul(f.value.c_str(), nullptr, 10);
    return f.op == "eq" ? pid == want : f.op == "ne" ? pid != want : false;
  }
  if (f.field == "imagename") {
    bool same = orvid_fake::EqualFold(image, f.value);
    return f.op == "eq" ? same : f.op == "ne" ? !same : false;
  }
  return false;
}

}  // namespace

int FakeMain(const std::vector<std::string>& args, const char* argv0) {
  orvid_fake::Record(orvid_fake::RecordDir(argv0), "tasklist", args);
  std::vector<Filter> filters;
  bool header = true;
  for (size_t i = 0; i < args.size(); ++i) {
    if (orvid_fake::EqualFold(args[i], "/NH")) header = false;
    // The filter text is consumed here by ++i, so it is not examined as a switch itself. A
    // trailing /FI with nothing after it is skipped without an error.
    if (orvid_fake::EqualFold(args[i], "/FI") && i + 1 < args.size()) {
      Filter f;
      if (!Parse(args[++i], f)) {
        std::printf("ERROR: Invalid argument/option - '/FI'.\n");
        return 1;
      }
      filters.push_back(f);
    }
  }
  std::vector<std::string> lines;
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 1;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless dwSize is set beforehand.
  e.dwSize = sizeof(e);
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    std::string image = orvid_fake::Narrow(e.szExeFile);
    bool all = true;
    // Starts from true, so without filters every process is listed.
    for (const auto& f : filters) all = all && Holds(f, image, e.th32ProcessID);
    if (!all) continue;
    char line[512];
    // Image names longer than 25 characters are not cut to the column; they push the later columns
    // to the right.
    std::snprintf(line, sizeof(line), "%-25s %8lu Console                    1          0 K", image.c_str(),
                  static_cast<unsigned long>(e.th32ProcessID));
    lines.push_back(line);
  }
  CloseHandle(snap);
#endif
  // No match still exits with 0, so a caller has to read the output to tell the cases apart.
  // Outside Windows nothing fills lines, and this branch is always taken.
  if (lines.empty()) {
    std::printf("INFO: No tasks are running which match the specified criteria.\n");
    return 0;
  }
  if (header) {
    std::printf("\nImage Name                     PID Session Name        Session#    Mem Usage\n");
    std::printf("========================= ======== ================ =========== ============\n");
  }
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}
