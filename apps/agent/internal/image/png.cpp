/*
 * Decodes PNG bytes held in memory with stb_image, compiled into this source file alone, and
 * copies the pixels into an NRGBA that owns them.
 */
#include "internal/image/png.h"

#include <cstring>
#include <limits>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

namespace orvid::image {

base::Result<NRGBA> DecodePNG(std::string_view bytes) {
  if (bytes.empty()) return base::Fail("png: empty data");
  // stb_image takes the length as an int, so a larger size would not survive the cast below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return base::Fail("png: too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int len = static_cast<int>(bytes.size());
  if (!stbi_info_from_memory(data, len, nullptr, nullptr, nullptr)) return base::Fail("png: not a PNG image");
  int w = 0, h = 0, comp = 0;
  // The final 4 forces four channels; comp receives the file's own count.
  stbi_uc* pix = stbi_load_from_memory(data, len, &w, &h, &comp, 4);
  if (pix == nullptr) {
    const char* why = stbi_failure_reason();
    return base::Fail(std::string("png: ") + (why != nullptr ? why : "decode failed"));
  }
  NRGBA out;
  out.Width = w;
  out.Height = h;
  // Widening before multiplying avoids int overflow, and the copy must precede the free.
  out.Pix.assign(pix, pix + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(pix);
  return out;
}

}  // namespace orvid::image
