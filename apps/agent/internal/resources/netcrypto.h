// The tax portal's network-crypto prerequisites: Secure Boot off, the crypto
// provider's library in AppInit_DLLs, RequireSignedAppInit_DLLs off, and
// Internet Explorer present; the launch gate built on them and its
// diagnostics. Machine keys are read in the 64-bit view, the 32-bit settings
// through the Wow6432Node paths.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/resources/facts.h"
#include "internal/resources/protocols.h"
#include "internal/sys/registry.h"

namespace orvid::resources {

inline constexpr const char kAppInitKey64[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
inline constexpr const char kAppInitKey32[] = "SOFTWARE\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

SecureBootInfo DetectSecureBoot();
AvestAppInitInfo DetectAvestAppInit();
// (found, detail) of one key.
std::pair<bool, std::string> readAppInit(sys::registry::Hive root, const std::string& path);
// (value non-zero, readable) of the 64-bit key.
std::pair<bool, bool> requireSignedAppInit();
std::pair<bool, std::string> DetectIE11Feature();

// True when the AppInit_DLLs list names nothing but the crypto provider's
// libraries (avcng/avcsp), and at least one of them.
bool appInitOnlyCryptoProvider(std::string_view list);

[[nodiscard]] base::Status CheckMNSNetworkCrypto();
[[nodiscard]] base::Status ensureRequireSignedAppInitOff();
// Writes both keys; succeeds only when the 64-bit write did.
[[nodiscard]] base::Status setRequireSignedAppInit(std::uint32_t value);
[[nodiscard]] base::Status ServiceApplyRequireSignedOff();
void DumpMNSLaunchDiagnostics(const std::string& phase, const std::optional<base::Error>& err, const ResourceLogFn& log);

}  // namespace orvid::resources
