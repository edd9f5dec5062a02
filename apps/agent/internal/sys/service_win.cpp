/*
 * Wraps the Win32 service calls and runs this process as a service. The managing functions each
 * open the manager and then the service with just the rights they need, and Sc closes both handles
 * on every return path. When running as a service, RunDispatcher stores the name and body in
 * globals, and Windows calls ServiceMain on a thread of its own. Control requests reach Handler,
 * which queues them in the WinSession; the body takes them out with Next and answers with Report.
 * The body has to return for the service to be reported stopped.
 */
#include "internal/sys/win_util.h"
// <windows.h> first: the other Win32 headers need its types.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/base/utf.h"
#include "internal/sys/service.h"

namespace orvid::sys::service {

namespace {

// Sole owner of a service or manager handle. Moving empties the source and copying is deleted, so
// a handle is closed once; this is what lets Manager and Open return one by value.
class Sc {
 public:
  explicit Sc(SC_HANDLE h = nullptr) : h_(h) {}
  ~Sc() {
    if (h_) CloseServiceHandle(h_);
  }
  Sc(Sc&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Sc(const Sc&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The readable message is wrapped around a cause of kind kSCMConnect, so callers can tell a failed
// connection from a failure of the service itself. The default access suits Create; other callers
// pass SC_MANAGER_CONNECT.
base::Result<Sc> Manager(DWORD access = SC_MANAGER_ALL_ACCESS) {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, access);
  if (!m) {
    DWORD code = GetLastError();
    return base::Fail(base::Error::WithCause("OpenSCManager: " + detail::WinMessage(code),
                                             base::Error::Kind(std::string(kSCMConnect), detail::WinMessage(code))));
  }
  return Sc(m);
}

// The manager handle closes on return, while the service handle stays usable without it. Only a
// service that does not exist gets the kind kNotFound; denied access, for one, comes back as a
// plain error.
base::Result<Sc> Open(const std::string& name, DWORD access, DWORD manager_access = SC_MANAGER_CONNECT) {
  auto m = Manager(manager_access);
  if (!m) return std::unexpected(m.error());
  SC_HANDLE s = OpenServiceW(m->get(), base::Widen(name).c_str(), access);
  if (!s) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
      return base::FailKind(std::string(base::kNotFound), "OpenService: " + detail::WinMessage(code));
    }
    return base::Fail(detail::WinError("OpenService", code));
  }
  return Sc(s);
}

// Builds the list form Win32 expects: each item ends in a null and one more null ends the list.
// {"A", "B"} becomes A, 0, B, 0, 0; no items gives a lone null, which reads as an empty list.
std::wstring Multi(const std::vector<std::string>& items) {
  std::wstring out;
  for (const auto& i : items) {
    out += base::Widen(i);
    out.push_back(L'\0');
  }
  out.push_back(L'\0');
  return out;
}

base::Status SetDescription(SC_HANDLE s, const std::string& text) {
  // The struct takes a non-const pointer, hence the local copy. Empty text still gives a non-null
  // pointer, which makes Windows remove the description; a null one would leave it unchanged.
  std::wstring w = base::Widen(text);
  SERVICE_DESCRIPTIONW d{w.data()};
  if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d)) return base::Fail(detail::LastError("description"));
  return base::Ok();
}

}  // namespace

base::Status Connect() {
  auto m = Manager(SC_MANAGER_CONNECT);
  if (!m) return std::unexpected(m.error());
  return base::Ok();
}

base::Status Create(const std::string& name, const Config& c) {
  auto m = Manager();
  if (!m) return std::unexpected(m.error());
  std::wstring deps = Multi(c.dependencies);
  std::wstring account = base::Widen(c.account), group = base::Widen(c.load_order_group);
  // Null stands for "none" in the group and dependencies, and for LocalSystem in the account. The
  // other nulls are the tag and the password.
  SC_HANDLE s = CreateServiceW(m->get(), base::Widen(name).c_str(), base::Widen(c.display_name).c_str(),
                               SERVICE_ALL_ACCESS, c.service_type, c.start_type, c.error_control,
                               base::Widen(c.binary_path).c_str(), group.empty() ? nullptr : group.c_str(), nullptr,
                               c.dependencies.empty() ? nullptr : deps.c_str(),
                               account.empty() ? nullptr : account.c_str(), nullptr);
  if (!s) return base::Fail(detail::LastError("CreateService"));
  Sc h(s);
  // The service already exists at this point, so a description that cannot be set does not turn
  // the creation into an error.
  if (!c.description.empty()) (void)SetDescription(s, c.description);
  return base::Ok();
}

base::Result<Config> QueryConfig(const std::string& name) {
  auto s = Open(name, SERVICE_QUERY_CONFIG);
  if (!s) return std::unexpected(s.error());
  DWORD need = 0;
  // Called without a buffer, this fails by design and only reports the size needed; a size still
  // at 0 means it failed for another reason.
  QueryServiceConfigW(s->get(), nullptr, 0, &need);
  if (need == 0) return base::Fail(detail::LastError("QueryServiceConfig"));
  // Larger than the struct: the strings its pointers refer to lie in the same block, so they are
  // copied out before buf goes away.
  std::string buf(need, '\0');
  auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(s->get(), q, need, &need)) return base::Fail(detail::LastError("QueryServiceConfig"));
  Config c;
  c.service_type = q->dwServiceType;
  c.start_type = q->dwStartType;
  c.error_control = q->dwErrorControl;
  c.binary_path = q->lpBinaryPathName ? base::Narrow(q->lpBinaryPathName) : "";
  c.load_order_group = q->lpLoadOrderGroup ? base::Narrow(q->lpLoadOrderGroup) : "";
  // Steps over each item and its null until an empty item. For A, 0, B, 0, 0 the pointer goes from
  // 0 to 2 to 4 and stops there.
  for (const wchar_t* d = q->lpDependencies; d && *d; d += wcslen(d) + 1) c.dependencies.push_back(base::Narrow(d));
  c.account = q->lpServiceStartName ? base::Narrow(q->lpServiceStartName) : "";
  c.display_name = q->lpDisplayName ? base::Narrow(q->lpDisplayName) : "";
  // Read by a second call of the same two-step kind. A failure here leaves the description empty
  // and the rest of the config is still returned.
  DWORD dneed = 0;
  QueryServiceConfig2W(s->get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &dneed);
  if (dneed > 0) {
    std::string dbuf(dneed, '\0');
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
    if (QueryServiceConfig2W(s->get(), SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(d), dneed, &dneed) &&
        d->lpDescription) {
      c.description = base::Narrow(d->lpDescription);
    }
  }
  return c;
}

base::Status ChangeConfig(const std::string& name, const Config& c) {
  auto s = Open(name, SERVICE_CHANGE_CONFIG);
  if (!s) return std::unexpected(s.error());
  std::wstring deps = Multi(c.dependencies);
  std::wstring account = base::Widen(c.account);
  // Here null means "leave as it is", unlike in Create. The group and dependencies are therefore
  // passed even when empty, which clears them, and only an empty account becomes null and keeps
  // the present one.
  if (!ChangeServiceConfigW(s->get(), c.service_type, c.start_type, c.error_control, base::Widen(c.binary_path).c_str(),
                            base::Widen(c.load_order_group).c_str(), nullptr, deps.c_str(),
                            account.empty() ? nullptr : account.c_str(), nullptr,
                            base::Widen(c.display_name).c_str())) {
    return base::Fail(detail::LastError("ChangeServiceConfig"));
  }
  // A separate call, so if it fails the settings above have already been changed.
  return SetDescription(s->get(), c.description);
}

base::Status SetRestartActions(const std::string& name, const std::vector<std::uint32_t>& delays_ms,
                               std::uint32_t reset_seconds) {
  // Windows asks for SERVICE_START as well when an action restarts the service.
  auto s = Open(name, SERVICE_CHANGE_CONFIG | SERVICE_START);
  if (!s) return std::unexpected(s.error());
  std::vector<SC_ACTION> actions;
  // Delays are in milliseconds, the reset period below in seconds. The last action repeats: with
  // {1000, 5000} the first failure waits one second, the second and later ones five.
  for (auto d : delays_ms) actions.push_back({SC_ACTION_RESTART, d});
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = reset_seconds;
  fa.cActions = static_cast<DWORD>(actions.size());
  fa.lpsaActions = actions.data();
  if (!ChangeServiceConfig2W(s->get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    return base::Fail(detail::LastError("failure actions"));
  }
  return base::Ok();
}

// Success means the start was accepted, not that the service is up; it may still be StartPending,
// which QueryState shows.
base::Status Start(const std::string& name) {
  auto s = Open(name, SERVICE_START);
  if (!s) return std::unexpected(s.error());
  if (!StartServiceW(s->get(), 0, nullptr)) return base::Fail(detail::LastError("StartService"));
  return base::Ok();
}

// Only sends the request and does not wait for the service to stop. The status that ControlService
// fills in is not used.
base::Status SendStop(const std::string& name) {
  auto s = Open(name, SERVICE_STOP);
  if (!s) return std::unexpected(s.error());
  SERVICE_STATUS st{};
  if (!ControlService(s->get(), SERVICE_CONTROL_STOP, &st)) return base::Fail(detail::LastError("ControlService"));
  return base::Ok();
}

namespace {
base::Result<SERVICE_STATUS_PROCESS> QueryProcess(const std::string& name) {
  auto s = Open(name, SERVICE_QUERY_STATUS);
  if (!s) return std::unexpected(s.error());
  SERVICE_STATUS_PROCESS p{};
  DWORD need = 0;
  if (!QueryServiceStatusEx(s->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&p), sizeof p, &need)) {
    return base::Fail(detail::LastError("QueryServiceStatusEx"));
  }
  return p;
}
}  // namespace

base::Result<State> QueryState(const std::string& name) {
  auto p = QueryProcess(name);
  if (!p) return std::unexpected(p.error());
  // The cast holds because the values of State, 1 to 7, are those of the Win32 SERVICE_ states.
  return static_cast<State>(p->dwCurrentState);
}

base::Result<int> QueryPid(const std::string& name) {
  auto p = QueryProcess(name);
  if (!p) return std::unexpected(p.error());
  return static_cast<int>(p->dwProcessId);
}

// Windows only marks the service for deletion; it goes once it has stopped and all open handles to
// it are closed.
base::Status Delete(const std::string& name) {
  auto s = Open(name, DELETE);
  if (!s) return std::unexpected(s.error());
  if (!DeleteService(s->get())) return base::Fail(detail::LastError("DeleteService"));
  return base::Ok();
}

// ---- running as a service ---------------------------------------------------

namespace {

// Links two threads: Handler pushes requests, the body takes them in order of arrival. The mutex
// guards only the queue; handle is set before the body runs.
class WinSession final : public Session {
 public:
  SERVICE_STATUS_HANDLE handle = nullptr;
  void Report(State state, std::uint32_t accepts) override {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = static_cast<DWORD>(state);
    st.dwControlsAccepted = accepts;
    // Pending states promise progress within 10 seconds and raise the checkpoint, so a body that
    // takes longer must report again. StartPending twice, Running, then StopPending gives
    // checkpoints 1, 2, 0, 3.
    st.dwWaitHint = state == State::StartPending || state == State::StopPending ? 10000 : 0;
    st.dwCheckPoint = st.dwWaitHint ? ++checkpoint_ : 0;
    SetServiceStatus(handle, &st);
  }
  Request Next() override {
    std::unique_lock lk(mu_);
    // The predicate covers a request pushed before the wait began as well as spurious wake-ups.
    cv_.wait(lk, [&] { return !queue_.empty(); });
    Request r = queue_.front();
    queue_.pop_front();
    return r;
  }
  void Push(Request r) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(r);
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> queue_;
  DWORD checkpoint_ = 0;
};

std::wstring g_name;
std::function<void(Session&)> g_body;

// Windows expects a quick return from here, so the request is only queued and the body does the
// work on its own thread.
DWORD WINAPI Handler(DWORD control, DWORD event_type, LPVOID, LPVOID context) {
  auto* session = static_cast<WinSession*>(context);
  Request r;
  r.event_type = event_type;
  switch (control) {
    case SERVICE_CONTROL_STOP: r.cmd = Request::Cmd::Stop; break;
    case SERVICE_CONTROL_SHUTDOWN: r.cmd = Request::Cmd::Shutdown; break;
    case SERVICE_CONTROL_SESSIONCHANGE: r.cmd = Request::Cmd::SessionChange; break;
    case SERVICE_CONTROL_INTERROGATE: r.cmd = Request::Cmd::Interrogate; break;
    default: r.cmd = Request::Cmd::Other;
  }
  session->Push(r);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  WinSession session;
  session.handle = RegisterServiceCtrlHandlerExW(g_name.c_str(), Handler, &session);
  // Without a handle no state can be reported, so the body is not run.
  if (!session.handle) return;
  if (g_body) g_body(session);
  // Must come after the body: once the service is reported stopped, the dispatcher call in
  // RunDispatcher returns and the process may end.
  session.Report(State::Stopped, 0);
}

}  // namespace

base::Status RunDispatcher(const std::string& name, std::function<void(Session&)> body) {
  // Both globals are set before the dispatcher starts, because ServiceMain has no parameter to
  // receive them and reads them on another thread.
  g_name = base::Widen(name);
  g_body = std::move(body);
  SERVICE_TABLE_ENTRYW table[] = {{g_name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD code = GetLastError();
    // This is the code Windows gives when the program was started by hand, for example from a
    // console, so the caller can go on as an ordinary program.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      return base::FailKind(std::string(kNotService), "StartServiceCtrlDispatcher: " + detail::WinMessage(code));
    }
    return base::Fail(detail::WinError("StartServiceCtrlDispatcher", code));
  }
  return base::Ok();
}

}  // namespace orvid::sys::service
