/*
 * Runs the log collection on a test App and checks how payload values choose the source, which
 * texts stand in for empty logs, and how large the result may get. Two lines are written to the
 * agent log before each test, so session reads have something to find. Resource cases put their
 * files straight into the resource log folder. The tests call collectAgentLogs directly, and the
 * last one also sends the job through the runner and looks at the recorded report.
 */
#include "app_jobs_test_fixture.h"
#include "internal/base/json_util.h"
#include "internal/base/utf.h"
#include "internal/resources/resources.h"

namespace orvid::agent::testing {
namespace {

using json = nlohmann::json;

class JobLogsTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    agentlog::Info("first line");
    agentlog::Info("second line");
  }
  std::filesystem::path ResDir() const { return base::U8Path(resources::ResourceLogDir()); }
  // The ID becomes the file name, which is also how the log is listed and requested. Creating a
  // folder that exists does nothing, so repeated calls are fine.
  void WriteResource(const std::string& id, const std::string& text) {
    std::filesystem::create_directories(ResDir());
    orvid::testing::WriteAll(ResDir() / (id + ".log"), text);
  }
};

TEST_F(JobLogsTest, PayloadReadingAndFixedKeys) {
  struct Case {
    json payload;
    std::string mode;
    // The line count after it was put in range, as the result reports it, not the number in the
    // payload.
    int64_t requested;
  };
  // Traced: -3.5 is cut to -3, which is out of range and gives 500; 1e300 becomes the int64
  // maximum and then 5000, as does 9000. Values of the wrong type count as missing.
  const std::vector<Case> cases = {
      {json::object(), "session", 500},
      {json{{"lines", 120.9}}, "session", 120},
      {json{{"lines", -3.5}}, "session", 500},
      {json{{"lines", 1e300}}, "session", 5000},
      {json{{"lines", "7"}, {"mode", 5}, {"resource", json::array()}}, "session", 500},
      {json{{"mode", " ERRORS "}, {"lines", 9000}}, "errors", 5000},
      {json{{"mode", "24h"}}, "detail", 500},
      {"payload as text", "session", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    json r = app_->collectAgentLogs(c.payload);
    EXPECT_EQ(r["mode"], c.mode);
    EXPECT_EQ(r["requested"], c.requested);
    // contains is needed because operator[] on a non-const object would add a missing key as null.
    for (const char* k : {"mode", "resource", "lines", "text", "log_path", "log_dir", "session_id", "agent_version",
                          "hostname", "rd_status", "rd_ready", "rd_id", "rd_service"}) {
      EXPECT_TRUE(r.contains(k)) << k;
    }
    EXPECT_TRUE(r["rd_ready"].is_boolean());
  }
  json r = app_->collectAgentLogs(json::object());
  EXPECT_NE(r["text"].get<std::string>().find("second line"), std::string::npos);
  EXPECT_EQ(r["log_path"], agentlog::Path());
}

TEST_F(JobLogsTest, RemoteDesktopStateHasItsIDFilledIn) {
  // The detected status has no ID, so the ID in the result shows that the collection passes the
  // status through refreshID.
  app_->rdOps.detectCached = [] {
    rustdesk::Status st;
    st.Installed = true;
    st.Status = "installed";
    return st;
  };
  app_->rdOps.refreshID = [](rustdesk::Status st) {
    if (st.ID.empty()) st.ID = "123456789";
    return st;
  };
  json r = app_->collectAgentLogs(json::object());
  EXPECT_EQ(r["rd_id"], "123456789");
  EXPECT_EQ(r["rd_status"], "installed");
}

TEST_F(JobLogsTest, LinesSplitAtEveryLineFeed) {
  WriteResource("mns", "one\ntwo\n");
  // No resource is named, so the default "mns" is read.
  json r = app_->collectAgentLogs(json{{"mode", "resource"}});
  EXPECT_EQ(r["resource"], "mns");
  EXPECT_EQ(r["text"], "one\ntwo\n");
  EXPECT_EQ(r["lines"], (json{"one", "two", ""}));
  EXPECT_EQ(r["path"], base::PathU8(ResDir() / "mns.log"));
}

TEST_F(JobLogsTest, SystemModeAndResourceModes) {
  json r = app_->collectAgentLogs(json{{"mode", "  SYSTEM_ERRORS "}});
  EXPECT_EQ(r["mode"], "system");
  EXPECT_EQ(r["lookback_days"], 7);
  EXPECT_NE(r["text"].get<std::string>().find("=== System Error/Critical last 7d ==="), std::string::npos);

  // Has to run before the files below are written, because it expects that no resource has a log.
  r = app_->collectAgentLogs(json{{"mode", "resource"}, {"resource", "all"}});
  EXPECT_EQ(r["text"], "(пусто — ни один ресурс ещё не открывали на клиенте)");
  EXPECT_EQ(r["resource"], "all");

  r = app_->collectAgentLogs(json{{"mode", "resource"}, {"resource", "fszn"}});
  EXPECT_EQ(r["text"], "(empty resource log — open resource once on client)");

  // The text is the same as for an empty log; read_error is what tells the two apart.
  r = app_->collectAgentLogs(json{{"mode", "resource"}, {"resource", "../x"}});
  EXPECT_TRUE(r.contains("read_error"));
  EXPECT_EQ(r["text"], "(empty resource log — open resource once on client)");

  WriteResource("eschf", "  \n");  // blank: skipped
  // Written without a final line feed, which the section adds in the expected text.
  WriteResource("mns", "mns text");
  r = app_->collectAgentLogs(json{{"mode", "resource"}, {"resource", "all"}});
  EXPECT_EQ(r["text"], "===== resource mns =====\nmns text\n");
}

TEST_F(JobLogsTest, AllModeBoundedAndValidUtf8) {
  // Eight resource logs of 3-byte characters pass the 512,000-byte mark
  // before the last sources; the final cut must not split a character.
  std::string big;
  while (big.size() < 90000) big += "€a\n";
  // Each file holds 90,000 bytes, more than the 81,920 read per resource. Six such sections make
  // about 491,520 bytes, still under the mark, and the seventh about 573,440, so the session
  // section is left out and the final cut has work to do.
  for (int i = 0; i < 8; ++i) WriteResource("r" + std::to_string(i), big);
  json r = app_->collectAgentLogs(json{{"mode", "ALL"}});
  std::string text = r["text"];
  EXPECT_LE(text.size(), 524288u);
  EXPECT_GT(text.size(), 512000u);
  EXPECT_TRUE(base::ValidUtf8(text));
  EXPECT_EQ(text.find("===== agent session ====="), std::string::npos);
  EXPECT_EQ(r["mode"], "all");
  // The snapshot's mode sits under its prefixed key and leaves "all" untouched.
  EXPECT_EQ(r["sys_mode"], "system");
  // The report is sendable: the writer does not fail on it.
  EXPECT_FALSE(base::DumpJSON(r).empty());

  Report rep = RunJob(Job("l1", "agent.logs", json{{"mode", "all"}}));
  EXPECT_EQ(rep.status, "done");
}

}  // namespace
}  // namespace orvid::agent::testing
