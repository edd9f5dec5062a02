// powershell.exe (Wine's is a stub) for the two shortcut scripts the agent
// runs: a script that calls CreateShortcut writes "Orvid Agent.lnk" into the
// desktop (%USERPROFILE%\Desktop) and Start-menu programs folders as a small
// text file "target=<exe>" / "icon=<icon>"; a script that removes
// "Orvid Agent.lnk" deletes both. Other scripts only succeed. Every call is
// recorded (the script is one argument, so it spans several lines).
#include <fstream>

#include "fake_record.h"

namespace fs = std::filesystem;

namespace {

// The value of a line "$name = '<quoted>'" with doubled quotes undone.
std::string QuotedAssign(const std::string& script, const std::string& name) {
  const std::string lead = "$" + name + " = '";
  size_t at = script.find(lead);
  if (at == std::string::npos) return {};
  std::string out;
  for (size_t i = at + lead.size(); i < script.size(); ++i) {
    if (script[i] == '\'') {
      if (i + 1 < script.size() && script[i + 1] == '\'') {
        out.push_back('\'');
        ++i;
        continue;
      }
      break;
    }
    out.push_back(script[i]);
  }
  return out;
}

std::vector<fs::path> ShortcutFolders() {
  std::vector<fs::path> out;
  if (auto p = orvid_fake::Env("USERPROFILE"); !p.empty()) out.push_back(orvid_fake::U8(p) / "Desktop");
  if (auto a = orvid_fake::Env("APPDATA"); !a.empty()) {
    out.push_back(orvid_fake::U8(a) / "Microsoft" / "Windows" / "Start Menu" / "Programs");
  }
  return out;
}

}  // namespace

int FakeMain(const std::vector<std::string>& args, const char* argv0) {
  orvid_fake::Record(orvid_fake::RecordDir(argv0), "powershell", args);
  std::string script;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (orvid_fake::EqualFold(args[i], "-Command")) script = args[i + 1];
  }
  std::error_code ec;
  if (script.find("CreateShortcut(") != std::string::npos) {
    const std::string exe = QuotedAssign(script, "exe"), icon = QuotedAssign(script, "icon");
    for (const auto& dir : ShortcutFolders()) {
      fs::create_directories(dir, ec);
      std::ofstream(dir / "Orvid Agent.lnk", std::ios::binary) << "target=" << exe << "\nicon=" << icon << ",0\n";
    }
  } else if (script.find("Remove-Item") != std::string::npos && script.find("Orvid Agent.lnk") != std::string::npos) {
    for (const auto& dir : ShortcutFolders()) fs::remove(dir / "Orvid Agent.lnk", ec);
  }
  return 0;
}
