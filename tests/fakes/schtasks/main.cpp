// schtasks.exe with the switches the agent uses (Wine's own lacks /Query):
// tasks are files in <record dir>/tasks: <name>.xml for /Create /XML (the
// definition as given; it must be UTF-16LE with its byte-order mark) and
// <name>.tr for /Create /TR (the command line, then the other switches).
// ORVID_FAKE_SCHTASKS_REJECT_XML=1 makes /Create /XML fail as a malformed
// definition would. Every call is recorded.
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "fake_record.h"

namespace fs = std::filesystem;
using orvid_fake::EqualFold;

int FakeMain(const std::vector<std::string>& args, const char* argv0) {
  const fs::path dir = orvid_fake::RecordDir(argv0);
  orvid_fake::Record(dir, "schtasks", args);
  const fs::path tasks = dir / "tasks";
  std::error_code ec;
  fs::create_directories(tasks, ec);
  if (args.empty()) return 1;
  std::map<std::string, std::string> sw;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string k = args[i];
    for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string v = (i + 1 < args.size() && args[i + 1].rfind("/", 0) != 0) ? args[++i] : "";
    sw[k] = v;
  }
  const std::string name = sw["/TN"];
  if (name.empty()) {
    std::cout << "ERROR: Invalid syntax. /TN is required.\n";
    return 1;
  }
  const fs::path xml = tasks / (name + ".xml"), tr = tasks / (name + ".tr");
  const std::string verb = args[0];
  if (EqualFold(verb, "/Query")) {
    if (fs::exists(xml) || fs::exists(tr)) {
      std::cout << name << "  Ready\n";
      return 0;
    }
    std::cout << "ERROR: The system cannot find the file specified.\n";
    return 1;
  }
  if (EqualFold(verb, "/Delete")) {
    bool had = fs::remove(xml, ec) | fs::remove(tr, ec);
    if (!had) {
      std::cout << "ERROR: The system cannot find the file specified.\n";
      return 1;
    }
    std::cout << "SUCCESS: The scheduled task \"" << name << "\" was successfully deleted.\n";
    return 0;
  }
  if (EqualFold(verb, "/Create")) {
    if ((fs::exists(xml) || fs::exists(tr)) && !sw.contains("/F")) {
      std::cout << "ERROR: Cannot create a file when that file already exists.\n";
      return 1;
    }
    if (sw.contains("/XML")) {
      std::ifstream in(orvid_fake::U8(sw["/XML"]), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      bool bom = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF &&
                 static_cast<unsigned char>(data[1]) == 0xFE;
      if (!in.good() && data.empty()) {
        std::cout << "ERROR: The system cannot find the file specified.\n";
        return 1;
      }
      if (!bom || orvid_fake::Env("ORVID_FAKE_SCHTASKS_REJECT_XML") == "1") {
        std::cout << "ERROR: The task XML is malformed.\n";
        return 1;
      }
      fs::remove(tr, ec);
      // Replaced whole, as the task store does: a reader never sees half a task.
      const fs::path tmp = xml.string() + ".new";
      std::ofstream(tmp, std::ios::binary) << data;
      fs::rename(tmp, xml, ec);
    } else {
      fs::remove(xml, ec);
      std::ofstream out(tr, std::ios::binary);
      out << sw["/TR"] << "\n";
      for (const char* k : {"/SC", "/RL"}) out << k << " " << sw[k] << "\n";
    }
    std::cout << "SUCCESS: The scheduled task \"" << name << "\" has successfully been created.\n";
    return 0;
  }
  std::cout << "ERROR: Invalid argument/option - '" << verb << "'.\n";
  return 1;
}
