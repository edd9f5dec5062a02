/*
 * Turns the agent's state into the flat list of lines the status view shows. BuildStatusModel
 * picks one of three layouts: pairing, bound or not bound. The bound one is a header followed by
 * three collapsible blocks, whose own data is asked for only while they are open. The data comes
 * from ModelSource, partly through callbacks that may be unset, which Call covers with a fallback.
 * Button actions travel inside a line as one string, written by encodeStepActions and read back by
 * parseStepActions.
 */
#include "internal/ui/model.h"

#include "internal/base/text.h"

namespace orvid::ui {
namespace {

using base::TrimSpace;

statusViewLine Line(std::string kind, std::string text, std::string status = {}) {
  statusViewLine l;
  l.Kind = std::move(kind);
  l.Text = std::move(text);
  l.Status = std::move(status);
  return l;
}

// The first n code points of a UTF-8 text, and whether anything was cut.
std::string CutRunes(std::string_view s, size_t n, bool* cut) {
  size_t runes = 0, i = 0;
  while (i < s.size()) {
    // Tested only while bytes remain, so a text of exactly n characters is not reported as cut.
    if (runes == n) {
      *cut = true;
      return std::string(s.substr(0, i));
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte: 0xD0 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3. A
    // byte that is no lead byte counts as one character, so the loop still moves on.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++runes;
  }
  *cut = false;
  return std::string(s);
}

// Calls f if it is set, else returns the fallback converted to f's return type. The call inside
// decltype is not evaluated, so nothing is called or moved there.
template <class F, class... A>
auto Call(const F& f, auto fallback, A&&... a) {
  if (f) return f(std::forward<A>(a)...);
  return decltype(f(std::forward<A>(a)...))(fallback);
}

void PairingLines(const ModelSource& s, std::vector<statusViewLine>& out) {
  out.push_back(Line("section", "Подтвердите привязку в браузере"));
  out.push_back(Line("meta", "Компьютер: " + s.host));
  out.push_back(Line("tip", "Войдите или зарегистрируйтесь на " + s.siteDomain +
                                " и нажмите «Привязать этот компьютер»"));
  if (!s.notice.empty()) out.push_back(Line("notice", s.notice));
  out.push_back(Line("tip", "Не жмите «Новый код» пока входите в браузере. «Обновить агент» — без входа на сайт."));
  out.push_back(Line("tip", "Меню ниже = те же действия, что в трее"));
}

void UnboundLines(const ModelSource& s, std::vector<statusViewLine>& out) {
  out.push_back(Line("section", "ПК ещё не привязан"));
  out.push_back(Line("meta", "Компьютер: " + s.host));
  out.push_back(Line("tip", "Нажмите «Привязать ПК». Агент откроет сайт, где нужно войти и подтвердить этот ПК."));
  if (!s.notice.empty()) out.push_back(Line("notice", s.notice));
  out.push_back(Line("tip", "Если браузер закрыли или пропустили привязку, нажмите «Привязать ПК» ещё раз."));
  out.push_back(Line("tip", "«Статус» в этом режиме выдаёт новый код/ссылку, если старая привязка истекла."));
}

// The running operation in the user's words: the progress record names it by
// its id and, without a message, by an English stage word.
std::string OperationLabel(const std::string& id) {
  // An id missing here gives an empty string, which lets ProgressText go on to the next source.
  static const std::pair<const char*, const char*> kLabels[] = {
      {"configure", "Настройка"},       {"configure-browser", "Браузер"}, {"configure-sos", "СОС"},
      {"configure-crypto", "Крипто"},   {"browser-apply", "Браузер"},     {"sos-update", "Обновление СОС"},
      {"crypto-avtoken", "AvToken"},    {"crypto-avbign", "AvBign"},
  };
  for (const auto& [k, label] : kLabels)
    if (id == k) return label;
  return {};
}
std::string StageWords(const std::string& stage) {
  static const std::pair<const char*, const char*> kWords[] = {
      {"configure", "настройка"}, {"sos", "СОС"},      {"browser", "браузер"}, {"download", "загрузка"},
      {"install", "установка"},   {"done", "готово"}, {"error", "ошибка"},
  };
  for (const auto& [k, w] : kWords)
    if (stage == k) return w;
  return stage;
}

// The label is looked up by action, then by kit, and last through the source's kitLabel. Action
// "sos-update" with stage "download" and no message gives "Обновление СОС: загрузка"; without a
// label only the detail is shown.
std::string ProgressText(const WorkplaceProgress& p, const ModelSource& s) {
  std::string detail = !p.Message.empty() ? p.Message : StageWords(p.Stage);
  std::string label = OperationLabel(p.Action);
  if (label.empty() && !p.Kit.empty()) label = OperationLabel(p.Kit);
  if (label.empty() && !p.Kit.empty() && s.kitLabel) label = s.kitLabel(p.Kit);
  if (!label.empty()) return label + ": " + detail;
  return detail;
}

// Adds the row of one resource and, when it is open, its issues, the actions line and one closing
// line. An open stub gets a single tip instead.
void ResourceEntry(const ModelSource& s, const ResourceSpec& spec, std::vector<statusViewLine>& out) {
  bool expanded = Call(s.resourceExpanded, false, spec.ID);
  ResourceReport rep;
  // A closed stub needs only its title and id, so readiness is not called for it.
  if (expanded || !spec.Stub) {
    if (s.readiness) rep = s.readiness(spec.ID, expanded);
  } else {
    rep.ID = spec.ID;
    rep.Title = spec.Title;
  }
  std::string state;
  // Ready splits on the report's own status; not ready is "pending" for a stub, which cannot be
  // configured, and "warn" for the rest.
  if (rep.Ready) state = rep.Status == "warn" ? "warn" : "ok";
  else state = spec.Stub ? "pending" : "warn";

  statusViewLine row = Line("resourceRow", spec.Title, state);
  row.Expanded = expanded;
  row.ResourceID = spec.ID;
  row.CanOpen = rep.Ready;
  row.CanConfigure = !rep.Ready && !spec.Stub;
  out.push_back(row);
  if (!expanded) return;
  if (spec.Stub) {
    out.push_back(Line("prepTip", "Ресурс в разработке"));
    return;
  }
  for (const auto& is : rep.Issues) {
    statusViewLine l;
    l.Kind = "prepStep";
    l.ResourceID = spec.ID;
    if (is.OK) {
      l.Text = is.Label + " · ok";
      l.Status = "ok";
    } else {
      l.Text = is.Detail.empty() ? is.Label + " · нужно" : is.Label + " · " + is.Detail;
      l.Status = "warn";
    }
    out.push_back(l);
  }
  statusViewLine act = Line("prepStep", "Действия", "pending");
  act.ResourceID = spec.ID;
  act.CanConfigure = !rep.Ready;
  // Encoded as "configure:Настроить;configure-browser:Браузер" and so on; the ids are ones
  // OperationLabel knows.
  act.Actions = encodeStepActions({{"configure", "Настроить"},
                                   {"configure-browser", "Браузер"},
                                   {"configure-sos", "СОС"},
                                   {"configure-crypto", "Крипто"}});
  out.push_back(act);

  WorkplaceProgress p = Call(s.progress, WorkplaceProgress{});
  // A record that is no longer busy still shows while it has both a stage and a message, and then
  // takes the place of the tip.
  if (p.Busy || (!p.Stage.empty() && !p.Message.empty())) {
    statusViewLine pl = Line("progress", ProgressText(p, s), "running");
    pl.Progress = p.Percent;
    out.push_back(pl);
  } else if (rep.Ready) {
    out.push_back(Line("prepTip", "Готово — «Открыть». ЭЦП на носителе при входе."));
  } else {
    out.push_back(Line("prepTip", "«Настроить» — скачает и применит сам (крипто только если нет комплекта)."));
  }
}

void BoundLines(const ModelSource& s, std::vector<statusViewLine>& out) {
  std::vector<CheckStep> steps;
  // The checklist is shown only in the open management block, so it is not fetched otherwise.
  if (Call(s.blockExpanded, false, std::string("manage"))) steps = Call(s.checklist, std::vector<CheckStep>{});
  bool elevated = Call(s.elevated, false);
  InstallView inst = Call(s.installStatus, InstallView{}, elevated);

  std::string org(TrimSpace(s.orgName));
  // The first non-blank of organisation and display name wins; the user type decides only when
  // both are blank.
  if (org.empty()) org = std::string(TrimSpace(s.displayName));
  if (org.empty()) org = s.userType == "admin" ? "Администратор" : "Частный клиент";
  out.push_back(Line("headerOrg", org));

  std::string mode(TrimSpace(inst.ModeTitle));
  if (mode.empty()) mode = "Агент";
  std::string meta = base::Join({mode, s.host, s.online ? "online" : "офлайн", elevated ? "admin" : "обычные"},
                                "  ·  ");
  std::string level;
  // A running service installed in Program Files is "ok" before Portable is looked at; any other
  // copy that is portable or outside Program Files is "bad". What remains is a Program Files copy
  // whose service is not OK or not running, and there the install status's own level wins over
  // "warn".
  if (inst.FromProgramFiles && inst.ServiceOK && inst.ServiceRunning) level = "ok";
  else if (inst.Portable || !inst.FromProgramFiles) level = "bad";
  else level = inst.ModeLevel.empty() ? "warn" : inst.ModeLevel;
  out.push_back(Line("meta", meta, level));

  if (Call(s.needsReboot, false)) {
    std::string t = Call(s.rebootText, std::string());
    out.push_back(Line("rebootRow", t.empty() ? "Нужна перезагрузка" : t, "warn"));
  }

  // The answer to what the user just did (a button, the tray, a launch) is
  // shown above the blocks, whichever of them are closed; a chat notice is
  // shown under the chat box while that is open.
  const bool chat_shown = base::StartsWith(s.notice, kChatNoticePrefix) &&
                          Call(s.blockExpanded, false, std::string("support"));
  // A chat notice that the open support block will show is skipped here, so that it does not
  // appear twice; so is any notice containing "привязк".
  if (!s.notice.empty() && !chat_shown && !base::Contains(s.notice, "привязк")) out.push_back(Line("notice", s.notice));

  auto title = [&](const char* text, const std::string& id) {
    // A title line carries its block id in Status, the field other lines use for their level.
    statusViewLine l = Line("blockTitle", text, id);
    l.Expanded = Call(s.blockExpanded, false, id);
    out.push_back(l);
  };

  title("Ресурсы РБ", "resources");
  if (Call(s.blockExpanded, false, std::string("resources"))) {
    out.push_back(Line("section", "Общие"));
    statusViewLine chk = Line("checkRow", "Автообновление СОС и УЦ");
    chk.Checked = Call(s.autoUpdateCRL, false);
    out.push_back(chk);
    out.push_back(Line("hr", ""));
    for (const auto& spec : Call(s.catalog, std::vector<ResourceSpec>{})) ResourceEntry(s, spec, out);
  }

  title("Тех. поддержка", "support");
  if (Call(s.blockExpanded, false, std::string("support"))) {
    out.push_back(Line("linkRow", ""));
    out.push_back(Line("section", "Чат"));
    std::vector<ChatLine> msgs = Call(s.chat, std::vector<ChatLine>{});
    if (msgs.empty()) out.push_back(Line("tip", "Нет сообщений"));
    // Only the last four messages are shown: with 6, from is 2 and indexes 2 to 5 are used.
    size_t from = 0;
    if (msgs.size() > 4) {
      out.push_back(Line("tip", "… ранее в кабинете"));
      from = msgs.size() - 4;
    }
    for (size_t i = from; i < msgs.size(); ++i) {
      bool cut = false;
      std::string body = CutRunes(msgs[i].Body, 160, &cut);
      if (cut) body += "…";
      out.push_back(Line("chatMsg", body, msgs[i].Mine ? "mine" : "theirs"));
    }
    out.push_back(Line("chatCompose", ""));
    // A message that did not go is answered where it was typed.
    if (base::StartsWith(s.notice, kChatNoticePrefix)) out.push_back(Line("notice", s.notice));
    out.push_back(Line("tip", "Полная история — в кабинете " + s.siteDomain));
  }

  title("Управление", "manage");
  if (Call(s.blockExpanded, false, std::string("manage"))) {
    if (s.wallet) {
      std::string w = WalletText(s.wallet());
      if (!w.empty()) out.push_back(Line("meta", w));
    }
    if (!inst.ModeTitle.empty()) out.push_back(Line("mode", inst.ModeTitle, inst.ModeLevel));
    if (inst.NeedsInstallCTA) {
      out.push_back(Line("banner",
                         !inst.ModeDetail.empty()
                             ? inst.ModeDetail
                             : "Установите агент на этот ПК: Program Files + служба Windows (OrvidAgent). Один запрос UAC.",
                         "warn"));
    }
    out.push_back(Line("section", "Готовность к поддержке"));
    for (const auto& st : steps) {
      // An error text replaces the translated status, while Status keeps the raw state.
      out.push_back(Line("step", st.Label + "  —  " + (st.Error.empty() ? stepStatusRU(st.Status) : st.Error),
                         st.Status));
    }
    out.push_back(Line("tip", "Чат и заявки — в кабинете " + s.siteDomain));
  }
}

}  // namespace

bool statusLinesEqual(const std::vector<statusViewLine>& a, const std::vector<statusViewLine>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.Kind != y.Kind || x.Text != y.Text || x.Status != y.Status || x.Expanded != y.Expanded ||
        x.Checked != y.Checked || x.ResourceID != y.ResourceID || x.CanOpen != y.CanOpen ||
        x.CanConfigure != y.CanConfigure || x.Actions != y.Actions)
      return false;
  }
  return true;
}

// Nothing is escaped, so an id must hold neither ':' nor ';' and a label no ';'. Pairs with an
// empty half are left out.
std::string encodeStepActions(const std::vector<stepActionPair>& pairs) {
  std::vector<std::string> parts;
  for (const auto& p : pairs) {
    if (p.id.empty() || p.label.empty()) continue;
    parts.push_back(p.id + ":" + p.label);
  }
  return base::Join(parts, ";");
}

// Incomplete parts are skipped rather than failing the whole text: "a:1; ;b" gives only the pair
// of a and 1.
std::vector<stepActionPair> parseStepActions(std::string_view text) {
  std::vector<stepActionPair> out;
  text = TrimSpace(text);
  if (text.empty()) return out;
  for (const auto& raw : base::Split(text, ";")) {
    std::string_view part = TrimSpace(raw);
    if (part.empty()) continue;
    // Split at the first colon, so "a:b:c" gives id "a" and label "b:c".
    size_t colon = part.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view id = TrimSpace(part.substr(0, colon)), label = TrimSpace(part.substr(colon + 1));
    if (id.empty() || label.empty()) continue;
    out.push_back({std::string(id), std::string(label)});
  }
  return out;
}

std::string stepStatusRU(const std::string& state) {
  // Matching ignores case and outer spaces, but an unknown state is returned unchanged.
  std::string s = base::ToLower(TrimSpace(state));
  if (s == "done") return "готово";
  if (s == "failed") return "ошибка";
  if (s == "pending") return "ожидание";
  if (s == "running") return "выполняется";
  return state;
}

std::string WalletText(const WalletView& w) {
  // Only the minutes and pack_active displays can do without a balance.
  if (w.Balance.empty() && w.Display != "minutes" && w.Display != "pack_active") return {};
  std::string t;
  if (w.Display == "minutes") {
    // 90 minutes from source "org" give "Баланс: 90 мин (org)".
    t = "Баланс: " + std::to_string(w.Minutes) + " мин";
    if (w.Source == "org") t += " (org)";
  } else if (w.Display == "pack_active" && w.TariffOK) {
    t = "Тариф активен";
    if (w.Minutes > 0) t += " · free " + std::to_string(w.Minutes) + " мин";
  } else {
    // Also reached by pack_active when TariffOK is false; a blank balance then prints as a dash.
    t = "Баланс: " + (TrimSpace(w.Balance).empty() ? std::string("—") : w.Balance) + " BYN";
  }
  if (w.Billing && !w.Rate.empty()) t += "  ·  \u2212" + w.Rate + "/мин";
  if (w.LimitHit) t += "  ·  Лимит — пополните";
  return t;
}

std::vector<statusViewLine> BuildStatusModel(const ModelSource& src) {
  std::vector<statusViewLine> out;
  // pairing is tested first, so a bound computer that is being paired again gets the pairing
  // lines.
  if (src.pairing) PairingLines(src, out);
  else if (src.bound) BoundLines(src, out);
  else UnboundLines(src, out);
  return out;
}

}  // namespace orvid::ui
