// The TLS versions the portals are opened with: Internet Settings
// SecureProtocols, the Schannel client protocols and the WinHTTP defaults;
// and the browser workplace of a resource as one operation.
//
// Protocol bits are only ever added to what a location holds, so a newer
// protocol enabled there (TLS 1.3, 0x2000) stays on. SSL 3.0 is enabled in
// Schannel only for a resource whose own mask has it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/resources/catalog.h"

namespace orvid::resources {

// One line of a resource's log.
using ResourceLogFn = std::function<void(const std::string& line)>;

[[nodiscard]] base::Status ApplyWorkplaceProfile(const Spec& spec);
[[nodiscard]] base::Status applyWorkplaceComfortSettings();
void notifyInternetSettingsChanged();

// Error kind of a company's SecureProtocols policy that lacks wanted bits.
inline constexpr std::string_view kCompanyProtocols = "company_protocols";

// Adds bits to SecureProtocols in HKCU Settings and Policies (and, with
// machine rights, HKLM Settings and Policies); other bits are kept. A policy
// value the agent did not write is the company's and left as it is.
[[nodiscard]] base::Status setIESecureProtocols(std::uint32_t bits);
// old with the wanted bits added.
constexpr std::uint32_t mergeProtocolBits(std::uint32_t old, std::uint32_t want) { return old | want; }
// True when have holds every bit of want.
constexpr bool hasProtocolBits(std::uint32_t have, std::uint32_t want) { return (have & want) == want; }
// The value in effect and its location label ("missing" with 0).
std::pair<std::uint32_t, std::string> effectiveSecureProtocols();
// The value in effect holds want; a company's policy that lacks bits gives
// an error of kind kCompanyProtocols naming them for the user.
[[nodiscard]] base::Status verifySecureProtocolsEffective(std::uint32_t want);
bool WaitSecureProtocolsBits(std::uint32_t want, base::Duration timeout);
[[nodiscard]] base::Result<std::uint32_t> readIECertificateRevocation();
void dumpLaunchSecureProtocols(const Spec& spec, const ResourceLogFn& log);

// TLS 1.0, 1.1 and 1.2 client sides on, WinHTTP defaults 0xA80.
[[nodiscard]] base::Status EnsureSchannelClientProtocols();
[[nodiscard]] base::Status EnsureSchannelSSL3Client();
void ensureWinHTTPDefaultSecureProtocols();
// WinHTTP DefaultSecureProtocols with bits added (0 means 0xA80).
void ensureWinHTTPDefaultSecureProtocolsBits(std::uint32_t bits);
bool schannelClientEnabled(const std::string& name);
bool SchannelClientProtocolsOK();
bool WaitSchannelClientProtocols(base::Duration timeout);
base::WallTime systemBootTime();
bool SchannelNeedsReboot();

// The polling step of the waits, and a wait's length; tests shorten both.
base::Duration pollStep();
base::Duration scaledWait(base::Duration d);

#ifdef ORVID_TEST_BUILD
namespace testing {
void SetPollStep(std::optional<base::Duration> step);
// Waits last d * scale (nullopt: 1).
void SetWaitScale(std::optional<double> scale);
// Replaces Windows' start time (nullopt: the real one).
void SetBootTime(std::optional<base::WallTime> t);
}  // namespace testing
#endif

}  // namespace orvid::resources
