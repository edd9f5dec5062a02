/*
 * Runs whole launches against a fake Edge executable, test worlds for environment and browser, and
 * an injected transport for the revocation lists. The LaunchReady fixture sets up a machine on
 * which eschf opens; the later tests change one part of it, such as the Avest answer, the
 * transport or the company's site list. Results are judged by the returned outcome, the starts the
 * fake recorded and the resource log. A launch may leave a list check running, so ResetSOS has to
 * wait for it before the things it uses go away.
 */
#include "internal/resources/launch.h"
#include "internal/resources/zones.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/utf.h"
#include "internal/net/http.h"
#include "internal/resources/browser_test_env.h"
#include "internal/resources/edge_test_support.h"
#include "internal/resources/logs.h"
#include "internal/resources/policies.h"
#include "internal/resources/sitelist.h"
#include "internal/resources/readiness.h"
#include "internal/resources/compact.h"
#include "internal/resources/sos.h"
#include "internal/resources/test_env.h"
#include "internal/sys/env.h"
#include "testing/helpers.h"

namespace orvid::resources {
namespace {

namespace fs = std::filesystem;

// A machine where eschf is ready: Avest complete, the browser in Program
// Files (the fake), machine rights for the policies, the sites unreachable.
class LaunchReady : public ::testing::Test {
 protected:
  void SetUp() override {
    browsertest::World::SetUser(true);
    // The detector reads the avest member at each call, so a test changes the machine by assigning
    // to it. An answer already cached also needs InvalidateAvestCache.
    testing::SetDetectors([this] { return avest; }, nullptr);
    // Each probe is recorded under mu because the list check may run on another thread. It is then
    // refused, so the tests need no network.
    testing::SetSOSTransport([this](const net::Request& r) -> base::Result<net::Response> {
      std::lock_guard lk(mu);
      probes.push_back(r.method);
      return base::Fail("refused");
    });
    testing::ResetSOS();
    // Puts the fake at Edge's usual place under Program Files. PATH points at "nowhere", so a
    // search there does not meet a real Edge.
    const fs::path app = env.pf() / "Microsoft" / "Edge" / "Application";
    fs::create_directories(app);
    fs::copy_file(base::U8Path(edgetest::FakeEdge::exe()), app / "msedge.exe", fs::copy_options::overwrite_existing);
  }
  // The order matters: ResetSOS waits for a running check, whose transport uses this and mu, and
  // only then may the transport and the members go.
  void TearDown() override {
    testing::ResetSOS();
    testing::SetSOSTransport(nullptr);
  }
  // Launch passes its gate on OK alone. The plugin and PCM flags merely reach its log, and the
  // address counts only when OK is false.
  static AvestInfo Full() {
    AvestInfo a;
    a.OK = a.HasCSP = a.HasPCM = a.HasPlugin = true;
    a.CTAURL = "https://cc.example/avest";
    return a;
  }
  // Declared first because path and fake take env.root() when they are built; members are
  // destroyed in reverse, so env also outlives them.
  testenv::World env;
  browsertest::World browser;
  orvid::testing::ScopedEnv path{"PATH", base::PathU8(env.root() / "nowhere")};
  edgetest::FakeEdge fake{env.root()};
  AvestInfo avest = Full();
  std::mutex mu;
  std::vector<std::string> probes;
};

// The expected arguments are rebuilt with edgeArgs from the resource's own directory and URL. This
// pins what Launch hands over, not the wording of the arguments.
TEST_F(LaunchReady, OpensThePortalInTheResourcesOwnProfile) {
  auto o = Launch("eschf");
  ASSERT_FALSE(o.err) << o.err->text() << "\n" << ReadResourceLog("eschf", 0)->text;
  EXPECT_TRUE(o.opened);
  EXPECT_EQ(o.status, "ok");
  auto starts = fake.Starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto dir = ProfileDir(Get("eschf")->ProfileName);
  ASSERT_TRUE(dir);
  EXPECT_EQ(starts[0].args, edgeArgs(base::PathU8(*dir), Get("eschf")->URL));
  const std::string log = ReadResourceLog("eschf", 0)->text;
  EXPECT_NE(log.find(" BEGIN resource=eschf"), std::string::npos);
  // Must be the last line: nothing may be logged after the window was verified.
  EXPECT_TRUE(log.ends_with("opened OK (window verified)\n")) << log;
}

// Two rounds through the Avest gate: with an address from the detector, help is that address;
// without one, it is the general page. The gate lies before the Edge start, so the fake must have
// recorded nothing.
TEST_F(LaunchReady, MissingAvestPointsToItsOwnAddress) {
  avest = AvestInfo{};
  avest.CTAURL = "https://cc.example/avest-own";
  auto o = Launch("fszn");
  ASSERT_TRUE(o.err);
  EXPECT_TRUE(o.err->text().starts_with(Get("fszn")->Title + ": не найден Авест (AvCSP/плагин) — установите криптоПО с "))
      << o.err->text();
  EXPECT_EQ(o.help, "https://cc.example/avest-own");
  avest.CTAURL.clear();
  // Without this the second launch would be judged by the cached detection, which still carries
  // the first address.
  InvalidateAvestCache();
  EXPECT_EQ(Launch("fszn").help, ccSoftwareURL());
  EXPECT_TRUE(fake.Starts().empty());
}

// Opening the VAT portal starts a list check that may download, whatever the
// automatic-update setting (off by default) says.
TEST_F(LaunchReady, StartsAListCheckThatMayDownload) {
  // Gives the check an installed list to bring up to date, in the folder that ProgramData names
  // or, if it is unset, in the world's own.
  env.Put(base::U8Path(sys::GetEnv("ProgramData").value_or(base::PathU8(env.pd()))), "Avest/crl/ruc3.crl", "old");
  std::string mnsRA;
  // Takes the address from the candidate table, looking at the first entry of each family, so the
  // test follows the table when an address changes.
  for (const auto& fam : sosCandidateFamilies())
    if (fam.front().file == "mns-ra.crl") mnsRA = fam.front().url;
  // Answers mnsRA alone, with status 200, a date and no body. A request with a Range header is
  // recorded as "GET range ...", so the expected "GET " plus address matches nothing but a request
  // for the whole file.
  testing::SetSOSTransport([&](const net::Request& r) -> base::Result<net::Response> {
    std::lock_guard lk(mu);
    probes.push_back(r.method + (r.headers.Has("Range") ? " range " : " ") + r.url);
    if (r.url != mnsRA) return base::Fail("refused");
    net::Response resp;
    resp.status = 200;
    resp.headers.Set("Last-Modified", "Wed, 09 Dec 2026 10:00:00 GMT");
    return resp;
  });
  auto o = Launch("eschf");
  ASSERT_FALSE(o.err) << o.err->text();
  // The transport captures locals by reference, so no check may still be running when the test
  // body returns.
  testing::ResetSOS();  // waits for the check
  // Taken only after the wait above: a running check needs mu inside the transport, so waiting
  // with it held could never end.
  std::lock_guard lk(mu);
  EXPECT_NE(std::find(probes.begin(), probes.end(), "GET " + mnsRA), probes.end())
      << base::Join(probes, "\n");
}

// A company's site list decides IE mode: one that lacks the portal hosts
// stops the launch with what the administrator must add; one the agent cannot
// read lets the portal open and is logged once.
TEST_F(LaunchReady, CompanySiteListStopsOnlyWhenItLacksTheHosts) {
  const Spec eschf = *Get("eschf");
  std::vector<std::string> hosts;
  // Entries may carry a path, while the message names each bare host once, in the order first
  // seen: a.example/x and a.example/y give one a.example.
  for (const auto& h : portalHostsFor(eschf)) {
    const std::string host = h.substr(0, h.find('/'));
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  const fs::path file = env.root() / "corp" / "sites.xml";
  struct Case {
    const char* name;
    std::string list;  // the file's text; empty: no file
    const char* address;  // empty: the file
    bool opens;
  } cases[] = {
      {"local list with the hosts", buildSiteListXML(AllLiveSiteHosts()), "", true},
      {"local list lacking them", buildSiteListXML({"erp.corp.example"}), "", false},
      {"list on a web server", "", "https://intranet.corp.example/ie/sites.xml", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's file, so the web server row runs with no local list at all.
    fs::remove_all(file.parent_path());
    if (!c.list.empty()) env.Put(env.root(), "corp/sites.xml", c.list);
    const std::string url = *c.address ? std::string(c.address) : toFileURL(file);
    const sys::registry::Key key{sys::registry::Hive::LocalMachine, kEdgePolicyKey};
    ASSERT_TRUE(sys::registry::SetDWord(key, "InternetExplorerIntegrationLevel", 1));
    ASSERT_TRUE(sys::registry::SetString(key, "InternetExplorerIntegrationSiteList", url));
    // Starts add up over the rows, so each row compares with the count taken just before its
    // launch.
    const size_t startsBefore = fake.Starts().size();

    auto o = Launch("eschf");
    const std::string log = ReadResourceLog("eschf", 0)->text;
    size_t mentions = 0;
    // Each launch empties the log, so the count belongs to this row alone. A complete list is not
    // mentioned, one on a web server gives the WARN line, and a lacking one gives the ERROR line.
    for (size_t at = log.find("foreign site list"); at != std::string::npos; at = log.find("foreign site list", at + 1))
      ++mentions;
    if (c.opens) {
      ASSERT_FALSE(o.err) << o.err->text() << "\n" << log;
      EXPECT_TRUE(o.opened);
      EXPECT_EQ(fake.Starts().size(), startsBefore + 1);
      EXPECT_EQ(mentions, *c.address ? 1u : 0u) << log;
    } else {
      ASSERT_TRUE(o.err);
      // Pins the whole message, which names the list by its file path and not by the address in
      // the registry.
      EXPECT_EQ(o.err->text(), eschf.Title + ": политика организации задаёт свой список сайтов IE mode (" +
                                   fileURLToPath(url) + ") — администратору нужно добавить в него узлы: " +
                                   base::Join(hosts, ", "));
      EXPECT_FALSE(o.opened);
      EXPECT_EQ(fake.Starts().size(), startsBefore);
      EXPECT_EQ(mentions, 1u) << log;
    }
    // The company's file must come out of a launch unchanged.
    if (!c.list.empty()) EXPECT_EQ(orvid::testing::ReadAll(file), c.list);
  }
}

// A company's list, wherever the policies put it, decides each portal by its
// own hosts: readiness, the summary for the platform and the launch agree,
// and the agent names no list of its own beside it.
TEST_F(LaunchReady, CompanyListsDecideEachPortalByItsOwnHosts) {
  namespace reg = sys::registry;
  using reg::Hive;
  // The order is part of the test: forms[i] and row i of the summary are matched to these ids by
  // index.
  const char* const ids[] = {"eschf", "fszn", "mns"};
  // How a portal's hosts appear in the company's list.
  // kPathInEdge: the hosts in IE mode, their paths kept in Edge.
  enum Form { kAbsent, kIE, kNone, kComment, kPathInEdge };
  // Writes one entry for each host entry of the portal. A commented entry is in the file's text
  // but not in its XML content, so a plain text search would wrongly find it.
  auto sites = [](const Spec& spec, Form f) {
    std::string out;
    for (const auto& h : portalHostsFor(spec)) {
      // Under kPathInEdge an entry "a.example/x" is opened with None, while "a.example" keeps
      // IE11.
      const bool none = f == kNone || (f == kPathInEdge && h.find('/') != std::string::npos);
      const char* open = none ? "None" : "IE11";
      std::string site = "<site url=\"" + h + "\"><compat-mode>IE8Enterprise</compat-mode><open-in>" + open +
                         "</open-in></site>\r\n";
      if (f == kComment) site = "<!-- " + site + " -->\r\n";
      if (f != kAbsent) out += site;
    }
    return out;
  };
  struct Case {
    const char* name;
    Hive root;
    const char* key;
    const char* value;
    Form forms[3];  // eschf, fszn, mns
    bool utf16 = false;  // saved as Windows PowerShell 5.1 saves it: UTF-16LE with a mark
  } cases[] = {
      {"machine Edge value, every portal", Hive::LocalMachine, kEdgePolicyKey, "InternetExplorerIntegrationSiteList",
       {kIE, kIE, kIE}},
      {"user Edge value, the social fund's hosts only", Hive::CurrentUser, kEdgePolicyKey,
       "InternetExplorerIntegrationSiteList", {kAbsent, kIE, kAbsent}},
      {"IE Enterprise Mode value, the VAT portal's hosts only", Hive::LocalMachine, kIEEnterpriseModeKey, "SiteList",
       {kIE, kAbsent, kAbsent}},
      {"user IE Enterprise Mode value, the VAT portal's hosts kept out of IE mode", Hive::CurrentUser,
       kIEEnterpriseModeKey, "SiteList", {kNone, kIE, kIE}},
      {"machine Edge value, the tax portal's hosts only in a comment", Hive::LocalMachine, kEdgePolicyKey,
       "InternetExplorerIntegrationSiteList", {kIE, kIE, kComment}},
      {"machine Edge value, the VAT portal's pages kept in Edge below its hosts", Hive::LocalMachine, kEdgePolicyKey,
       "InternetExplorerIntegrationSiteList", {kPathInEdge, kIE, kIE}},
      {"machine Edge value saved as UTF-16, every portal", Hive::LocalMachine, kEdgePolicyKey,
       "InternetExplorerIntegrationSiteList", {kIE, kIE, kIE}, true},
  };
  const fs::path file = env.root() / "corp" / "sites.xml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous row wrote, so that one place alone names a company list.
    browsertest::ClearBrowserKeys();
    // The unrelated site keeps the list from being empty however few portals a row puts in it.
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<site-list version=\"4\">\r\n"
                       "<site url=\"erp.corp.example\"><open-in>IE11</open-in></site>\r\n";
    for (int i = 0; i < 3; ++i) body += sites(*Get(ids[i]), c.forms[i]);
    body += "</site-list>\r\n";
    if (c.utf16) {
      // FF FE marks little-endian order, and each unit follows low byte first: '<' becomes 3C 00.
      // The declaration inside the text still says UTF-8, so a reader has to go by the mark.
      std::string wide = "\xFF\xFE";
      for (const char16_t u : base::ToUtf16(body)) wide += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
      body = wide;
    }
    env.Put(env.root(), "corp/sites.xml", body);
    const std::string url = toFileURL(file);
    ASSERT_TRUE(reg::SetString({c.root, c.key}, c.value, url));

    // What a configuration or a launch writes first: never a list of ours.
    for (const char* id : {"eschf", "fszn"}) ASSERT_TRUE(ApplyResourceBrowserSettings(*Get(id)));
    ASSERT_TRUE(EnsureIEModePrepDetailed(*Get("eschf")));
    // Looks at all four places a list can be named: the company's must still hold its address, and
    // the other three must be missing or empty.
    for (Hive h : {Hive::LocalMachine, Hive::CurrentUser}) {
      for (auto [key, name] : {std::pair{kEdgePolicyKey, "InternetExplorerIntegrationSiteList"},
                               std::pair{kIEEnterpriseModeKey, "SiteList"}}) {
        auto v = reg::GetString({h, key}, name);
        const bool company = h == c.root && std::string_view(key) == c.key && std::string_view(name) == c.value;
        EXPECT_EQ(v.value_or(""), company ? url : "") << key << " " << name;
      }
    }
    // Compared byte for byte, which in the UTF-16 row includes the mark.
    EXPECT_EQ(orvid::testing::ReadAll(file), body);

    // Facts gathered for the previous row would otherwise answer for this one.
    InvalidateFactStore();
    const auto summary = ResourcesPrepSummary();
    if (c.root == Hive::CurrentUser && std::string_view(c.key) == kEdgePolicyKey) {  // one whole launch: the user-policy list
      auto o = Launch("fszn");
      EXPECT_TRUE(o.opened) << (o.err ? o.err->text() : "");
    }
    for (int i = 0; i < 3; ++i) {
      const Spec spec = *Get(ids[i]);
      SCOPED_TRACE(spec.ID);
      // Only kIE serves. Hosts that are absent, commented out or set to None fail, and so does a
      // portal with just its paths kept in Edge.
      const bool serves = c.forms[i] == kIE;
      const std::string advice = foreignSiteListAdviceFor(spec.ID);
      EXPECT_EQ(advice.empty(), serves) << advice;

      const PrepReport rep = CheckReadiness(spec.ID);
      const auto br = std::find_if(rep.Steps.begin(), rep.Steps.end(), [](const PrepStep& s) { return s.ID == "browser"; });
      ASSERT_NE(br, rep.Steps.end());
      EXPECT_EQ(br->Status, serves ? "done" : "failed") << br->Detail;
      if (!serves) EXPECT_EQ(br->Detail, advice);

      // Rows are taken by index, so the id is asserted before anything else in the row is
      // believed.
      const auto& row = summary[static_cast<size_t>(i)];
      ASSERT_EQ(row["id"], spec.ID);
      // Stays false when the row has no array of issues, which then counts as no browser problem.
      bool browserIssue = false;
      if (row["issues"].is_array()) {
        for (const auto& is : row["issues"]) browserIssue = browserIssue || (is["id"] == "browser" && !is["ok"]);
      }
      EXPECT_EQ(browserIssue, !serves) << row.dump();
      if (spec.ID != "mns") EXPECT_EQ(row["ready"], serves) << row.dump();  // the tax portal lacks AppInit here

      if (serves) {
        // What launch asks of the list; a whole launch per row would only
        // repeat the tests above.
        EXPECT_FALSE(foreignSiteListGap(spec).has_value());
        EXPECT_TRUE(MachinePoliciesOK(spec));
      } else {
        // Ends at the site list gate, before any profile or Edge start, so every failing row can
        // afford a launch.
        auto o = Launch(spec.ID);
        ASSERT_TRUE(o.err);
        EXPECT_EQ(o.err->text(), spec.Title + ": " + advice);
        EXPECT_FALSE(o.opened);
      }
    }
  }
}

}  // namespace
}  // namespace orvid::resources
