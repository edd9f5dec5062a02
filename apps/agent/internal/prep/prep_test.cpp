#include "internal/prep/prep.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace orvid::prep {
namespace {

const Step& Find(const Checklist& c, const std::string& id) {
  for (const auto& s : c.Steps)
    if (s.ID == id) return s;
  static Step none;
  ADD_FAILURE() << "no step " << id;
  return none;
}

TEST(Prep, StepsFollowTheirTables) {
  const std::string bind = "подтвердите привязку в браузере (platform.test)";
  struct Case {
    const char* what;
    std::function<void(Input&)> set;
    const char* step;
    std::string label, status, error;
  };
  const Case cases[] = {
      {"unbound offline agent", [](Input&) {}, "agent_online", "Агент online / версия", "failed", bind},
      {"unbound: bundle waits for binding", [](Input&) {}, "rd_bundle", "Orvid RD (RustDesk OSS)", "pending", bind},
      {"online with version", [](Input& i) { i.AgentOnline = true, i.AgentVersion = "1.2.3"; }, "agent_online",
       "Агент online · v1.2.3", "done", ""},
      {"bound, no error yet", [](Input& i) { i.Paired = true; }, "agent_online", "Агент online / версия", "running",
       "подключение к серверу…"},
      {"bound, blank error", [](Input& i) { i.Paired = true, i.LastError = "  "; }, "agent_online",
       "Агент online / версия", "failed", "нет связи с сервером"},
      {"bound, error kept as is", [](Input& i) { i.Paired = true, i.LastError = " 502 "; }, "agent_online",
       "Агент online / версия", "failed", " 502 "},
      {"engineer needing upgrade", [](Input& i) { i.RDInstalled = i.IsAdmin = i.NeedsUpgrade = true, i.RDVersion = "1.4"; },
       "rd_bundle", "Orvid RD (RustDesk OSS) · v1.4", "running", "рекомендуется обновить RD (connect всё равно возможен)"},
      {"client needing upgrade", [](Input& i) { i.RDInstalled = i.NeedsUpgrade = true; }, "rd_bundle",
       "Orvid RD (RustDesk OSS)", "done", ""},
      {"setup running with its error", [](Input& i) { i.SetupRunning = true, i.SetupError = "download 404"; }, "rd_bundle",
       "Orvid RD (RustDesk OSS)", "running", "download 404"},
      {"setup running", [](Input& i) { i.SetupRunning = true; }, "rd_bundle", "Orvid RD (RustDesk OSS)", "running",
       "установка Orvid RD…"},
      {"failed status with last error", [](Input& i) { i.Paired = true, i.RDStatus = " Failed ", i.LastError = "x"; },
       "rd_bundle", "Orvid RD (RustDesk OSS)", "failed", "x"},
      {"failed status", [](Input& i) { i.Paired = true, i.RDStatus = "error"; }, "rd_bundle", "Orvid RD (RustDesk OSS)",
       "failed", "ошибка установки Orvid RD"},
      {"bound, waiting", [](Input& i) { i.Paired = true; }, "rd_bundle", "Orvid RD (RustDesk OSS)", "pending",
       "ожидание автоматической установки…"},
      {"setup running, server down", [](Input& i) { i.SetupRunning = true, i.RDStatus = "ready"; }, "rd_server",
       "Сервер host+key / процесс RD", "running", ""},
      {"key mismatch in capitals", [](Input& i) { i.RDInstalled = true, i.RDStatus = "  KEY_MISMATCH "; }, "rd_server",
       "Сервер host+key / процесс RD", "failed", "ключ ≠ сервер — нужен UAC «Обновить RD»"},
      {"key mismatch with the copy running", [](Input& i) { i.RDRunning = true, i.RDStatus = "key_mismatch"; },
       "rd_server", "Сервер host+key / процесс RD", "failed", "ключ ≠ сервер — нужен UAC «Обновить RD»"},
      {"key mismatch, copy running, valid id: no summary",
       [](Input& i) { i.RDInstalled = i.RDRunning = i.RDIDValid = true, i.RDID = "ov1234", i.RDStatus = "key_mismatch"; },
       "ready", "Итог: подключение через «Принять» на клиенте", "failed", "ключ ≠ сервер — нужен UAC «Обновить RD»"},
      {"foreign host, copy running", [](Input& i) { i.RDRunning = true, i.ForeignHostSet = true, i.ForeignHost = "rs-ny.rustdesk.com"; },
       "rd_server", "Сервер host+key / процесс RD", "failed",
       "Orvid RD не на нашем сервере (сейчас: rs-ny.rustdesk.com) — агент перенастроит"},
      {"public server, ready copy: no summary",
       [](Input& i) { i.RDInstalled = i.RDRunning = i.RDReady = i.RDIDValid = i.ForeignHostSet = true, i.RDID = "ov1234"; },
       "ready", "Итог: подключение через «Принять» на клиенте", "failed",
       "Orvid RD не на нашем сервере (сейчас: публичный / не задан) — агент перенастроит"},
      {"engineer outbound ok", [](Input& i) { i.IsAdmin = i.OutboundOK = true; }, "rd_server",
       "Сервер host+key / процесс RD", "done", ""},
      {"server error", [](Input& i) { i.RDInstalled = true, i.ServerError = "no start"; }, "rd_server",
       "Сервер host+key / процесс RD", "failed", "no start"},
      {"installed, server coming", [](Input& i) { i.RDInstalled = true; }, "rd_server", "Сервер host+key / процесс RD",
       "running", ""},
      {"blocked during a setup", [](Input& i) { i.RDInstalled = i.SetupRunning = true, i.Blocker = "другой RustDesk"; },
       "rd_server", "Сервер host+key / процесс RD", "failed", "другой RustDesk"},
      {"valid id", [](Input& i) { i.RDIDValid = true, i.RDID = "123456789"; }, "rd_id", "RustDesk ID · 123456789", "done",
       ""},
      {"ghost id", [](Input& i) { i.RDInstalled = i.RDRunning = i.RDIDValid = true, i.RDID = "ov1", i.GhostID = "ghost"; },
       "rd_id", "RustDesk ID", "failed", "ghost"},
      {"engineer with id", [](Input& i) { i.IsAdmin = i.RDIDValid = true, i.RDID = "42"; }, "rd_id",
       "RustDesk ID · 42 (outbound)", "done", ""},
      {"engineer without id", [](Input& i) { i.IsAdmin = true; }, "rd_id",
       "RustDesk ID · не обязателен (инженер / outbound)", "done", ""},
      {"invalid id on a present copy", [](Input& i) { i.RDInstalled = true, i.RDID = "junk"; }, "rd_id", "RustDesk ID",
       "running", "ждём ID от RD"},
      {"password before install", [](Input&) {}, "rd_password", "Пароль · не нужен (режим «Принять»)", "pending",
       "сначала установка Orvid RD"},
      {"engineer password", [](Input& i) { i.IsAdmin = true; }, "rd_password",
       "Unattended-пароль · не требуется (режим инженера)", "done", ""},
      {"security installed", [](Input& i) { i.RDInstalled = true; }, "rd_security",
       "Режим: click («Принять») · полный доступ", "done", ""},
      {"security write waiting", [](Input& i) { i.RDInstalled = true, i.SecurityWaits = "ждёт перезапуска Orvid RD"; },
       "rd_security", "Режим: click («Принять») · полный доступ", "pending", "ждёт перезапуска Orvid RD"},
      {"ready before install", [](Input& i) { i.RDReady = true; }, "ready",
       "Итог: подключение через «Принять» на клиенте", "pending", "ждём установку Orvid RD"},
      {"ready by id and server", [](Input& i) { i.IsAdmin = i.RDInstalled = i.RDIDValid = i.RDRunning = true; }, "ready",
       "Итог: подключение через «Принять» на клиенте", "done", ""},
      {"ready under a ghost id", [](Input& i) { i.RDInstalled = i.RDReady = i.RDIDValid = i.RDRunning = true, i.GhostID = "ghost"; },
       "ready", "Итог: подключение через «Принять» на клиенте", "failed", "ghost"},
      {"waiting for server", [](Input& i) { i.RDInstalled = true; }, "ready",
       "Итог: подключение через «Принять» на клиенте", "running", "ждём Orvid RD --server"},
  };
  for (const auto& c : cases) {
    Input in;
    c.set(in);
    auto list = Build(in, "platform.test");
    ASSERT_EQ(list.Steps.size(), 7u);
    const Step& s = Find(list, c.step);
    EXPECT_EQ(s.Label, c.label) << c.what;
    EXPECT_EQ(s.Status, c.status) << c.what;
    EXPECT_EQ(s.Error, c.error) << c.what;
  }
}

TEST(Prep, ReportHasSevenStepsInOrderAndLeavesEmptyErrorsOut) {
  Input in;
  in.AgentOnline = in.RDInstalled = in.RDRunning = in.RDIDValid = true;
  in.RDID = "1";
  auto j = ToReport(Build(in, "h"));
  const char* order[] = {"agent_online", "rd_bundle", "rd_server", "rd_id", "rd_password", "rd_security", "ready"};
  ASSERT_EQ(j["steps"].size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(j["steps"][i]["id"], order[i]);
    EXPECT_EQ(j["steps"][i]["status"], "done") << order[i];
    EXPECT_FALSE(j["steps"][i].contains("error")) << order[i];
  }
  std::string at = j["updated_at"];
  EXPECT_EQ(at.size(), 20u) << at;
  EXPECT_EQ(at.back(), 'Z');
}

}  // namespace
}  // namespace orvid::prep
