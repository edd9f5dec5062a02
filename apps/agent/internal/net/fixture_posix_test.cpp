/*
 * Starts the fixture with posix_spawn and remembers its pid in g_child, so that ReapChildren can
 * later wait for it to exit and kill it if it does not. The certificate functions do nothing here,
 * since TestTls names the CA file directly.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/net/fixture_test.h"

extern char** environ;

namespace orvid::net::testfx {

namespace {
pid_t g_child = -1;
}

bool SpawnDetached(const std::vector<std::string>& argv, std::string* err) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int rc = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) {
    *err = std::strerror(rc);
    return false;
  }
  g_child = pid;
  return true;
}

void ReapChildren() {
  if (g_child <= 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // 0 means still running; both an exit and a waitpid error end the loop.
  while (waitpid(g_child, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(g_child, SIGKILL);
      waitpid(g_child, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  g_child = -1;
}

std::string ToUnixPath(const std::filesystem::path& p) { return p.string(); }
bool TrustCA(const std::filesystem::path&, std::string*) { return true; }
void UntrustCA() {}
bool TlsClientLacks13() { return false; }

}  // namespace orvid::net::testfx
