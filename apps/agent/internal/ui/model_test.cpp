/*
 * Checks the status window's content by building it from a hand-made state and comparing the
 * resulting lines. A Fixture owns the state, and the reader callbacks in its ModelSource look into
 * the Fixture's own fields, so a test changes a field, calls BuildStatusModel again and sees the
 * new state. Two of the readers also record their calls, which lets tests assert that closed
 * blocks cost nothing. Expected lines are compared by kind, position and exact text, so reordering
 * or rewording the model's output shows up here. The last tests cover WalletText, the step-action
 * encoding and line equality without a Fixture.
 */
#include "internal/ui/model.h"

#include "internal/ui/footer.h"

#include <gtest/gtest.h>

#include <set>

namespace orvid::ui {
namespace {

std::vector<std::string> Kinds(const std::vector<statusViewLine>& ls) {
  std::vector<std::string> k;
  for (const auto& l : ls) k.push_back(l.Kind);
  return k;
}
// Returns the nth line of a kind, counting from zero, or nullptr when there are fewer. The
// short-circuit makes nth count down on matching kinds only. The pointer leads into ls, so a
// result taken from a temporary model may be used only within the same expression.
const statusViewLine* Find(const std::vector<statusViewLine>& ls, std::string_view kind, size_t nth = 0) {
  for (const auto& l : ls)
    if (l.Kind == kind && nth-- == 0) return &l;
  return nullptr;
}

// The readers capture this, so a Fixture must stay where it was built: a copy's readers would
// still look into the original. The readers for elevation, reboot, auto-update and wallet stay
// empty unless a test sets them, so the model is also exercised with unset callbacks.
struct Fixture {
  ModelSource s;
  std::set<std::string> blocks, resources;
  int checklistCalls = 0;
  std::vector<std::string> readinessCalls;
  WorkplaceProgress prog;
  std::vector<ChatLine> chat;
  InstallView inst;
  Fixture() {
    s.host = "PC-1";
    s.siteDomain = "orvid.example";
    s.bound = true;
    s.blockExpanded = [this](const std::string& id) { return blocks.count(id) > 0; };
    s.resourceExpanded = [this](const std::string& id) { return resources.count(id) > 0; };
    s.checklist = [this] {
      ++checklistCalls;
      return std::vector<CheckStep>{{"Агент онлайн", "done", ""}, {"RD", "failed", "нет копии"}};
    };
    s.installStatus = [this](bool) { return inst; };
    s.catalog = [] {
      return std::vector<ResourceSpec>{{"nalog", "Личный кабинет", false}, {"stub1", "Скоро", true}};
    };
    s.readiness = [this](const std::string& id, bool fresh) {
      // Logs the freshness along with the id, so that a test can tell a cached evaluation from a
      // fresh one and see the order of the calls.
      readinessCalls.push_back(id + (fresh ? ":fresh" : ":cached"));
      ResourceReport r;
      r.ID = id;
      // One met issue, one unmet without a detail and one unmet with a detail: the three ways an
      // issue's text is formed.
      r.Issues = {{"browser", true, "Браузер", ""}, {"sos", false, "СОС", ""}, {"kit", false, "Крипто", "нет"}};
      return r;
    };
    s.progress = [this] { return prog; };
    s.kitLabel = [](const std::string& k) { return "Комплект " + k; };
    s.chat = [this] { return chat; };
  }
};

// The names in «» of a text.
std::set<std::string> QuotedNames(const std::string& text) {
  std::set<std::string> names;
  for (size_t at = text.find("«"); at != std::string::npos; at = text.find("«", at)) {
    // The quotes take several bytes in UTF-8, so the step past the opening one uses its encoded
    // size. An opening quote with no closing one ends the scan.
    at += std::string("«").size();
    const size_t end = text.find("»", at);
    if (end == std::string::npos) break;
    names.insert(text.substr(at, end - at));
  }
  return names;
}

// The labels of the buttons the footer shows in a state.
std::set<std::string> ShownLabels(bool pairing, bool bound) {
  const FooterPlan plan = PlanFooter(pairing, bound, false, true);
  std::set<std::string> labels;
  // A label the plan sets for this state wins over the button's default one.
  for (int id : plan.visible) labels.insert(plan.labels.count(id) ? plan.labels.at(id) : ButtonLabel(id));
  return labels;
}

// A tip that tells the user to press a button the footer does not show would be a dead end, so
// each quoted name is looked up among the labels of the same state.
TEST(StatusModel, TipsNameOnlyButtonsThatAreThere) {
  Fixture f;
  const struct {
    bool pairing, bound;
  } states[] = {{true, false}, {false, false}, {false, true}};
  for (const auto& st : states) {
    f.s.pairing = st.pairing;
    f.s.bound = st.bound;
    const auto labels = ShownLabels(st.pairing, st.bound);
    for (const auto& l : BuildStatusModel(f.s)) {
      if (l.Kind != "tip") continue;
      // The one that names the site's own button, not ours.
      if (l.Text.find("зарегистрируйтесь на") != std::string::npos) continue;
      for (const auto& name : QuotedNames(l.Text)) EXPECT_TRUE(labels.count(name)) << "«" << name << "» in: " << l.Text;
    }
  }
}

// Pairing wins over being bound: the Fixture starts bound, yet the pairing screen is expected. The
// notice there stands between the first tip and the other two.
TEST(StatusModel, PairingAndUnboundStates) {
  Fixture f;
  f.s.notice = "Новый код привязки";
  f.s.pairing = true;  // even on a bound computer
  auto ls = BuildStatusModel(f.s);
  EXPECT_EQ(Kinds(ls), (std::vector<std::string>{"section", "meta", "tip", "notice", "tip", "tip"}));
  EXPECT_EQ(ls[0].Text, "Подтвердите привязку в браузере");
  EXPECT_EQ(ls[1].Text, "Компьютер: PC-1");
  EXPECT_EQ(ls[2].Text, "Войдите или зарегистрируйтесь на orvid.example и нажмите «Привязать этот компьютер»");
  EXPECT_EQ(ls[3].Text, "Новый код привязки");

  f.s.pairing = false;
  f.s.bound = false;
  f.s.notice.clear();
  ls = BuildStatusModel(f.s);
  EXPECT_EQ(Kinds(ls), (std::vector<std::string>{"section", "meta", "tip", "tip", "tip"}));
  EXPECT_EQ(ls[0].Text, "ПК ещё не привязан");
}

// The header falls back from organisation to person to user type. A name of blanks counts as
// missing, and the type is matched by exact case, so "Admin" gets the private client's title.
TEST(StatusModel, BoundHeaderNamesAndMetaState) {
  struct Case {
    std::string org, name, type, want;
  } cases[] = {
      {"ООО Ромашка", "Иван", "admin", "ООО Ромашка"},
      {"   ", "Иван", "", "Иван"},
      {"", "", "admin", "Администратор"},
      {"", "", "Admin", "Частный клиент"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.s.orgName = c.org;
    f.s.displayName = c.name;
    f.s.userType = c.type;
    EXPECT_EQ(BuildStatusModel(f.s)[0].Text, c.want) << c.org << "/" << c.name << "/" << c.type;
  }
  struct Meta {
    InstallView inst;
    // Without a running service, a portable copy is "bad" even under Program Files, and so is one
    // outside it. Otherwise the install view's own level is passed on, with "warn" standing in for
    // an empty level.
    std::string want;
  } metas[] = {
      {{.ServiceOK = true, .ServiceRunning = true, .FromProgramFiles = true}, "ok"},
      {{.Portable = true, .FromProgramFiles = true}, "bad"},
      {{}, "bad"},
      {{.FromProgramFiles = true, .ModeLevel = "info"}, "info"},
      {{.FromProgramFiles = true}, "warn"},
  };
  for (const auto& m : metas) {
    Fixture f;
    f.inst = m.inst;
    f.s.online = true;
    auto ls = BuildStatusModel(f.s);
    EXPECT_EQ(ls[1].Status, m.want);
    EXPECT_EQ(ls[1].Text, "Агент  ·  PC-1  ·  online  ·  обычные");
  }
  Fixture f;
  EXPECT_EQ(Kinds(BuildStatusModel(f.s)),
            (std::vector<std::string>{"headerOrg", "meta", "blockTitle", "blockTitle", "blockTitle"}));
  EXPECT_EQ(f.checklistCalls, 0) << "the checklist is built only for an open management block";
}

TEST(StatusModel, ManagementBlock) {
  Fixture f;
  f.blocks = {"manage"};
  f.inst = {.NeedsInstallCTA = true, .ModeTitle = "Portable", .ModeLevel = "warn"};
  f.s.notice = "Готово";
  f.s.wallet = [] { return WalletView{.Balance = "12.5", .Rate = "0.3", .Display = "bun", .Billing = true}; };
  auto ls = BuildStatusModel(f.s);
  // The management block is the third title, index 5, and its content follows from index 6:
  // wallet, install mode, install banner, then the checklist under its section.
  EXPECT_EQ(Kinds(ls), (std::vector<std::string>{"headerOrg", "meta", "notice", "blockTitle", "blockTitle", "blockTitle",
                                                 "meta", "mode", "banner", "section", "step", "step", "tip"}));
  EXPECT_EQ(ls[6].Text, "Баланс: 12.5 BYN  ·  \u22120.3/мин");
  EXPECT_EQ(ls[8].Text, "Установите агент на этот ПК: Program Files + служба Windows (OrvidAgent). Один запрос UAC.");
  EXPECT_EQ(ls[10].Text, "Агент онлайн  —  готово");
  // A failed step shows its error in place of the status word; the step before it, with no error,
  // shows the word.
  EXPECT_EQ(ls[11].Text, "RD  —  нет копии");
  EXPECT_EQ(ls[11].Status, "failed");
  EXPECT_TRUE(ls[5].Expanded);
  // On a bound computer this text yields no notice line at all, even with the management block
  // open.
  f.s.notice = "Ошибка привязки";
  EXPECT_EQ(Find(BuildStatusModel(f.s), "notice"), nullptr);

  // The answer to a button, a tray command or a launch is in view whichever
  // blocks are closed: above them, under the header and the restart question.
  f.s.needsReboot = [] { return true; };
  for (const auto& blocks : {std::set<std::string>{}, std::set<std::string>{"resources", "support", "manage"}}) {
    f.blocks = blocks;
    f.s.notice = "Перезагрузку можно сделать позже";
    ls = BuildStatusModel(f.s);
    // Stops the test before the fixed indexes below could run past the end of a shorter list.
    ASSERT_GE(ls.size(), 4u);
    EXPECT_EQ(ls[2].Kind, "rebootRow");
    EXPECT_EQ(ls[3].Kind, "notice");
    EXPECT_EQ(ls[3].Text, "Перезагрузку можно сделать позже");
    int notices = 0;
    for (const auto& l : ls) notices += l.Kind == "notice";
    EXPECT_EQ(notices, 1) << blocks.size();
  }
  // Takes the restart question away again, so that it plays no part in the chat cases.
  f.s.needsReboot = nullptr;

  // A chat message that did not go is answered under the chat box, in view
  // whether «Управление» is open or not, and only there.
  for (const auto& blocks : {std::set<std::string>{"support"}, std::set<std::string>{"support", "manage"}}) {
    f.blocks = blocks;
    f.s.notice = "Чат: нет связи";
    ls = BuildStatusModel(f.s);
    int notices = 0;
    for (size_t i = 0; i < ls.size(); ++i) {
      if (ls[i].Kind != "notice") continue;
      ++notices;
      // The index is unsigned: at 0, the i - 1 below would wrap round and read outside the list.
      ASSERT_GE(i, 1u);
      EXPECT_EQ(ls[i - 1].Kind, "chatCompose");
      EXPECT_EQ(ls[i].Text, "Чат: нет связи");
    }
    EXPECT_EQ(notices, 1) << blocks.size();
  }
}

TEST(StatusModel, ResourcesBlock) {
  Fixture f;
  f.blocks = {"resources"};
  auto ls = BuildStatusModel(f.s);
  // A collapsed stub is not evaluated; a collapsed live one through the long cache.
  EXPECT_EQ(f.readinessCalls, (std::vector<std::string>{"nalog:cached"}));
  const auto* live = Find(ls, "resourceRow", 0);
  const auto* stub = Find(ls, "resourceRow", 1);
  ASSERT_TRUE(live && stub);
  EXPECT_EQ(live->Status, "warn");
  EXPECT_TRUE(live->CanConfigure);
  EXPECT_FALSE(live->CanOpen);
  EXPECT_EQ(stub->Status, "pending");
  EXPECT_FALSE(stub->CanConfigure || stub->CanOpen);
  EXPECT_EQ(Find(ls, "checkRow")->Text, "Автообновление СОС и УЦ");

  // Opening a row switches its evaluation from cached to fresh, and an open stub is evaluated as
  // well.
  f.resources = {"nalog", "stub1"};
  f.readinessCalls.clear();
  ls = BuildStatusModel(f.s);
  EXPECT_EQ(f.readinessCalls, (std::vector<std::string>{"nalog:fresh", "stub1:fresh"}));
  EXPECT_EQ(Find(ls, "prepStep", 0)->Text, "Браузер · ok");
  EXPECT_EQ(Find(ls, "prepStep", 1)->Text, "СОС · нужно");
  EXPECT_EQ(Find(ls, "prepStep", 2)->Text, "Крипто · нет");
  // The fourth prepStep carries the buttons rather than an issue. Its Actions text is the id:label
  // list that parseStepActions reads back.
  const auto* act = Find(ls, "prepStep", 3);
  EXPECT_EQ(act->Actions, "configure:Настроить;configure-browser:Браузер;configure-sos:СОС;configure-crypto:Крипто");
  EXPECT_EQ(act->Status, "pending");
  EXPECT_EQ(Find(ls, "prepTip", 0)->Text, "«Настроить» — скачает и применит сам (крипто только если нет комплекта).");
  EXPECT_EQ(Find(ls, "prepTip", 1)->Text, "Ресурс в разработке");

  // Kit has no fixed name here, so its label comes from the kitLabel reader. In the cases below, a
  // known operation has its own name, an empty message gives way to the translated stage, and an
  // empty Kit leaves out the prefix.
  f.prog = {.Busy = true, .Kit = "avest", .Percent = 40, .Message = "загрузка"};
  ls = BuildStatusModel(f.s);
  ASSERT_NE(Find(ls, "progress"), nullptr);
  EXPECT_EQ(Find(ls, "progress")->Text, "Комплект avest: загрузка");
  EXPECT_EQ(Find(ls, "progress")->Progress, 40);
  // The operation and its stage in the user's words, never their ids.
  const struct {
    WorkplaceProgress p;
    const char* want;
  } named[] = {
      {{.Busy = true, .Kit = "avtoken", .Action = "crypto-avtoken", .Message = "скачивание 40%"}, "AvToken: скачивание 40%"},
      {{.Busy = true, .Kit = "configure", .Action = "configure", .Stage = "download"}, "Настройка: загрузка"},
      {{.Busy = true, .Kit = "sos-update", .Action = "sos-update", .Message = "ок"}, "Обновление СОС: ок"},
      {{.Busy = true, .Stage = "browser"}, "браузер"},
  };
  for (const auto& n : named) {
    f.prog = n.p;
    ASSERT_NE(Find(BuildStatusModel(f.s), "progress"), nullptr) << n.want;
    EXPECT_EQ(Find(BuildStatusModel(f.s), "progress")->Text, n.want);
  }
  f.prog = {.Action = "Браузер", .Stage = "этап", .Message = ""};
  EXPECT_EQ(Find(BuildStatusModel(f.s), "progress"), nullptr) << "neither busy nor both texts";
}

TEST(StatusModel, SupportChat) {
  Fixture f;
  f.blocks = {"support"};
  auto ls = BuildStatusModel(f.s);
  EXPECT_EQ(Find(ls, "tip", 0)->Text, "Нет сообщений");
  // Five messages are one more than the block shows: m0 drops out, the hint about earlier ones
  // appears, and m4, the user's own, is the fourth shown. With four messages the hint goes and m0
  // is back.
  for (int i = 0; i < 5; ++i) f.chat.push_back({"m" + std::to_string(i), i == 4});
  ls = BuildStatusModel(f.s);
  EXPECT_EQ(Find(ls, "tip", 0)->Text, "… ранее в кабинете");
  EXPECT_EQ(Find(ls, "chatMsg", 0)->Text, "m1");
  EXPECT_EQ(Find(ls, "chatMsg", 3)->Status, "mine");
  EXPECT_EQ(Find(ls, "chatMsg", 4), nullptr);
  f.chat.pop_back();
  EXPECT_NE(Find(BuildStatusModel(f.s), "tip", 0)->Text, "… ранее в кабинете");
  EXPECT_EQ(Find(BuildStatusModel(f.s), "chatMsg", 0)->Text, "m0");

  // Each letter takes two bytes, so 160 of them are 320 bytes: the limit has to count characters.
  // Exactly 160 pass whole, and the 161st is replaced by an ellipsis.
  std::string cyr160;
  for (int i = 0; i < 160; ++i) cyr160 += "ж";
  f.chat = {{cyr160, false}, {cyr160 + "я", false}};
  ls = BuildStatusModel(f.s);
  EXPECT_EQ(Find(ls, "chatMsg", 0)->Text, cyr160);
  EXPECT_EQ(Find(ls, "chatMsg", 1)->Text, cyr160 + "…");
  // The closed management title comes last, so the history tip is the line before it.
  EXPECT_EQ(ls[ls.size() - 2].Text, "Полная история — в кабинете orvid.example");
}

// A blank balance still gives a line with a dash, while an empty one gives no text. An active pack
// counts only with TariffOK: 25 minutes without it fall back to the balance line.
TEST(StatusModel, WalletText) {
  struct Case {
    WalletView w;
    std::string want;
  } cases[] = {
      {{.Balance = "  ", .Display = "bun"}, "Баланс: — BYN"},
      {{.Balance = "", .Display = "bun"}, ""},
      {{.Display = "pack_active", .Minutes = 0, .TariffOK = true}, "Тариф активен"},
      {{.Display = "pack_active", .Minutes = 25, .TariffOK = true}, "Тариф активен · free 25 мин"},
      {{.Display = "pack_active", .Minutes = 25}, "Баланс: — BYN"},
      {{.Display = "minutes", .Source = "org", .Minutes = 7, .LimitHit = true}, "Баланс: 7 мин (org)  ·  Лимит — пополните"},
  };
  for (const auto& c : cases) EXPECT_EQ(WalletText(c.w), c.want);
}

TEST(StepActions, EncodeParseAndStateWords) {
  // Pieces are trimmed, and those without an id, a label or a colon are dropped: of the four
  // non-empty parts' remains here only a:b is left.
  EXPECT_EQ(parseStepActions(" a : b ;; c: ; x "), (std::vector<stepActionPair>{{"a", "b"}}));
  EXPECT_EQ(parseStepActions("   "), std::vector<stepActionPair>{});
  EXPECT_EQ(encodeStepActions({{"a", "b"}, {"", "c"}, {"d", ""}}), "a:b");
  EXPECT_EQ(encodeStepActions({}), "");
  EXPECT_EQ(stepStatusRU(" DONE "), "готово");
  EXPECT_EQ(stepStatusRU("Running"), "выполняется");
  // Known states are matched trimmed and in any case, but an unknown one comes back untouched,
  // leading blank included.
  EXPECT_EQ(stepStatusRU(" Skipped"), " Skipped");
}

// Progress may differ between equal lists, while a changed flag or a different length makes them
// unequal.
TEST(StatusModel, LinesEqualIgnoresOnlyProgress) {
  std::vector<statusViewLine> a(2), b(2);
  a[0].Kind = b[0].Kind = "progress";
  b[0].Progress = 50;
  EXPECT_TRUE(statusLinesEqual(a, b));
  b[1].CanOpen = true;
  EXPECT_FALSE(statusLinesEqual(a, b));
  b.pop_back();
  EXPECT_FALSE(statusLinesEqual(a, b));
}

}  // namespace
}  // namespace orvid::ui
