#include "internal/prep/prep.h"

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/rfc3339.h"
#include "internal/base/text.h"

namespace orvid::prep {
namespace {

bool Blank(const std::string& s) { return base::TrimSpace(s).empty(); }

Step Make(const char* id, std::string label, const char* status, std::string error = {}) {
  return Step{id, std::move(label), status, std::move(error)};
}

Step stepAgent(const Input& in, const std::string& bind_request) {
  const std::string label = "Агент online / версия";
  if (in.AgentOnline && !in.AgentVersion.empty()) return Make("agent_online", "Агент online · v" + in.AgentVersion, "done");
  if (in.AgentOnline) return Make("agent_online", label, "done");
  if (in.Paired && in.LastError.empty()) return Make("agent_online", label, "running", "подключение к серверу…");
  if (in.Paired && !Blank(in.LastError)) return Make("agent_online", label, "failed", in.LastError);
  if (in.Paired) return Make("agent_online", label, "failed", "нет связи с сервером");
  return Make("agent_online", label, "failed", bind_request);
}

Step stepBundle(const Input& in, const std::string& s, const std::string& bind_request) {
  const std::string label =
      in.RDVersion.empty() ? "Orvid RD (RustDesk OSS)" : "Orvid RD (RustDesk OSS) · v" + in.RDVersion;
  const bool failed_word = s == "error" || s == "failed";
  if (in.RDInstalled && in.IsAdmin && in.NeedsUpgrade)
    return Make("rd_bundle", label, "running", "рекомендуется обновить RD (connect всё равно возможен)");
  if (in.RDInstalled) return Make("rd_bundle", label, "done");
  if (in.SetupRunning && !Blank(in.SetupError)) return Make("rd_bundle", label, "running", in.SetupError);
  if (in.SetupRunning) return Make("rd_bundle", label, "running", "установка Orvid RD…");
  if (in.Paired && !Blank(in.SetupError)) return Make("rd_bundle", label, "failed", in.SetupError);
  if (in.Paired && failed_word && !Blank(in.LastError)) return Make("rd_bundle", label, "failed", in.LastError);
  if (in.Paired && failed_word) return Make("rd_bundle", label, "failed", "ошибка установки Orvid RD");
  if (in.Paired) return Make("rd_bundle", label, "pending", "ожидание автоматической установки…");
  return Make("rd_bundle", label, "pending", bind_request);
}

// What keeps engineers from reaching a running copy at all: its server key
// is not the service's, or it registers with another server.
std::string Unreachable(const Input& in, const std::string& s) {
  if (s == "key_mismatch") return "ключ ≠ сервер — нужен UAC «Обновить RD»";
  if (in.ForeignHostSet) {
    const std::string shown = Blank(in.ForeignHost) ? "публичный / не задан" : in.ForeignHost;
    return "Orvid RD не на нашем сервере (сейчас: " + shown + ") — агент перенастроит";
  }
  return {};
}

Step stepServer(const Input& in, const std::string& s) {
  const std::string label = "Сервер host+key / процесс RD";
  if (!in.Blocker.empty() && !in.RDRunning) return Make("rd_server", label, "failed", in.Blocker);
  if (in.SetupRunning && !in.RDRunning) return Make("rd_server", label, "running");
  // A running process is not a server engineers reach: the key and the host come first.
  if (std::string why = Unreachable(in, s); !why.empty()) return Make("rd_server", label, "failed", why);
  if (in.RDRunning || in.RDReady || s == "ready" || s == "outbound_ok" || (in.IsAdmin && in.OutboundOK))
    return Make("rd_server", label, "done");
  if (!in.ServerError.empty()) return Make("rd_server", label, "failed", in.ServerError);
  if (in.RDInstalled) return Make("rd_server", label, "running");
  return Make("rd_server", label, "pending");
}

Step stepID(const Input& in) {
  // Engineers dialling the platform's ID reach nobody: not done, whatever the file says.
  if (!in.IsAdmin && !in.GhostID.empty()) return Make("rd_id", "RustDesk ID", "failed", in.GhostID);
  if (in.IsAdmin && in.RDIDValid && !in.RDID.empty()) return Make("rd_id", "RustDesk ID · " + in.RDID + " (outbound)", "done");
  if (in.IsAdmin) return Make("rd_id", "RustDesk ID · не обязателен (инженер / outbound)", "done");
  if (in.RDIDValid && !in.RDID.empty()) return Make("rd_id", "RustDesk ID · " + in.RDID, "done");
  if (in.RDInstalled || in.RDRunning) return Make("rd_id", "RustDesk ID", "running", "ждём ID от RD");
  return Make("rd_id", "RustDesk ID", "pending");
}

Step stepPassword(const Input& in) {
  if (in.IsAdmin) return Make("rd_password", "Unattended-пароль · не требуется (режим инженера)", "done");
  if (in.RDInstalled) return Make("rd_password", "Пароль · не нужен (режим «Принять»)", "done");
  return Make("rd_password", "Пароль · не нужен (режим «Принять»)", "pending", "сначала установка Orvid RD");
}

Step stepSecurity(const Input& in) {
  if (in.IsAdmin) return Make("rd_security", "Режим · не требуется (инженер / outbound)", "done");
  if (in.RDInstalled && !in.SecurityWaits.empty()) {
    return Make("rd_security", "Режим: click («Принять») · полный доступ", "pending", in.SecurityWaits);
  }
  if (in.RDInstalled) return Make("rd_security", "Режим: click («Принять») · полный доступ", "done");
  return Make("rd_security", "Режим: click («Принять») · полный доступ", "pending", "сначала установка Orvid RD");
}

Step stepReady(const Input& in, const std::string& s) {
  const std::string label = "Итог: подключение через «Принять» на клиенте";
  if (!in.RDInstalled) return Make("ready", label, "pending", "ждём установку Orvid RD");
  if (!in.IsAdmin && !in.GhostID.empty()) return Make("ready", label, "failed", in.GhostID);
  if (std::string why = Unreachable(in, s); !why.empty()) return Make("ready", label, "failed", why);
  if (in.RDReady || s == "ready" || (in.RDIDValid && in.RDRunning)) return Make("ready", label, "done");
  return Make("ready", label, "running", "ждём Orvid RD --server");
}

}  // namespace

Checklist Build(const Input& in, const std::string& public_host) {
  const std::string s = base::ToLower(base::TrimSpace(in.RDStatus));
  const std::string bind_request = "подтвердите привязку в браузере (" + public_host + ")";
  Checklist c;
  c.Steps = {stepAgent(in, bind_request), stepBundle(in, s, bind_request), stepServer(in, s), stepID(in),
             stepPassword(in), stepSecurity(in), stepReady(in, s)};
  c.UpdatedAt = base::FormatRFC3339UTC(base::Now());
  return c;
}

nlohmann::json ToReport(const Checklist& c) {
  nlohmann::json steps = nlohmann::json::array();
  for (const Step& st : c.Steps) {
    nlohmann::json m{{"id", st.ID}, {"label", st.Label}, {"status", st.Status}};
    if (!st.Error.empty()) m["error"] = st.Error;
    steps.push_back(std::move(m));
  }
  return nlohmann::json{{"steps", std::move(steps)}, {"updated_at", c.UpdatedAt}};
}

}  // namespace orvid::prep
