// sc.exe with the verbs Wine's lacks and the agent's scripts and tests use:
// qc, query, queryex, start and stop of one service, through the service
// manager, printed as Windows prints them. Every call is recorded.
#include <cstdio>
#include <string>

#include "fake_record.h"

namespace {

#ifdef _WIN32
// The length -1 makes both calls count the closing null, so "qc" gives n = 3 and a string of 2
// characters. An empty input (n = 1) and a failed conversion (n = 0) both end as an empty string.
std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  return w;
}

// A value outside the listed states yields UNKNOWN; the caller prints the number beside it.
const char* StateName(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
  }
  return "UNKNOWN";
}

const char* StartName(DWORD s) {
  switch (s) {
    case SERVICE_BOOT_START: return "BOOT_START";
    case SERVICE_SYSTEM_START: return "SYSTEM_START";
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
  }
  return "UNKNOWN";
}

// Reads the last error before printing, since later calls may overwrite it. Call it straight after
// the failing API call. The error becomes the exit code, so a missing service gives 1060; an error
// of 0 becomes 1, so a failure never exits as success.
int Fail(const char* what) {
  DWORD e = GetLastError();
  std::printf("[SC] %s FAILED %lu:\n\n", what, static_cast<unsigned long>(e));
  return static_cast<int>(e ? e : 1);
}

// The type is printed in hex without a prefix, so 16 shows as 10. The exit code appears in both
// bases, as in 1066 (0x42a).
void PrintStatus(const std::string& name, const SERVICE_STATUS_PROCESS& st, bool ex) {
  std::printf("\nSERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %lx  WIN32_OWN_PROCESS\n", static_cast<unsigned long>(st.dwServiceType));
  std::printf("        STATE              : %lu  %s\n", static_cast<unsigned long>(st.dwCurrentState),
              StateName(st.dwCurrentState));
  std::printf("        WIN32_EXIT_CODE    : %lu  (0x%lx)\n", static_cast<unsigned long>(st.dwWin32ExitCode),
              static_cast<unsigned long>(st.dwWin32ExitCode));
  std::printf("        CHECKPOINT         : 0x%lx\n", static_cast<unsigned long>(st.dwCheckPoint));
  std::printf("        WAIT_HINT          : 0x%lx\n", static_cast<unsigned long>(st.dwWaitHint));
  if (ex) {
    std::printf("        PID                : %lu\n", static_cast<unsigned long>(st.dwProcessId));
    std::printf("        FLAGS              :\n");
  }
}
#endif

}  // namespace

int FakeMain(const std::vector<std::string>& args, const char* argv0) {
  // Recorded before the argument check, so a call that only gets the usage text is recorded too.
  orvid_fake::Record(orvid_fake::RecordDir(argv0), "sc", args);
  if (args.size() < 2) {
    std::printf("Usage: sc command servicename\n");
    return 1;
  }
#ifdef _WIN32
  std::string verb = args[0];
  // Makes the verb case-insensitive. The unsigned char cast matters because tolower is undefined
  // for negative values.
  for (auto& c : verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string& name = args[1];
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return Fail("OpenSCManager");
  // All rights are requested before the verb is looked at, so even qc fails here for a caller who
  // may not stop the service.
  SC_HANDLE svc = OpenServiceW(scm, Widen(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS |
                                                          SERVICE_START | SERVICE_STOP);
  if (!svc) {
    // Must come before the close, which could change the last error.
    int rc = Fail("OpenService");
    CloseServiceHandle(scm);
    return rc;
  }
  // From here on no branch returns early, so both handles reach the closes at the end.
  int rc = 0;
  if (verb == "qc") {
    DWORD need = 0;
    // Expected to fail: with no buffer it only stores the needed size in need. If it fails for
    // another reason, need stays 0 and the second call reports the error.
    QueryServiceConfigW(svc, nullptr, 0, &need);
    std::vector<unsigned char> buf(need ? need : 1);
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(svc, cfg, need, &need)) {
      rc = Fail("QueryServiceConfig");
    } else {
      std::printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n", name.c_str());
      std::printf("        TYPE               : %lx  WIN32_OWN_PROCESS\n", static_cast<unsigned long>(cfg->dwServiceType));
      std::printf("        START_TYPE         : %lu   %s\n", static_cast<unsigned long>(cfg->dwStartType),
                  StartName(cfg->dwStartType));
      std::printf("        ERROR_CONTROL      : %lu   %s\n", static_cast<unsigned long>(cfg->dwErrorControl),
                  cfg->dwErrorControl == 0 ? "IGNORE" : "NORMAL");
      // Turns a null pointer into empty text. The strings point into buf, which must outlive the
      // printing.
      auto s = [](const wchar_t* w) { return w ? orvid_fake::Narrow(w) : std::string(); };
      std::printf("        BINARY_PATH_NAME   : %s\n", s(cfg->lpBinaryPathName).c_str());
      std::printf("        LOAD_ORDER_GROUP   : %s\n", s(cfg->lpLoadOrderGroup).c_str());
      std::printf("        TAG                : %lu\n", static_cast<unsigned long>(cfg->dwTagId));
      std::printf("        DISPLAY_NAME       : %s\n", s(cfg->lpDisplayName).c_str());
      std::printf("        DEPENDENCIES       :\n");
      std::printf("        SERVICE_START_NAME : %s\n", s(cfg->lpServiceStartName).c_str());
    }
  } else if (verb == "query" || verb == "queryex") {
    SERVICE_STATUS_PROCESS st{};
    DWORD need = 0;
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof(st), &need)) {
      rc = Fail("QueryServiceStatusEx");
    } else {
      PrintStatus(name, st, verb == "queryex");
    }
  } else if (verb == "start") {
    // Returns without waiting for the service to run. The state printed below is fixed text, so a
    // caller that needs RUNNING has to query for it.
    if (!StartServiceW(svc, 0, nullptr)) {
      rc = Fail("StartService");
    } else {
      std::printf("\nSERVICE_NAME: %s\n        STATE              : 2  START_PENDING\n", name.c_str());
    }
  } else if (verb == "stop") {
    SERVICE_STATUS st{};
    // Stopping a service that is not running fails here with 1062. On success the printed state is
    // again fixed, not taken from st.
    if (!ControlService(svc, SERVICE_CONTROL_STOP, &st)) {
      rc = Fail("ControlService");
    } else {
      std::printf("\nSERVICE_NAME: %s\n        STATE              : 3  STOP_PENDING\n", name.c_str());
    }
  } else {
    // Reached only once the service has opened; an unknown verb on a missing service reports the
    // OpenService error instead. The verb is shown as typed, not lowercased.
    std::printf("[SC] unsupported command %s\n", args[0].c_str());
    rc = 1;
  }
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return rc;
#else
  (void)argv0;
  std::printf("[SC] not available here\n");
  return 1;
#endif
}
