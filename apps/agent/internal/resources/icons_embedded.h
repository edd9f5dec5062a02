// The resource icons built into the program (generated from icons/*.png).
#pragma once

#include <string_view>

namespace orvid::resources {
// The PNG bytes of an icon id (exact, lower case); empty when there is none.
std::string_view EmbeddedIconPNG(std::string_view id);
}  // namespace orvid::resources
