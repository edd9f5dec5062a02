// Services as records in services.json under the stand-in root: registration,
// configuration and state; starting one records it as running without
// running a process.
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/sys/files.h"
#include "internal/sys/known_folders.h"
#include "internal/sys/service.h"

namespace orvid::sys::service {

namespace {

using json = nlohmann::json;
// Held across each load, change and save: a save rewrites the whole file, so two changes at once
// would lose one of them.
std::mutex g_mu;

std::filesystem::path File() { return StandInRoot() / "services.json"; }

// A file that cannot be read, does not parse (the false turns off exceptions) or holds no object
// counts as having no services, so callers need no error path here.
json Load() {
  auto data = ReadFile(File());
  if (!data) return json::object();
  auto j = json::parse(*data, nullptr, false);
  return j.is_object() ? j : json::object();
}

base::Status Save(const json& j) { return WriteFileAtomic(File(), j.dump(2), 0600); }

// The unexpected converts to a Status as well as to any Result, so every lookup here reports an
// unknown name with the same kind.
std::unexpected<base::Error> Missing(const std::string& name) {
  return base::FailKind(std::string(base::kNotFound), "OpenService: " + name + ": the service does not exist");
}

// An empty account is written out as LocalSystem, so QueryConfig later returns that name and not
// the empty string that was passed in.
json Encode(const Config& c) {
  return json{{"type", c.service_type},   {"start", c.start_type},   {"error", c.error_control},
              {"path", c.binary_path},    {"group", c.load_order_group}, {"deps", c.dependencies},
              {"account", c.account.empty() ? "LocalSystem" : c.account}, {"display", c.display_name},
              {"description", c.description}};
}

}  // namespace

base::Status Connect() { return base::Ok(); }

base::Status Create(const std::string& name, const Config& c) {
  std::lock_guard lk(g_mu);
  json j = Load();
  if (j.contains(name)) return base::Fail("CreateService: " + name + ": the service already exists");
  j[name] = json{{"config", Encode(c)}, {"state", static_cast<int>(State::Stopped)}};
  return Save(j);
}

base::Result<Config> QueryConfig(const std::string& name) {
  std::lock_guard lk(g_mu);
  json j = Load();
  if (!j.contains(name)) return Missing(name);
  // A key absent from the record falls back to the default given here; for the three numbers that
  // is the default of Config itself.
  const json& c = j[name]["config"];
  Config out;
  out.service_type = c.value("type", kOwnProcess);
  out.start_type = c.value("start", kAutoStart);
  out.error_control = c.value("error", kErrorIgnore);
  out.binary_path = c.value("path", "");
  out.load_order_group = c.value("group", "");
  out.dependencies = c.value("deps", std::vector<std::string>{});
  out.account = c.value("account", "");
  out.display_name = c.value("display", "");
  out.description = c.value("description", "");
  return out;
}

base::Status ChangeConfig(const std::string& name, const Config& c) {
  std::lock_guard lk(g_mu);
  json j = Load();
  if (!j.contains(name)) return Missing(name);
  // Taken before the record is overwritten, because Encode turns an empty account into
  // LocalSystem. A service registered under "svc" thus stays under "svc" when the new config names
  // no account.
  std::string account = j[name]["config"].value("account", "LocalSystem");
  j[name]["config"] = Encode(c);
  if (c.account.empty()) j[name]["config"]["account"] = account;
  return Save(j);
}

base::Status SetRestartActions(const std::string& name, const std::vector<std::uint32_t>& delays_ms,
                               std::uint32_t reset_seconds) {
  std::lock_guard lk(g_mu);
  json j = Load();
  if (!j.contains(name)) return Missing(name);
  // Kept beside "config", not inside it, so that ChangeConfig, which replaces that whole object,
  // leaves the restart settings as they were.
  j[name]["restart_ms"] = delays_ms;
  j[name]["reset_s"] = reset_seconds;
  return Save(j);
}

namespace {
base::Status SetState(const std::string& name, State s) {
  std::lock_guard lk(g_mu);
  json j = Load();
  if (!j.contains(name)) return Missing(name);
  j[name]["state"] = static_cast<int>(s);
  return Save(j);
}
}  // namespace

base::Status Start(const std::string& name) {
  {
    // The inner scope releases the mutex before SetState locks it again; std::mutex is not
    // recursive. An unknown name passes this check and gets its not-found error from SetState.
    std::lock_guard lk(g_mu);
    json j = Load();
    if (j.contains(name) && j[name].value("state", 1) == static_cast<int>(State::Running)) {
      return base::Fail("StartService: An instance of the service is already running (1056)");
    }
  }
  return SetState(name, State::Running);
}

base::Status SendStop(const std::string& name) { return SetState(name, State::Stopped); }

base::Result<State> QueryState(const std::string& name) {
  std::lock_guard lk(g_mu);
  json j = Load();
  if (!j.contains(name)) return Missing(name);
  return static_cast<State>(j[name].value("state", 1));
}

// The state is queried only so that an unknown name gives the not-found error; a known service has
// no process, hence 0.
base::Result<int> QueryPid(const std::string& name) {
  auto st = QueryState(name);
  if (!st) return std::unexpected(st.error());
  return 0;
}

base::Status Delete(const std::string& name) {
  std::lock_guard lk(g_mu);
  json j = Load();
  if (!j.contains(name)) return Missing(name);
  j.erase(name);
  return Save(j);
}

base::Status RunDispatcher(const std::string&, std::function<void(Session&)>) {
  return base::FailKind(std::string(kNotService), "not started by the service manager");
}

}  // namespace orvid::sys::service
