/*
 * Checks the platform client in two ways: its pure helpers are called directly with fixed inputs,
 * and its API calls go over HTTP to a simulator that ClientTest inherits as `sim`. The simulator
 * either answers from its own state (bindings, jobs, chat, pairings) or plays back an answer
 * queued with Script for a path, which one request uses up. Requests then shows what the client
 * sent, and Reset forgets requests and bindings, so a test that goes on afterwards must register
 * its device again. Much of the checking is on exact error texts and kinds, because callers tell a
 * refused credential from other failures by them.
 */
#include "internal/platform/client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/sim_support.h"

namespace orvid::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Covers both the built-in version and NormalizeVersion on raw text.
TEST(Version, ComesFromTheBuildWithoutMarkOrBlanks) {
  EXPECT_FALSE(Version().empty());
  // Normalising a clean version must change nothing, so the built-in value has to equal its own
  // normalised form whatever version is built.
  EXPECT_EQ(Version(), NormalizeVersion(Version()));
  // The three bytes are the UTF-8 byte-order mark. A blank follows it, so trimming only before the
  // mark is removed would leave " 0.8.87".
  EXPECT_EQ(NormalizeVersion("\xEF\xBB\xBF 0.8.87\r\n"), "0.8.87");
  EXPECT_EQ(NormalizeVersion("0.8.87\n\n"), "0.8.87");
}

TEST(CanonicalAPIURL, Table) {
  // Passing the addresses in keeps the expected values independent of the ones built into the
  // program.
  const Addresses a{"platform.orvid.example", "https://platform.orvid.example", "192.0.2.10", "192.0.2.11"};
  const std::string pub = "https://platform.orvid.example";
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"", pub},
      {"  / // ", pub},
      {"platform.orvid.example", pub},  // no scheme, no host
      {"http://rd.platform.orvid.example/x/", pub + "/x"},
      {"http://platform.orvid.example:8443/", "https://platform.orvid.example:8443"},
      {"http://api.platform.orvid.example/v1", "https://api.platform.orvid.example/v1"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://127.0.0.1:18480", "http://127.0.0.1:18480"},
      {"http://other.example/api", pub},
      {"https://other.example/api/", "https://other.example/api"},
      {"http://192.0.2.10:8080/base", pub + "/base"},
      {"https://192.0.2.11/base?x=1", pub + "/base?x=1"},
      // whole hosts only: these merely contain a built-in name or address
      {"https://192.0.2.100/api", "https://192.0.2.100/api"},
      {"http://192.0.2.100/api", pub},
      {"http://platform.orvid.example.evil.test/api", pub},
      {"http://evilplatform.orvid.example/api", pub},
      {"http://[::1", pub},  // unparsable
  };
  // The input is printed on failure, since every row fails at this same source line.
  for (const auto& c : cases) EXPECT_EQ(CanonicalAPIURL(c.in, a), c.want) << c.in;
  // test builds point the public address at loopback, and it stays as given
  EXPECT_EQ(CanonicalAPIURL("http://127.0.0.1:1234/"), "http://127.0.0.1:1234");
}

// The token is an argument of both functions, yet the expected URLs never contain it: it travels
// in the headers, while the URL names only the device.
TEST(AgentWSURL, SchemeHostAndEscapedDevice) {
  // Filling the struct directly skips NewClient, so BaseURL keeps a trailing slash that the class
  // otherwise rules out. The result must still have a single slash before "ws". No request is sent
  // here.
  Client c{"https://platform.orvid.example:8443/", NewHTTPClient(0s)};
  EXPECT_EQ(c.AgentWSURL("a b", "tok"), "wss://platform.orvid.example:8443/ws/agent?device_id=a+b");
  c.BaseURL = "http://localhost:8080";
  // Unescaped, "d/1&x=2" would end the device ID at "&" and add a parameter x. Query escaping
  // turns "/", "&" and "=" into %2F, %26 and %3D, and the blank in the earlier case into "+". The
  // scheme follows the base address: https gives wss, http gives ws.
  EXPECT_EQ(c.AgentWSURL("d/1&x=2", "tok"), "ws://localhost:8080/ws/agent?device_id=d%2F1%26x%3D2");
  auto h = c.AgentWSHeaders("dev", "tok");
  EXPECT_EQ(h.Get("X-Device-ID"), "dev");
  EXPECT_EQ(h.Get("X-Device-Token"), "tok");
}

// An absent, empty or non-text host_id counts as none and falls back to the host name; the number
// 7 must neither throw nor be turned into the text "7".
TEST(HardwareFingerprint, HostIDOrHostName) {
  EXPECT_EQ(HardwareFingerprint("PC1", json::object()), "PC1-windows-amd64");
  EXPECT_EQ(HardwareFingerprint("PC1", json{{"host_id", ""}}), "PC1-windows-amd64");
  EXPECT_EQ(HardwareFingerprint("PC1", json{{"host_id", 7}}), "PC1-windows-amd64");
  EXPECT_EQ(HardwareFingerprint("PC1", json{{"host_id", "hid-1"}}), "hid-1");
}

// Gives each test a client aimed at the simulator and one registered device, whose token and ID
// most calls pass along.
class ClientTest : public testing::SimTest {
 protected:
  // The base SetUp has to run first, because the address and the binding both come from the
  // simulator. The fingerprint is exactly what HardwareFingerprint makes of host "PC1" without a
  // host_id, so a resume from "PC1" finds this binding.
  void SetUp() override {
    SimTest::SetUp();
    client = NewClient(sim.url());
    binding = sim.AddBinding({{"fingerprint", "PC1-windows-amd64"}});
    token = binding["device_token"].get<std::string>();
    dev = binding["device_id"].get<std::string>();
  }
  Client client;
  // The simulator's answer to the registration; token and dev are copied out of it as plain
  // strings for the calls.
  json binding;
  std::string token, dev;
};

// Walks through the calls in the order a device's life takes, against the simulator's own
// behaviour rather than scripted answers. The steps build on each other: the job must exist before
// the heartbeat lists it, and the binding is revoked last because the earlier calls need it.
TEST_F(ClientTest, PairingAndDeviceFlowAgainstThePlatform) {
  // Loopback addresses pass through CanonicalAPIURL unchanged; otherwise the client would be
  // talking to some other server than the simulator.
  ASSERT_EQ(client.BaseURL, sim.url());
  auto start = client.PairingStart("PC2", nullptr);
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_FALSE(start->BindURL.empty());
  // The added blank and line break must not matter: the poll still has to find the pairing.
  auto poll = client.PairingPoll(" " + start->PairingID + " ", start->PairingSecret + "\n");
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_TRUE(poll->Pending);
  // Confirms from outside the client, as a user would. The role is "admin" because "client" is
  // also the default for a missing role and so would not prove that the value was carried over.
  sim.Call("POST", "/_sim/pairing/confirm", {{"pairing_id", start->PairingID}, {"user_type", "admin"}});
  poll = client.PairingPoll(start->PairingID, start->PairingSecret);
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_FALSE(poll->Pending);
  EXPECT_EQ(poll->UserType, "admin");
  EXPECT_FALSE(poll->DeviceToken.empty());

  // Without a host_id the fingerprint is "PC1-windows-amd64", the one registered in SetUp, so the
  // same device comes back marked as reused and no new one is made.
  auto resume = client.DeviceResume("PC1", json::object());
  ASSERT_TRUE(resume) << resume.error().text();
  EXPECT_EQ(resume->DeviceID, dev);
  EXPECT_TRUE(resume->Reused);

  // The heartbeat must hand over this job with the payload unchanged, {"n": 1} included.
  auto job = sim.Call("POST", "/_sim/jobs", {{"device_id", dev}, {"job_type", "agent.ping"}, {"payload", {{"n", 1}}}});
  auto hb = client.Heartbeat(token, dev, "PC1", nullptr, false, "", "", "", "", "probe-1");
  ASSERT_TRUE(hb) << hb.error().text();
  ASSERT_EQ(hb->Jobs.size(), 1u);
  EXPECT_EQ(hb->Jobs[0].ID, job["id"]);
  EXPECT_EQ(hb->Jobs[0].Payload, json({{"n", 1}}));
  ASSERT_TRUE(hb->Wallet.has_value());
  EXPECT_TRUE(hb->Wallet->contains("balance_bun"));
  EXPECT_FALSE(hb->AgentLatest.empty());

  // The job is still listed after a heartbeat has delivered it. It is the "done" update that takes
  // it off the list, so a job can reach the agent by both ways before it is finished.
  auto jobs = client.ListPendingJobs(token, dev);
  ASSERT_TRUE(jobs) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  ASSERT_TRUE(client.UpdateJob(token, dev, (*jobs)[0].ID, "done", json{{"ok", true}}, ""));
  jobs = client.ListPendingJobs(token, dev);
  ASSERT_TRUE(jobs);
  EXPECT_TRUE(jobs->empty());

  auto conv = client.AgentChatEnsureConversation(token, dev);
  ASSERT_TRUE(conv) << conv.error().text();
  // Cyrillic text, to show that UTF-8 survives the trip through JSON in both directions.
  auto post = client.AgentChatPost(token, dev, conv->ConversationID, "привет");
  ASSERT_TRUE(post) << post.error().text();
  auto msgs = client.AgentChatListMessages(token, dev, conv->ConversationID);
  ASSERT_TRUE(msgs) << msgs.error().text();
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].Body, "привет");

  auto rd = client.AllocateRDID(token, dev);
  ASSERT_TRUE(rd) << rd.error().text();
  EXPECT_TRUE(rd->Allocated);
  EXPECT_TRUE(client.EndRDConnectSession(token, dev, "sess-1"));
  json log = {{"lines", json::array({"a"})}};
  EXPECT_TRUE(client.SyncAgentLog(token, dev, log));
  EXPECT_EQ(log["device_id"], dev);  // the caller's object carries it too

  // the rejection texts that the device-authorisation check searches for
  jobs = client.ListPendingJobs("wrong", dev);
  ASSERT_FALSE(jobs);
  EXPECT_EQ(jobs.error().text(), "list jobs 401: {\"error\":\"unauthorized\"}");
  // An unknown token gives 401 "unauthorized", a revoked binding 403 "device disabled". Both texts
  // are built as operation, status, colon and body, so a change to that pattern breaks whoever
  // searches them.
  sim.Call("POST", "/_sim/bindings/revoke", {{"device_id", dev}});
  hb = client.Heartbeat(token, dev, "PC1", nullptr, false, "", "", "", "", "");
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().text(), "heartbeat 403: {\"error\":\"device disabled\"}");
}

// Looks at the requests as the simulator received them, to pin down headers, paths and body
// members that the platform relies on.
TEST_F(ClientTest, RequestsCarryTheWireFormat) {
  ASSERT_TRUE(client.Heartbeat(token, dev, "PC1", nullptr, true, "123", "ok", "pw", "1.2", ""));
  auto r = sim.Requests("/api/agent/heartbeat");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["headers"]["X-Device-Token"], token);
  // A heartbeat identifies itself by the token header alone, whereas the chat calls further down
  // send the device ID header as well.
  EXPECT_FALSE(r[0]["headers"].contains("X-Device-ID"));
  EXPECT_EQ(r[0]["headers"]["Content-Type"], "application/json");
  const std::string body = r[0]["body"];
  EXPECT_EQ(body.find("{\"agent_version\":"), 0u) << "keys in ascending order";
  // The inventory was passed as null and must arrive as an empty object.
  EXPECT_EQ(r[0]["json"]["inventory"], json::object());
  EXPECT_EQ(r[0]["json"]["clear_rd"], true);
  EXPECT_EQ(r[0]["json"]["os_name"], "windows");
  // The exact count catches a member that is added or lost, which the single checks above would
  // miss.
  EXPECT_EQ(r[0]["json"].size(), 11u);

  // Clears the recorded heartbeat so that the counts below start at zero. The binding goes too,
  // hence the registration under the same ID and token, which keeps the fixture's values valid.
  sim.Reset();
  binding = sim.AddBinding({{"device_id", dev}, {"device_token", token}});
  ASSERT_TRUE(client.AgentChatListMessages(token, dev, ""));
  ASSERT_TRUE(client.AgentChatPost(token, dev, "", "hi"));
  r = sim.Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["raw_path"], "/api/agent/chat/messages");
  EXPECT_FALSE(r[0]["headers"].contains("Content-Type"));
  EXPECT_EQ(r[0]["headers"]["X-Device-ID"], dev);
  // An empty conversation ID is left out of the body instead of being sent as "".
  EXPECT_EQ(r[1]["json"], json({{"body", "hi"}}));

  // a blank session ID makes no request
  auto st = client.EndRDConnectSession(token, dev, "   ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "missing device or session");
  // Still the two chat requests, which proves that the refusal happened inside the client.
  EXPECT_EQ(sim.Requests().size(), 2u);
}

// IDs end up in paths and queries, so one with a separator could address another endpoint or add a
// parameter. Each call taking such an ID must fail with kInvalidID before anything is sent.
TEST_F(ClientTest, HostileIDsAreRefusedBeforeAnyRequest) {
  // The entries cover path climbing, separators, query and fragment marks, dot segments, a blank,
  // an already escaped slash, a line break that would start a new header, 129 bytes where 128 is
  // the limit, and a non-ASCII letter.
  const std::vector<std::string> hostile = {"../heartbeat", "a/b", "a?x=1", "a#f", "..", ".", "a b",
                                            "a%2fb", "x\r\nHost: y", std::string(129, 'a'), "\xc3\xa9"};
  for (const auto& id : hostile) {
    SCOPED_TRACE(id);
    auto u = client.UpdateJob(token, dev, id, "done", nullptr, "");
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().Is(kInvalidID)) << u.error().text();
    EXPECT_NE(u.error().text().find("invalid job ID"), std::string::npos);
    auto e = client.EndRDConnectSession(token, dev, id);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(kInvalidID)) << e.error().text();
    // The suffix would put a second device_id into the query if the ID were pasted in unchecked.
    auto m = client.AgentChatListMessages(token, dev, id + "&device_id=x");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(kInvalidID));
  }
  // All three calls were tried for each ID, and none may have reached the simulator.
  EXPECT_EQ(sim.Requests().size(), 0u) << sim.Requests().dump();

  // plain IDs of every allowed character go through as they are
  auto job = sim.Call("POST", "/_sim/jobs", {{"device_id", dev}, {"id", "Job-1.2_x"}, {"job_type", "t"}});
  EXPECT_TRUE(client.UpdateJob(token, dev, "Job-1.2_x", "running", nullptr, ""));
  auto r = sim.Requests();
  // One request only, although the job was created over HTTP too: the simulator leaves its own
  // /_sim/ calls out of the record.
  ASSERT_EQ(r.size(), 1u);
  // The raw path equals the ID as given, so the allowed characters are not escaped either.
  EXPECT_EQ(r[0]["raw_path"], "/api/agent/jobs/Job-1.2_x");
  EXPECT_EQ(r[0]["json"]["result"], nullptr);
}

TEST_F(ClientTest, KeepAliveReusesOneConnection) {
  client.HTTP.CloseIdleConnections();  // the platform calls' one pool may hold one from before
  // Taken after the idle connections are closed, so the first heartbeat has to open one and the
  // other 99 must reuse it: a difference of 1. Counting before the close could give 0, and a
  // client that never reuses would give 100.
  const int before = sim.Connections();
  for (int i = 0; i < 100; ++i) {
    auto hb = client.Heartbeat(token, dev, "PC1", nullptr, false, "", "", "", "", "");
    ASSERT_TRUE(hb) << i << ": " << hb.error().text();
  }
  // the count query itself comes over the simulator helper's kept-alive connection
  EXPECT_EQ(sim.Connections() - before, 1);
  EXPECT_EQ(sim.Requests("/api/agent/heartbeat").size(), 100u);
}

// Tests both sides of the limit. The two error kinds tell which stage refused the answer: the size
// check or the JSON parser.
TEST_F(ClientTest, AnswersAreCappedAtEightMiB) {
  // 8 << 20 is 8,388,608 bytes, so this body is one byte too long.
  sim.Script({{"path", "/api/agent/heartbeat"}, {"size", (8 << 20) + 1}});
  auto hb = client.Heartbeat(token, dev, "PC1", nullptr, false, "", "", "", "", "");
  ASSERT_FALSE(hb);
  EXPECT_TRUE(hb.error().Is(net::kBodyTooLarge)) << hb.error().text();
  EXPECT_NE(hb.error().text().find("8 MiB"), std::string::npos) << hb.error().text();
  // exactly at the cap the body is read (and found to be no JSON)
  sim.Script({{"path", "/api/agent/heartbeat"}, {"size", 8 << 20}});
  // At exactly 8,388,608 bytes the size check must let the body through; kMalformedAnswer shows
  // that it got as far as parsing.
  hb = client.Heartbeat(token, dev, "PC1", nullptr, false, "", "", "", "", "");
  ASSERT_FALSE(hb);
  EXPECT_TRUE(hb.error().Is(kMalformedAnswer)) << hb.error().text();
  // and the client still works
  EXPECT_TRUE(client.Heartbeat(token, dev, "PC1", nullptr, false, "", "", "", "", ""));
}

// The device token is a credential, so it must not follow a redirect to another host. The scripted
// 302 serves the first request only; the second reaches the simulator's normal handler, which
// answers 401 because no token came with it.
TEST_F(ClientTest, RedirectToAnotherHostDropsDeviceHeaders) {
  // same server, other host name: loopback under another name
  sim.Script({{"path", "/api/agent/jobs"},
              {"status", 302},
              {"headers", {{"Location", "http://localhost:" + sim.port() + "/api/agent/jobs"}}}});
  auto jobs = client.ListPendingJobs(token, dev);
  ASSERT_FALSE(jobs);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // text is left open.
  EXPECT_EQ(jobs.error().text().rfind("list jobs 401: ", 0), 0u) << jobs.error().text();
  auto r = sim.Requests("/api/agent/jobs");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["headers"]["X-Device-Token"], token);
  EXPECT_FALSE(r[1]["headers"].contains("X-Device-Token")) << r[1]["headers"].dump();
  EXPECT_FALSE(r[1]["headers"].contains("X-Device-ID"));
  // The other address refused a request without the credential: that says
  // nothing about the binding.
  EXPECT_FALSE(jobs.error().Is(kRejected)) << jobs.error().text();

  // on the same host the headers stay
  sim.Reset();
  sim.AddBinding({{"device_id", dev}, {"device_token", token}});
  sim.Script({{"path", "/api/agent/jobs"}, {"status", 302}, {"headers", {{"Location", "/api/agent/jobs"}}}});
  // The relative Location keeps the host, so the second request still carries the token and the
  // normal handler accepts it.
  jobs = client.ListPendingJobs(token, dev);
  ASSERT_TRUE(jobs) << jobs.error().text();
  r = sim.Requests("/api/agent/jobs");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1]["headers"]["X-Device-Token"], token);
}

// What counts as the platform refusing the credential: its own address, the
// credential sent, 401 or 403, and its own words exactly.
TEST_F(ClientTest, OnlyThePlatformsOwnRefusalOfTheCredentialIsARejection) {
  // Reaches the same simulator, but counts as a different address because the host name differs
  // from the one in the base URL.
  const std::string other = "http://localhost:" + sim.port();
  struct Case {
    const char* name;
    json answer;
    std::string_view kind;  // empty: an untyped failure
  } cases[] = {
      {"401 unauthorized", {{"status", 401}, {"body", R"({"error":"unauthorized"})"}}, kRejected},
      {"403 device disabled", {{"status", 403}, {"body", R"({"error":"device disabled"})"}}, kRejected},
      {"401 invalid token", {{"status", 401}, {"body", R"({"error":"invalid token"})"}}, kTokenRejected},
      {"a framework's 403", {{"status", 403}, {"body", R"({"timestamp":"2026-01-01T00:00:00Z","status":403,"error":"Forbidden","path":"/api/agent/jobs"})"}}, kRefused},
      {"a framework's 401 in its own case", {{"status", 401}, {"body", R"({"status":401,"error":"Unauthorized"})"}}, kRefused},
      {"403 rate limited", {{"status", 403}, {"body", R"({"error":"rate limited"})"}}, kRefused},
      {"401 token expired, please retry", {{"status", 401}, {"body", R"({"error":"token expired, please retry"})"}}, kRefused},
      {"500 naming unauthorized", {{"status", 500}, {"body", R"({"error":"unauthorized"})"}}, kRefused},
      {"500 device disabled", {{"status", 500}, {"body", R"({"error":"device disabled"})"}}, kRefused},
      {"400 invalid token format", {{"status", 400}, {"body", R"({"error":"invalid token format in request"})"}}, kRefused},
      {"a redirect on the same address keeps the credential", {{"status", 308}, {"headers", {{"Location", "/api/agent/jobs2"}}}}, kRejected},
      {"a redirect's target", {{"status", 308}, {"headers", {{"Location", other + "/api/agent/jobs2"}}}}, kRefused},
      {"back home after a detour, without the credential",
       {{"status", 308}, {"headers", {{"Location", other + "/api/agent/jobs3"}}}}, kRefused},
  };
  // Every case queues the same two follow-up answers: jobs2 refuses with "unauthorized", and jobs3
  // redirects back to jobs2 at the platform's address. In the detour case the path is jobs, then
  // jobs3 on the other name, then jobs2 at home. The final refusal has the right address and
  // words, but the credential was dropped on the first hop and does not come back, so the kind is
  // kRefused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a redirect leave the follow-up answers unused; without the reset they would
    // pile up for later cases.
    sim.Reset();
    json item = c.answer;
    item["path"] = "/api/agent/jobs";
    sim.Script(item);
    sim.Script({{"path", "/api/agent/jobs2"}, {"status", 401}, {"body", R"({"error":"unauthorized"})"}});
    sim.Script({{"path", "/api/agent/jobs3"}, {"status", 308}, {"headers", {{"Location", sim.url() + "/api/agent/jobs2"}}}});
    auto r = client.ListPendingJobs(token, dev);
    ASSERT_FALSE(r);
    // Comparing all three kinds with the expected one also proves that a failure never carries two
    // of them.
    EXPECT_EQ(r.error().Is(kRejected), c.kind == kRejected) << r.error().text();
    EXPECT_EQ(r.error().Is(kTokenRejected), c.kind == kTokenRejected) << r.error().text();
    EXPECT_EQ(r.error().Is(kRefused), c.kind == kRefused) << r.error().text();
  }
  // Without the credential nothing is its refusal: a resume answered 401.
  sim.Script({{"path", "/api/agent/device/resume"}, {"status", 401}, {"body", R"({"error":"unauthorized"})"}});
  auto res = client.DeviceResume("PC1", nullptr);
  ASSERT_FALSE(res);
  EXPECT_FALSE(res.error().Is(kRejected)) << res.error().text();
}

TEST_F(ClientTest, StatusAndMalformedAnswers) {
  // One row scripts a single answer, runs one operation and compares its error. An empty `want`
  // means the operation must succeed in spite of the odd answer.
  struct Case {
    const char* name;
    const char* path;
    json answer;                     // status and json/body of the scripted answer
    std::function<base::Error(const Client&)> run;  // the operation's error (empty when it succeeded)
    std::string want;                // exact text, or a prefix when ending in "*"
    std::string_view kind;
  };
  // Generic, because the operations return different Result types. An empty Error stands for
  // success, which lets all of them share one signature.
  auto err_of = [](auto r) { return r ? base::Error() : r.error(); };
  // Local copies, since a plain capture list can name local variables but not members of the
  // fixture.
  const std::string t = token, d = dev;
  auto hb = [t, d, err_of](const Client& c) { return err_of(c.Heartbeat(t, d, "PC1", nullptr, false, "", "", "", "", "")); };
  auto poll = [err_of](const Client& c) { return err_of(c.PairingPoll("p", "s")); };
  auto jobs = [t, d, err_of](const Client& c) { return err_of(c.ListPendingJobs(t, d)); };
  auto resume = [err_of](const Client& c) { return err_of(c.DeviceResume("PC1", nullptr)); };
  auto rdid = [t, d, err_of](const Client& c) { return err_of(c.AllocateRDID(t, d)); };
  auto conv = [t, d, err_of](const Client& c) { return err_of(c.AgentChatEnsureConversation(t, d)); };
  auto post = [t, d, err_of](const Client& c) { return err_of(c.AgentChatPost(t, d, "", "x")); };
  // The job ID is part of the path, so "j1" has to match the path /api/agent/jobs/j1 in this
  // operation's row.
  auto upd = [t, d](const Client& c) {
    auto s = c.UpdateJob(t, d, "j1", "done", nullptr, "");
    return s ? base::Error() : s.error();
  };
  // The error form depends on the operation. Heartbeat, job and allocation errors name the
  // operation and status and quote the trimmed body: " {...}\n" becomes "heartbeat 401: {...}".
  // Poll, resume and chat give the answer's own error text, such as "expired", or else "http 500:
  // " and the body. An error text inside a 200 answer fails the call but carries no kind, as kinds
  // of refusal belong to status 300 and up. A 202 poll means pending, whatever its body holds.
  const Case cases[] = {
      {"heartbeat 401 keeps the body", "/api/agent/heartbeat", {{"status", 401}, {"body", " {\"error\":\"unauthorized\"}\n"}}, hb,
       "heartbeat 401: {\"error\":\"unauthorized\"}", kRejected},
      {"heartbeat 403 of a proxy's page is no rejection", "/api/agent/heartbeat",
       {{"status", 403}, {"body", "<html><title>403 Forbidden</title></html>"}}, hb,
       "heartbeat 403: <html><title>403 Forbidden</title></html>", ""},
      {"heartbeat 401 of JSON without an error text is no rejection", "/api/agent/heartbeat",
       {{"status", 401}, {"json", {{"message", "denied"}}}}, hb, "heartbeat 401: {\"message\":\"denied\"}", ""},
      {"heartbeat 500 in the platform's form", "/api/agent/heartbeat", {{"status", 500}, {"json", {{"error", "internal"}}}},
       hb, "heartbeat 500: {\"error\":\"internal\"}", kRefused},
      {"heartbeat not JSON", "/api/agent/heartbeat", {{"status", 200}, {"body", "<html>portal</html>"}}, hb,
       "heartbeat: invalid answer: not JSON*", kMalformedAnswer},
      {"heartbeat not an object", "/api/agent/heartbeat", {{"status", 200}, {"json", json::array()}}, hb,
       "heartbeat: invalid answer: not a JSON object", kMalformedAnswer},
      {"heartbeat jobs of a wrong type are dropped", "/api/agent/heartbeat", {{"status", 200}, {"json", {{"jobs", "x"}}}}, hb,
       "", ""},
      {"heartbeat wallet of a wrong type is dropped", "/api/agent/heartbeat", {{"status", 200}, {"json", {{"wallet", "rich"}}}},
       hb, "", ""},
      {"poll answer broken inside the token quotes none of it", "/api/agent/pairing/poll",
       {{"status", 200}, {"body", "{\"device_id\":\"d\",\"device_token\":\"tok-SECRET-\x01"}}, poll,
       "pairing poll: invalid answer: not JSON*", kMalformedAnswer},
      {"heartbeat with null jobs", "/api/agent/heartbeat", {{"status", 200}, {"json", {{"jobs", nullptr}}}}, hb, "", ""},
      {"poll 202 ignores the body", "/api/agent/pairing/poll", {{"status", 202}, {"body", "garbage"}}, poll, "", ""},
      {"poll 410 expired", "/api/agent/pairing/poll", {{"status", 410}, {"json", {{"error", "expired"}}}}, poll, "expired", kRefused},
      {"poll 500 empty", "/api/agent/pairing/poll", {{"status", 500}, {"body", ""}}, poll, "http 500: ", ""},
      {"poll 200 not JSON is no confirmation", "/api/agent/pairing/poll", {{"status", 200}, {"body", "ok"}}, poll,
       "pairing poll: invalid answer: not JSON*", kMalformedAnswer},
      {"poll 200 without a binding is no confirmation", "/api/agent/pairing/poll", {{"status", 200}, {"json", {{"device_id", "d"}}}},
       poll, "pairing poll: invalid answer: confirmation without device_id or device_token", kMalformedAnswer},
      {"poll 200 with a token of a wrong type", "/api/agent/pairing/poll",
       {{"status", 200}, {"json", {{"device_id", "d"}, {"device_token", 12}}}}, poll,
       "pairing poll: invalid answer: device_token is not a text", kMalformedAnswer},
      {"poll token with a line break", "/api/agent/pairing/poll",
       {{"status", 200}, {"json", {{"device_id", "d"}, {"device_token", "tok\r\nX-Evil: 1"}}}}, poll,
       "pairing poll: invalid answer: device_token holds a blank, a control or a non-ASCII character", kMalformedAnswer},
      {"poll device ID that climbs out of its path", "/api/agent/pairing/poll",
       {{"status", 200}, {"json", {{"device_id", "../../../api/agent/FORGED?x="}, {"device_token", "t"}}}}, poll,
       "pairing poll: invalid answer: device_id is not a plain ID", kMalformedAnswer},
      {"poll role that is no plain word", "/api/agent/pairing/poll",
       {{"status", 200}, {"json", {{"device_id", "d"}, {"device_token", "t"}, {"user_type", "admin\"; --server"}}}}, poll,
       "pairing poll: invalid answer: user_type is not a plain word", kMalformedAnswer},
      {"resume token with a line break", "/api/agent/device/resume",
       {{"status", 200}, {"json", {{"device_id", "d"}, {"device_token", "t\n"}}}}, resume,
       "device resume: invalid answer: device_token holds a blank, a control or a non-ASCII character", kMalformedAnswer},
      {"list jobs 403", "/api/agent/jobs", {{"status", 403}, {"json", {{"error", "device disabled"}}}}, jobs,
       "list jobs 403: {\"error\":\"device disabled\"}", kRejected},
      {"resume 404 error text", "/api/agent/device/resume", {{"status", 404}, {"json", {{"error", "device not found"}}}}, resume,
       "device not found", kRefused},
      {"resume 200 without token", "/api/agent/device/resume", {{"status", 200}, {"json", {{"device_id", "d"}}}}, resume,
       "device resume failed", ""},
      {"resume 200 with the answer's error", "/api/agent/device/resume", {{"status", 200}, {"json", {{"error", "busy"}}}}, resume,
       "busy", ""},
      {"allocate blank ID", "/api/agent/allocate-rd-id", {{"status", 200}, {"json", {{"rustdesk_id", "  "}}}}, rdid,
       "empty rustdesk_id from allocate-rd-id", ""},
      {"allocate 500", "/api/agent/allocate-rd-id", {{"status", 500}, {"body", "down\n"}}, rdid, "allocate-rd-id 500: down", ""},
      {"chat conversation error", "/api/agent/chat/conversation", {{"status", 200}, {"json", {{"error", "no chat"}}}}, conv,
       "no chat", ""},
      {"chat post 400 without error", "/api/agent/chat/messages", {{"status", 400}, {"body", "bad"}}, post, "http 400: bad", ""},
      // The post went through: a broken echo must not make the user send it again.
      {"chat post echo of a wrong type", "/api/agent/chat/messages", {{"status", 200}, {"json", {{"message", {{"id", 1}}}}}}, post,
       "", ""},
      {"job update 409", "/api/agent/jobs/j1", {{"status", 409}, {"body", "conflict"}}, upd, "job update 409: conflict", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json item = c.answer;
    item["path"] = c.path;
    sim.Script(item);
    const base::Error e = c.run(client);
    // Success rows stop here; the kind checks below make sense only for a failure.
    if (c.want.empty()) {
      EXPECT_TRUE(e.empty()) << e.text();
      continue;
    }
    // The star replaces the parser's own details after "not JSON", which these rows leave open. It
    // is cut off before the prefix is compared.
    if (c.want.ends_with("*")) {
      EXPECT_EQ(e.text().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << e.text();
    } else {
      EXPECT_EQ(e.text(), c.want);
    }
    // A row without a kind skips this check but not the two that follow, so it still proves that
    // the failure is neither a rejection nor a refusal.
    if (!c.kind.empty()) {
      EXPECT_TRUE(e.Is(c.kind)) << e.text();
    }
    // Only the platform's own error form is typed as its answer.
    EXPECT_EQ(e.Is(kRejected), c.kind == kRejected) << e.text();
    EXPECT_EQ(e.Is(kRefused), c.kind == kRefused) << e.text();
    // One poll row breaks off inside a token containing this word. Error texts get passed on, so
    // the parse error must not quote the piece of the body it stopped at.
    EXPECT_EQ(e.text().find("SECRET"), std::string::npos) << e.text();
  }
  // every scripted answer was used by its own case
  EXPECT_EQ(sim.Call("POST", "/_sim/script", {{"path", "/unused"}})["queued"], 1);
}

// The answer has a conversation_id only inside the message, none at the top level, and the caller
// passed none either. The result must take it from the message, or the caller would not know where
// the post went.
TEST_F(ClientTest, ChatPostTakesTheMessagesConversation) {
  sim.Script({{"path", "/api/agent/chat/messages"}, {"json", {{"message", {{"id", "m1"}, {"conversation_id", "c1"}}}}}});
  auto r = client.AgentChatPost(token, dev, "", "hello");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ConversationID, "c1");
  EXPECT_EQ(r->Msg.ID, "m1");
}

TEST_F(ClientTest, OneJobOfTheWrongShapeLeavesTheRestOfTheAnswer) {
  // In order: a payload that is a text, a good job, a created_at that is a number, an ID that is a
  // number, an entry that is a text, and null.
  const json list = json::array({json{{"id", "bad-1"}, {"job_type", "agent.logs"}, {"payload", "x"}},
                                 json{{"id", "good"}, {"job_type", "agent.logs"}, {"payload", json::object()}},
                                 json{{"id", "bad-2"}, {"created_at", 1734000000}}, json{{"id", 5}}, "not a job",
                                 nullptr});
  // The same list goes out through the heartbeat and through the job list, as both must treat
  // broken entries alike. The wallet and version show that the rest of the heartbeat survives.
  sim.Script({{"path", "/api/agent/heartbeat"}, {"json", {{"jobs", list}, {"wallet", {{"balance_bun", "5"}}}, {"agent_latest", "0.9.0"}}}});
  auto hb = client.Heartbeat(token, dev, "PC1", nullptr, false, "", "", "", "", "");
  ASSERT_TRUE(hb) << hb.error().text();
  EXPECT_EQ(hb->AgentLatest, "0.9.0");
  ASSERT_TRUE(hb->Wallet.has_value());
  sim.Script({{"path", "/api/agent/jobs"}, {"json", {{"jobs", list}}}});
  auto listed = client.ListPendingJobs(token, dev);
  ASSERT_TRUE(listed) << listed.error().text();
  for (const auto* jobs : {&hb->Jobs, &*listed}) {
    // Broken entries stay in the vector at their places, so whoever runs jobs has to look at
    // Invalid first.
    ASSERT_EQ(jobs->size(), 6u);
    // ID and type are still filled in where they are usable, which lets the broken job be named.
    EXPECT_EQ((*jobs)[0].ID, "bad-1");
    EXPECT_EQ((*jobs)[0].JobType, "agent.logs");
    EXPECT_NE((*jobs)[0].Invalid.find("job payload is not an object"), std::string::npos) << (*jobs)[0].Invalid;
    EXPECT_EQ((*jobs)[1].ID, "good");
    EXPECT_TRUE((*jobs)[1].Invalid.empty());
    EXPECT_EQ((*jobs)[2].ID, "bad-2");
    EXPECT_NE((*jobs)[2].Invalid.find("created_at is not a text"), std::string::npos) << (*jobs)[2].Invalid;
    // The last three have no usable ID, so Invalid is all that describes them.
    for (size_t i = 3; i < 6; ++i) {
      EXPECT_TRUE((*jobs)[i].ID.empty());
      EXPECT_FALSE((*jobs)[i].Invalid.empty());
    }
  }
}

TEST_F(ClientTest, OneBadMemberLeavesTheRestOfTheAnswer) {
  // Each member of the wrong type is dropped alone; the others still count.
  sim.Script({{"path", "/api/agent/heartbeat"},
              {"json", {{"wallet", "x"}, {"rollout_window_sec", 1.5}, {"agent_latest", "0.9.0"}, {"org_name", 7},
                        {"update_after_sec", 30}, {"jobs", json::array({json{{"id", "j1"}, {"job_type", "agent.ping"}}})}}}});
  auto hb = client.Heartbeat(token, dev, "PC1", nullptr, false, "", "", "", "", "");
  ASSERT_TRUE(hb) << hb.error().text();
  EXPECT_FALSE(hb->Wallet.has_value());
  // 1.5 is not a whole number, so it is dropped rather than cut to 1, and the field keeps its
  // default of 0.
  EXPECT_EQ(hb->RolloutWindowSec, 0);
  EXPECT_EQ(hb->UpdateAfterSec, 30);
  EXPECT_EQ(hb->AgentLatest, "0.9.0");
  EXPECT_TRUE(hb->OrgName.empty());
  ASSERT_EQ(hb->Jobs.size(), 1u);
  EXPECT_EQ(hb->Jobs[0].ID, "j1");

  // The other answers likewise: an optional member of the wrong type goes
  // alone, a member the answer cannot do without still refuses it.
  sim.Script({{"path", "/api/agent/pairing/poll"},
              {"json", {{"device_id", "d"}, {"device_token", "t"}, {"user_type", 7}, {"owner_email_masked", 5}}}});
  auto poll = client.PairingPoll("p", "s");
  ASSERT_TRUE(poll) << poll.error().text();
  EXPECT_EQ(poll->DeviceToken, "t");
  // The number 7 is treated like a missing role and gives the default. A role that is a text but
  // not a plain word refuses the whole answer instead, as a row of the status table shows.
  EXPECT_EQ(poll->UserType, "client");
  EXPECT_TRUE(poll->OwnerEmailMasked.empty());
  sim.Script({{"path", "/api/agent/pairing/start"},
              {"json", {{"pairing_id", "p1"}, {"pairing_secret", "s1"}, {"bind_url", "http://b/x"}, {"expires_at", 5}}}});
  auto start = client.PairingStart("PC1", nullptr);
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_EQ(start->BindURL, "http://b/x");
  sim.Script({{"path", "/api/agent/pairing/start"}, {"json", {{"pairing_id", 1}, {"pairing_secret", "s1"}}}});
  // Unlike expires_at just before, the pairing ID is needed for every later poll, so a wrong type
  // fails the call.
  auto bad_start = client.PairingStart("PC1", nullptr);
  ASSERT_FALSE(bad_start);
  EXPECT_EQ(bad_start.error().text(), "pairing start: invalid answer: pairing_id is not a text");
  sim.Script({{"path", "/api/agent/device/resume"},
              {"json", {{"device_id", "d"}, {"device_token", "t"}, {"reused", "yes"}, {"user_type", "admin"}}}});
  auto resume = client.DeviceResume("PC1", nullptr);
  ASSERT_TRUE(resume) << resume.error().text();
  EXPECT_EQ(resume->UserType, "admin");
  // The text "yes" is not a boolean and must not count as true.
  EXPECT_FALSE(resume->Reused);
  sim.Script({{"path", "/api/agent/allocate-rd-id"}, {"json", {{"rustdesk_id", "ov1001"}, {"allocated", "y"}}}});
  auto rdid = client.AllocateRDID(token, dev);
  ASSERT_TRUE(rdid) << rdid.error().text();
  EXPECT_EQ(rdid->RustDeskID, "ov1001");
  sim.Script({{"path", "/api/agent/jobs"}, {"json", {{"jobs", "x"}}}});
  auto jobs = client.ListPendingJobs(token, dev);
  ASSERT_TRUE(jobs) << jobs.error().text();
  // A job list of the wrong type reads as no jobs, not as a failure.
  EXPECT_TRUE(jobs->empty());
  sim.Script({{"path", "/api/agent/chat/conversation"}, {"json", {{"conversation_id", "c1"}, {"client_user_id", 5}}}});
  auto conv = client.AgentChatEnsureConversation(token, dev);
  ASSERT_TRUE(conv) << conv.error().text();
  EXPECT_EQ(conv->ConversationID, "c1");

  // One broken chat message does not hide the conversation.
  sim.Script({{"path", "/api/agent/chat/messages"},
              {"json", {{"messages", json::array({json{{"id", "m1"}, {"body", "a"}}, json{{"id", 2}, {"body", "b"}}, "x",
                                                  json{{"id", "m3"}, {"body", "c"}}})}}}});
  auto msgs = client.AgentChatListMessages(token, dev, "");
  ASSERT_TRUE(msgs) << msgs.error().text();
  // The message with a numeric ID and the bare text are left out altogether, so 2 of 4 remain in
  // their order. Jobs differ here: their broken entries are kept and marked.
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].ID, "m1");
  EXPECT_EQ((*msgs)[1].ID, "m3");
}

}  // namespace
}  // namespace orvid::platform
