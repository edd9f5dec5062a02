/*
 * Checks the order in which credential structures are offered, without calling Schannel.
 * FakeAcquire is installed through the testing hook, records the version of each structure and
 * answers from answer_new. Each case resets these shared globals, then looks at the result, the
 * number of tries and the disabled protocols.
 */
#define SCHANNEL_USE_BLACKLISTS
#include "internal/net/tls_win.h"

#include <subauth.h>
#include <schannel.h>

#include <gtest/gtest.h>

#include <vector>

namespace orvid::net::internal {
namespace {

// What Schannel was offered, and its answer per credential structure.
std::vector<DWORD> offered;
SECURITY_STATUS answer_new = SEC_E_OK;
DWORD disabled = 0;

SECURITY_STATUS FakeAcquire(void* auth, CredHandle*, TimeStamp*) {
  DWORD version = *static_cast<DWORD*>(auth);  // both structures start with their version
  offered.push_back(version);
  if (version == SCH_CREDENTIALS_VERSION) {
    auto* sc = static_cast<SCH_CREDENTIALS*>(auth);
    // Falls back to 0 when the parameters are missing, which makes the check for disabled old
    // protocols fail.
    disabled = sc->cTlsParameters == 1 ? sc->pTlsParameters[0].grbitDisabledProtocols : 0;
    return answer_new;
  }
  auto* old = static_cast<SCHANNEL_CRED*>(auth);
  // Accepts the older structure only if it enables exactly TLS 1.2, so a wrong mask fails the
  // test.
  return old->grbitEnabledProtocols == SP_PROT_TLS1_2_CLIENT ? SEC_E_OK : SEC_E_ALGORITHM_MISMATCH;
}

TEST(TlsWin, CredentialsTls13FirstThenTls12) {
  AcquireCredentialsForTesting() = FakeAcquire;
  struct Case {
    SECURITY_STATUS new_answer;
    TlsCredKind want;
    size_t tries;
  } cases[] = {
      {SEC_E_OK, TlsCredKind::kTls13And12, 1},
      {SEC_E_UNKNOWN_CREDENTIALS, TlsCredKind::kTls12, 2},  // an older Windows 10
      {SEC_E_INTERNAL_ERROR, TlsCredKind::kTls12, 2},
  };
  for (auto& c : cases) {
    offered.clear();
    answer_new = c.new_answer;
    CredHandle cred;
    TimeStamp exp;
    TlsCredKind used{};
    EXPECT_EQ(AcquireClientCredentials(&cred, &exp, &used), SEC_E_OK);
    EXPECT_EQ(used, c.want);
    ASSERT_EQ(offered.size(), c.tries);
    EXPECT_EQ(offered[0], static_cast<DWORD>(SCH_CREDENTIALS_VERSION));
    EXPECT_EQ(disabled & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT), 0u);
    EXPECT_EQ(disabled & (SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_SSL3_CLIENT),
              static_cast<DWORD>(SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT | SP_PROT_SSL3_CLIENT));
  }
  // The hook is process-wide, so other tests would otherwise get the fake.
  AcquireCredentialsForTesting() = nullptr;
}

}  // namespace
}  // namespace orvid::net::internal
