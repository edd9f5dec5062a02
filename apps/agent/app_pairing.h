// What one answer of the pairing poll means for the poll loop.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/client.h"
#include "internal/platform/dial.h"

namespace orvid::agent {

enum class PairingPollAction {
  kPending,    // wait for the next tick
  kConfirmed,  // store the binding
  kExpired,    // the platform ended the pairing
  kRetry,      // an error: log it and poll again at the next tick
};

struct PairingPollDecision {
  PairingPollAction action = PairingPollAction::kRetry;
  std::string error;  // for kRetry and kExpired
};

PairingPollDecision DecidePairingPoll(const base::Result<platform::PairingPollResult>& answer);

// canonicalPublicURL with the given built-in addresses.
std::string CanonicalPublicURL(std::string_view url, const platform::Addresses& addrs);

// A bind address that may go to the shell's URL handler: https, or http on a
// loopback host. Everything else (file:, javascript:, a program path) is not.
bool IsOpenableBindURL(std::string_view url);

}  // namespace orvid::agent
