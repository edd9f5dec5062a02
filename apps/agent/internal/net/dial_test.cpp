/*
 * Exercises dialling, host:port parsing and socket waits over real loopback sockets. Tests that
 * need a listening server take its port from testfx::Get() and stop if the fixture did not start.
 * The blocking tests connect, send nothing and so have nothing to read; a helper thread or a
 * deadline then ends the read, and the elapsed time shows whether it ended promptly. OpenHandles
 * and SocketWaits let two of them count handles left behind and needless wake-ups.
 */
#include "internal/net/dial.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <vector>
#else
#include <filesystem>
#endif

#include "internal/net/fixture_test.h"

namespace orvid::net {
namespace {

using namespace std::chrono_literals;

// Handles (Windows) or descriptors the process holds now.
long OpenHandles() {
#ifdef _WIN32
  // The system's handle table, not GetProcessHandleCount: Wine answers 0 there.
  struct Entry {
    // The reply is read straight through these two structs, so field order and widths fix where
    // each value is found.
    ULONG pid;
    BYTE type, flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
  };
  struct Table {
    ULONG count;
    Entry entries[1];
  };
  using Query = LONG(WINAPI*)(int, PVOID, ULONG, PULONG);
  // Looked up at run time, and once only; without it the count is -1, which the ASSERT_GT in the
  // handle test turns into a failure.
  static const auto query =
      reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return -1;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ULONG need = 0;
    const LONG st = query(16 /* SystemHandleInformation */, buf.data(), static_cast<ULONG>(buf.size()), &need);
    if (st == static_cast<LONG>(0xC0000004)) {  // too small
      // The table can grow between two calls, so the new size takes 4096 bytes beyond need, or
      // double the old size if that is larger: from 1 MiB with 3 MiB needed it becomes 3 MiB plus
      // 4096.
      buf.resize(std::max<size_t>(buf.size() * 2, need + 4096));
      continue;
    }
    if (st != 0) return -1;
    break;
  }
  const auto* t = reinterpret_cast<const Table*>(buf.data());
  long n = 0;
  for (ULONG i = 0; i < t->count; ++i) n += t->entries[i].pid == GetCurrentProcessId() ? 1 : 0;
  return n;
#else
  long n = 0;
  // The iterator's own descriptor may be counted as well, but equally in each call, so differences
  // stay right.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.exists() ? 1 : 0;
  return n;
#endif
}

TEST(HostPort, SplitJoinAndLoopback) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"example.test:443", "example.test", "443", nullptr},
      {"[::1]:8080", "::1", "8080", nullptr},
      {":80", "", "80", nullptr},
      {"example.test", nullptr, nullptr, "address example.test: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
  };
  // A case with err null must split and, joined again, give back the very text it came from.
  for (auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
      EXPECT_EQ(JoinHostPort(r->first, r->second), c.in);
    }
  }
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"", "example.test", "10.0.0.1", "localhost.example.test", "128.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

TEST(Dial, RefusedConnectNamesTheAddress) {
  // Counts on nothing listening on port 1 of this machine.
  auto r = Dial(base::Context::Background(), "127.0.0.1", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:1: connect: connection refused");
  auto bad = Dial(base::Context::Background(), "127.0.0.1", "http");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "dial tcp: address 127.0.0.1:http: invalid port");
}

TEST(Dial, InjectedResolverAddressesAreTriedInTurn) {
  const auto& fx = testfx::Get();
  ASSERT_TRUE(fx.ok()) << fx.error;
  std::string port = std::to_string(fx.http);
  std::vector<std::string> asked;
  DialOptions o;
  // The first address refuses (nothing listens on 127.0.0.2), the second answers.
  o.resolver = [&](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    asked.push_back(host);
    return std::vector<std::string>{"127.0.0.2", "127.0.0.1"};
  };
  auto s = Dial(base::Context::Background(), "platform.test", port, o);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->RemoteAddress(), "127.0.0.1:" + port);
  EXPECT_EQ(asked, std::vector<std::string>{"platform.test"});

  // Numeric hosts never reach the resolver.
  asked.clear();
  auto n = Dial(base::Context::Background(), "127.0.0.1", port, o);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_TRUE(asked.empty());
}

TEST(Dial, ResolverFailuresAndDeadlines) {
  DialOptions o;
  o.resolver = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    return base::FailKind(std::string(base::kNotFound), "no such host");
  };
  auto r = Dial(base::Context::Background(), "nowhere.test", "443", o);
  ASSERT_FALSE(r);
  // The resolver's text does not start with "lookup ", so Dial puts in the host; the kind survives
  // the wrapping.
  EXPECT_EQ(r.error().text(), "dial tcp: lookup nowhere.test: no such host");
  EXPECT_TRUE(r.error().Is(base::kNotFound));

  // A hanging resolver is cut off by the dial time-out...
  DialOptions hang;
  hang.timeout = 200ms;
  hang.resolver = [](const base::Context& ctx, const std::string&) -> base::Result<std::vector<std::string>> {
    // Far longer than the 2 s limit below, so the test passes only if the deadline reaches the
    // resolver through the context Dial hands it.
    ctx.Sleep(10s);
    return base::Fail(ctx.Err());
  };
  auto t0 = std::chrono::steady_clock::now();
  auto t = Dial(base::Context::Background(), "slow.test", "443", hang);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(base::kTimeout)) << t.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // ...and by the caller's cancellation.
  hang.timeout = 10s;
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  t0 = std::chrono::steady_clock::now();
  auto c = Dial(ctx, "slow.test", "443", hang);
  // Joined before the assertions: ASSERT returns from the test on failure, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kCancelled)) << c.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Dial, SystemResolverFindsLocalhost) {
  auto r = SystemResolve(base::Context::Background().WithTimeout(10s), "localhost");
  ASSERT_TRUE(r) << r.error().text();
  bool loop = false;
  for (auto& a : *r) loop = loop || IsLoopbackHost(a);
  EXPECT_TRUE(loop);
}

TEST(Socket, CloseFromAnotherThreadEndsABlockedRead) {
  const auto& fx = testfx::Get();
  ASSERT_TRUE(fx.ok()) << fx.error;
  auto s = Dial(base::Context::Background(), "127.0.0.1", std::to_string(fx.http));
  ASSERT_TRUE(s) << s.error().text();
  std::thread closer([&] {
    std::this_thread::sleep_for(150ms);
    s->Close();
  });
  char buf[16];
  auto t0 = std::chrono::steady_clock::now();
  // The 10 s deadline lies past the 3 s limit, so a Close that did not wake the read would show as
  // a failure, not as a hang.
  auto r = s->Read(base::Context::Background(), std::chrono::steady_clock::now() + 10s, buf, sizeof buf);
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  if (r) {
    EXPECT_EQ(*r, 0u);  // some stacks report the shut-down as end of stream
  } else {
    EXPECT_TRUE(r.error().Is(kConnClosed)) << r.error().text();
  }
  // A read deadline on an idle connection.
  auto s2 = Dial(base::Context::Background(), "127.0.0.1", std::to_string(fx.http));
  ASSERT_TRUE(s2);
  auto r2 = s2->Read(base::Context::Background(), std::chrono::steady_clock::now() + 100ms, buf, sizeof buf);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(base::kTimeout));
  EXPECT_TRUE(r2.error().text().ends_with(": i/o timeout")) << r2.error().text();
}

// A socket's wake-up objects go with it, whether it was closed first or not.
TEST(Socket, GivesItsHandlesBackWhenItGoes) {
  const auto& fx = testfx::Get();
  ASSERT_TRUE(fx.ok()) << fx.error;
  char buf[16];
  auto round = [&](bool close_first) {
    auto s = Dial(base::Context::Background(), "127.0.0.1", std::to_string(fx.http));
    ASSERT_TRUE(s) << s.error().text();
    // No data comes, so the 5 ms read has to go through a wait, which uses the waiter and hooks a
    // callback into the cancellable context.
    auto r = s->Read(base::Context::Background().WithCancel(), std::chrono::steady_clock::now() + 5ms, buf, sizeof buf);
    EXPECT_FALSE(r);
    if (close_first) s->Close();
  };
  round(true);  // anything made once per process is made now
  const long before = OpenHandles();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 40; ++i) round(i % 2 == 0);
  // One lost handle per socket would make 40, and one lost only on the closed or only on the
  // unclosed half 20; the 8 leave room for handles the process opens for other reasons.
  EXPECT_LE(OpenHandles() - before, 8) << "handles left behind by 40 sockets";
}

// A blocked read sleeps in the OS until something ends it: no slices to wake
// the CPU in between, and every way of ending it acts at once.
TEST(Socket, BlockedReadWaitsWithoutWakingUntilItEnds) {
  const auto& fx = testfx::Get();
  ASSERT_TRUE(fx.ok()) << fx.error;
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::chrono::milliseconds ends_at;
    std::string_view kind;
  };
  for (const Case& c : {Case{"read deadline", 1000ms, base::kTimeout}, Case{"context deadline", 700ms, base::kTimeout},
                        Case{"cancel", 500ms, base::kCancelled}, Case{"close", 500ms, kConnClosed}}) {
    SCOPED_TRACE(c.name);
    std::string which = c.name;
    auto s = Dial(base::Context::Background(), "127.0.0.1", std::to_string(fx.http));
    ASSERT_TRUE(s) << s.error().text();
    base::Context ctx = which == "context deadline" ? base::Context::Background().WithTimeout(c.ends_at)
                                                    : base::Context::Background().WithCancel();
    // In the two deadline cases this thread only sleeps; the read has to end by itself.
    std::thread ender([&] {
      std::this_thread::sleep_for(c.ends_at);
      if (which == "cancel") ctx.Cancel();
      if (which == "close") s->Close();
    });
    char buf[16];
    // The counter covers the whole process, so only the difference taken around this read matters.
    // Dial is over by then, and its connect wait stays out.
    const auto waits0 = testing::SocketWaits();
    const auto t0 = Clock::now();
    auto r = s->Read(ctx, which == "read deadline" ? t0 + c.ends_at : t0 + 10s, buf, sizeof buf);
    const auto took = Clock::now() - t0;
    const auto waits = testing::SocketWaits() - waits0;
    ender.join();
    ASSERT_FALSE(r && *r > 0);
    if (r) {
      EXPECT_EQ(which, "close");  // some stacks report the shut-down as end of stream
    } else {
      EXPECT_TRUE(r.error().Is(c.kind)) << r.error().text();
    }
    // The ender's sleep and the context's time-out may start before t0, so the read can end
    // slightly short of ends_at. For 500 ms the accepted range is 480 to just under 900 ms.
    EXPECT_GE(took, c.ends_at - 20ms);
    EXPECT_LT(took, c.ends_at + 400ms);
    // Polling in 100 ms slices would make about 10 waits in the 1000 ms case; sleeping through
    // needs one, with room for two more.
    EXPECT_LE(waits, 3u) << "the read woke up in between";
  }
}

}  // namespace
}  // namespace orvid::net
