// powershell.exe (Wine's is a stub) for the two shortcut scripts the agent
// runs: a script that calls CreateShortcut writes "Orvid Agent.lnk" into the
// desktop (%USERPROFILE%\Desktop) and Start-menu programs folders as a small
// text file "target=<exe>" / "icon=<icon>"; a script that removes
// "Orvid Agent.lnk" deletes both. "Start-Process -FilePath $env:NAME
// [-ArgumentList 'a','b']" (the relaunch script's form) starts that program
// detached in its own folder. Other scripts only succeed. Every call is
// recorded (the script is one argument, so it spans several lines).
#include <cctype>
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

// The items of "-ArgumentList 'a','b''c'".
std::vector<std::string> ArgumentList(const std::string& script) {
  std::vector<std::string> out;
  size_t at = script.find("-ArgumentList ");
  if (at == std::string::npos) return out;
  size_t i = at + 14;
  while (i < script.size() && script[i] == '\'') {
    std::string item;
    for (++i; i < script.size(); ++i) {
      if (script[i] == '\'') {
        if (i + 1 < script.size() && script[i + 1] == '\'') {
          item.push_back('\'');
          ++i;
          continue;
        }
        ++i;
        break;
      }
      item.push_back(script[i]);
    }
    out.push_back(item);
    if (i < script.size() && script[i] == ',') ++i;
  }
  return out;
}

// Starts the program named by "-FilePath $env:NAME"; its exit code.
int StartProcess(const std::string& script) {
  const std::string lead = "-FilePath $env:";
  size_t at = script.find(lead);
  if (at == std::string::npos) return 1;
  size_t end = at + lead.size();
  while (end < script.size() && (std::isalnum(static_cast<unsigned char>(script[end])) || script[end] == '_')) ++end;
  const std::string exe = orvid_fake::Env(script.substr(at + lead.size(), end - at - lead.size()).c_str());
  if (exe.empty()) return 1;
#ifdef _WIN32
  std::string line = "\"" + exe + "\"";
  for (const auto& a : ArgumentList(script)) {
    line += a.find_first_of(" \t\"") == std::string::npos ? " " + a : " \"" + a + "\"";
  }
  auto wide = [](const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
    return w;
  };
  std::wstring wexe = wide(exe), wline = wide(line);
  std::wstring wdir = orvid_fake::U8(exe).parent_path().wstring();
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wexe.c_str(), wline.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, wdir.c_str(),
                      &si, &pi)) {
    return 1;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
#else
  return 1;
#endif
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
  } else if (script.find("Start-Process") != std::string::npos) {
    return StartProcess(script);
  } else if (script.find("Remove-Item") != std::string::npos && script.find("Orvid Agent.lnk") != std::string::npos) {
    for (const auto& dir : ShortcutFolders()) fs::remove(dir / "Orvid Agent.lnk", ec);
  }
  return 0;
}
