// The service control manager: registering, configuring, starting, stopping
// and querying a service, and running this process as one.
//
// Errors of connecting to the manager carry the kind kSCMConnect; a service
// that does not exist gives base::kNotFound. The stand-in keeps services as
// records in services.json under the stand-in root (no process is started)
// and never runs as a service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace orvid::sys::service {

inline constexpr std::string_view kSCMConnect = "scm_connect";
inline constexpr std::string_view kNotService = "not_service";

enum class State : std::uint32_t {
  Stopped = 1, StartPending = 2, StopPending = 3, Running = 4, ContinuePending = 5, PausePending = 6, Paused = 7
};

inline constexpr std::uint32_t kOwnProcess = 0x10;
inline constexpr std::uint32_t kAutoStart = 2;
inline constexpr std::uint32_t kErrorIgnore = 0;
// Accepted controls: stop 0x1, shutdown 0x4, session change 0x80.
inline constexpr std::uint32_t kAcceptStop = 0x1, kAcceptShutdown = 0x4, kAcceptSessionChange = 0x80;

struct Config {
  std::uint32_t service_type = kOwnProcess;
  std::uint32_t start_type = kAutoStart;
  std::uint32_t error_control = kErrorIgnore;
  std::string binary_path;  // the whole command line
  std::string load_order_group;
  std::vector<std::string> dependencies;
  std::string account;  // empty: LocalSystem
  std::string display_name;
  std::string description;
};

[[nodiscard]] base::Status Connect();
[[nodiscard]] base::Status Create(const std::string& name, const Config& config);
[[nodiscard]] base::Result<Config> QueryConfig(const std::string& name);
// Writes every field of config (the account only when not empty).
[[nodiscard]] base::Status ChangeConfig(const std::string& name, const Config& config);
// Restart after each delay in turn; the failure count resets after reset_seconds.
[[nodiscard]] base::Status SetRestartActions(const std::string& name, const std::vector<std::uint32_t>& delays_ms,
                                             std::uint32_t reset_seconds);
[[nodiscard]] base::Status Start(const std::string& name);
[[nodiscard]] base::Status SendStop(const std::string& name);
[[nodiscard]] base::Result<State> QueryState(const std::string& name);
// The process ID of the running service; 0 when it runs none.
[[nodiscard]] base::Result<int> QueryPid(const std::string& name);
[[nodiscard]] base::Status Delete(const std::string& name);

// One control request from the manager.
struct Request {
  enum class Cmd { Stop, Shutdown, SessionChange, Interrogate, Other };
  Cmd cmd = Cmd::Other;
  std::uint32_t event_type = 0;
};

// What the service's body talks to while it runs.
class Session {
 public:
  virtual ~Session() = default;
  virtual void Report(State state, std::uint32_t accepts) = 0;
  // Blocks until the next control request.
  virtual Request Next() = 0;
};

// Hands the process to the service dispatcher and runs body on the service's
// thread; returns when the service has stopped. An error of kind kNotService
// when the process was not started by the service manager.
[[nodiscard]] base::Status RunDispatcher(const std::string& name, std::function<void(Session&)> body);

}  // namespace orvid::sys::service
