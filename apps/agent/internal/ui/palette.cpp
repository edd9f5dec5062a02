/*
 * Maps state names to the glyphs and colours of the view lines; unknown states get a neutral
 * result.
 */
#include "internal/ui/palette.h"

#include "internal/base/text.h"

namespace orvid::ui {

Mark statusMark(std::string_view state) {
  std::string s = base::ToLower(state);
  if (s == "ok" || s == "done") return {"✓", colOK};
  if (s == "bad" || s == "failed") return {"✗", colBad};
  if (s == "warn") return {"!", colWarn};
  if (s == "running") return {"○", colWarn};
  return {"•", colSlate};
}

// Matches exactly, unlike statusMark: "OK" gives colMuted.
Color MetaColor(std::string_view state) {
  if (state == "ok") return colOK;
  if (state == "bad") return colBad;
  if (state == "warn") return colWarn;
  return colMuted;
}

}  // namespace orvid::ui
