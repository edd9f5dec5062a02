/*
 * Checks how reports shrink to issues: cutting of details, choice and labelling of steps, and the
 * JSON summary. The first two tests use hand-made text and steps, with St building a step; the
 * last runs the real readiness rules on an almost empty set of machine facts.
 */
#include "internal/resources/compact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/utf.h"

namespace orvid::resources {
namespace {

// The default label "L" would show up in a result if a step with a fixed short label fell back to
// its own.
PrepStep St(const char* id, const char* status, std::string detail = "", const char* label = "L") {
  return PrepStep{id, label, status, std::move(detail), {}};
}

TEST(Compact, ShortDetailCutsAtCharacterBoundaries) {
  std::string ru60;
  for (int i = 0; i < 30; ++i) ru60 += "ж";  // 2 bytes each
  ASSERT_EQ(ru60.size(), 60u);
  std::string cut = shortDetail(ru60, 40);
  EXPECT_EQ(cut, ru60.substr(0, 40) + "…");
  std::string odd = "a" + ru60;  // a cut at 40 would fall inside a letter
  cut = shortDetail(odd, 40);
  // After the one-byte "a" the letters start at odd offsets, so the one at 39 and 40 does not fit
  // whole and the cut moves back to 39.
  EXPECT_EQ(cut, odd.substr(0, 39) + "…");
  EXPECT_TRUE(base::ValidUtf8(cut));
  EXPECT_EQ(shortDetail("  short  ", 40), "short");
  // Exactly n bytes is still short enough: no cut and no ellipsis.
  EXPECT_EQ(shortDetail(std::string(40, 'x'), 40), std::string(40, 'x'));
}

TEST(Compact, IssuesOfReports) {
  const std::string long_detail(60, 'd');
  PrepReport r;
  r.Steps = {St("os", "failed"), St("crypto", "failed"), St("cert", "warn"), St("sos_uc", "failed", "нет СОС"),
             St("browser", "done"), St("plugin", "done", "plugin 1"), St("pcm", "warn", long_detail),
             St("secure_protocols", "done", long_detail), St("appinit", "pending", "x"), St("manual", "done"),
             St("custom", "failed", "", "Своё")};
  auto issues = CompactStatus(r);
  // Of eleven steps, os, crypto, cert and manual are skipped, browser is done and common, and
  // appinit is pending; the other five remain in report order.
  ASSERT_EQ(issues.size(), 5u);
  EXPECT_EQ(issues[0].ID, "sos_uc");
  EXPECT_EQ(issues[0].Label, "СОС");
  EXPECT_FALSE(issues[0].OK);
  EXPECT_EQ(issues[0].Detail, "нет СОС");
  EXPECT_EQ(issues[1].Label, "Плагин");
  EXPECT_TRUE(issues[1].OK);
  EXPECT_EQ(issues[1].Detail, "");
  EXPECT_EQ(issues[2].Label, "AvPCM");
  EXPECT_EQ(issues[2].Detail, std::string(40, 'd') + "…");
  EXPECT_EQ(issues[3].Label, "TLS");
  EXPECT_TRUE(issues[3].OK);
  // The protocol detail may take 48 bytes, against 40 for other steps, and is kept although the
  // step is done.
  EXPECT_EQ(issues[3].Detail, std::string(48, 'd') + "…");
  EXPECT_EQ(issues[4].Label, "Своё");
  // Плагин and TLS are ok and so stay out of the joined text.
  EXPECT_EQ(joinIssueLabels(issues), "СОС, AvPCM, Своё");
  EXPECT_EQ(joinIssueLabels({{"a", true, "A", ""}}), "ок");

  // A step id without a fixed label must show the text the report gave it.
  PrepReport unknown;
  unknown.Steps = {St("unknown", "failed", "", "Неизвестный ресурс")};
  auto u = CompactStatus(unknown);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].Label, "Неизвестный ресурс");
  nlohmann::json j = CompactIssueJSON(u[0]);
  EXPECT_FALSE(j.contains("detail"));
  EXPECT_EQ(j["ok"], false);
}

TEST(Compact, SummaryObjectsInOrderWithSortedKeys) {
  MachineFacts f;  // a bare machine: nothing installed, nothing measured
  // Marks Edge as not measured, which differs from measured and absent: its step becomes pending,
  // not failed.
  f.Unavailable = {fact::kEdge};
  nlohmann::json list = ResourcesPrepSummaryFrom(f);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 3u);
  const char* ids[] = {"eschf", "fszn", "mns"};
  const char* titles[] = {"ЭСЧФ", "ФСЗН", "ИМНС"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]["id"], ids[i]);
    EXPECT_EQ(list[i]["title"], titles[i]);
    EXPECT_EQ(list[i]["ready"], false);
    EXPECT_EQ(list[i]["status"], "bad");
    EXPECT_EQ(list[i].size(), 5u);
  }
  // Searching for the first occurrence is enough, since the nested issue objects come after the
  // outer id and use none of the later outer keys.
  const std::string dumped = list[0].dump();
  EXPECT_LT(dumped.find("\"id\""), dumped.find("\"issues\""));
  EXPECT_LT(dumped.find("\"issues\""), dumped.find("\"ready\""));
  EXPECT_LT(dumped.find("\"ready\""), dumped.find("\"status\""));
  EXPECT_LT(dumped.find("\"status\""), dumped.find("\"title\""));
  // Edge unmeasured (pending) gives no issue; everything else is judged.
  std::vector<std::string> labels;
  for (const auto& i : list[2]["issues"]) labels.push_back(i["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"СОС", "Плагин", "AvPCM", "TLS", "Secure Boot", "AppInit", "RequireSigned"}));
}

}  // namespace
}  // namespace orvid::resources
