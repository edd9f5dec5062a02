// The status window's notice while a confirmed binding is not on disk (a full
// %APPDATA%): what failed, and that the agent keeps trying.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvid::agent {

inline constexpr std::string_view kUnsavedBindingNotice = "Привязка не сохранена: ";
inline constexpr std::string_view kBindingSavedNotice = "Привязка сохранена.";

inline std::string UnsavedBindingNotice(const base::Error& why) {
  if (why.Is(base::kDiskFull))
    return std::string(kUnsavedBindingNotice) + "на диске нет места. Освободите место — агент сохранит её сам.";
  return std::string(kUnsavedBindingNotice) + why.text() + ". Агент повторяет сохранение.";
}

}  // namespace orvid::agent
