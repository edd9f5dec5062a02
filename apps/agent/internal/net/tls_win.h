// Schannel credentials, apart so the choice between the TLS 1.3 and the older
// credential structure can be tested with Windows' own refusals.
#pragma once

#define SECURITY_WIN32
#include <windows.h>
#include <security.h>

namespace orvid::net::internal {

enum class TlsCredKind { kTls13And12, kTls12 };

// AcquireCredentialsHandleW for the outbound Schannel package, given its auth
// data (SCH_CREDENTIALS or SCHANNEL_CRED).
using CredentialsAcquirer = SECURITY_STATUS (*)(void* auth_data, CredHandle* cred, TimeStamp* expiry);
CredentialsAcquirer& AcquireCredentialsForTesting();  // nullptr: the real call

SECURITY_STATUS AcquireClientCredentials(CredHandle* cred, TimeStamp* expiry, TlsCredKind* used = nullptr);

}  // namespace orvid::net::internal
