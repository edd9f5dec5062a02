// Minimal stand-ins until the remote-support package and the pairing code
// land: the few calls of those areas that start-up, the configuration and the
// application object make. Replace each with the real call and delete this
// file (and app_standins.cpp) when those areas are built.
#pragma once

#include <string>
#include <string_view>

namespace orvid::agent::standin {}  // every stand-in of this header has been replaced
