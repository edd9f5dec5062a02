// Minimal stand-ins until the remote-support package and the pairing code
// land: the few calls of those areas that start-up, the configuration and the
// application object make. Replace each with the real call and delete this
// file (and app_standins.cpp) when those areas are built.
#pragma once

#include <string>
#include <string_view>

namespace orvid::agent::standin {

// The platform-allocated RustDesk ID rule: "ov" + a number of at least 1000,
// 6 to 16 characters.
bool IsPlatformSeqID(std::string_view id);
// Records the trusted server key fingerprint (remembered only).
void SetTrustedServiceKeyFP(std::string_view fp);
std::string TrustedServiceKeyFP();
// Whether the private RustDesk copy holds an unattended password; there is
// no copy yet, so it never does.
bool SandboxPasswordConfigured();

}  // namespace orvid::agent::standin
