// TLS client stream: Schannel on Windows, OpenSSL natively. Always verifies
// the chain and the requested host name.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/net/dial.h"

namespace orvid::net {

struct TlsOptions {
  // Extra trusted CA certificates (PEM file), on top of the system store.
  std::string ca_file;
};

// Handshakes over sock with SNI and name check against server_name (the
// requested host, also when sock came from another address). ctx bounds the
// handshake. Errors start with "tls: ".
base::Result<std::unique_ptr<Conn>> TlsClient(const base::Context& ctx, Socket sock, const std::string& server_name,
                                              const TlsOptions& opts = {});

}  // namespace orvid::net
