// SHA-1, only for the WebSocket handshake's accept key (not for security).
#pragma once

#include <string>
#include <string_view>

namespace orvid::net {

std::string Sha1(std::string_view data);  // 20 raw bytes

}  // namespace orvid::net
