// Errors travel as values: an English message with an optional cause, the way
// "context: %w" wraps an error and keeps it matchable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvid::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A leaf error that carries a kind for matching (for example "not_found").
  static Error Kind(std::string kind, std::string text) {
    Error e(std::move(text));
    e.kind_ = std::move(kind);
    return e;
  }
  // "prefix: cause" with the cause kept attached.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    Error e(std::string(prefix) + ": " + cause.text_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  // Full text as given (the cause's text already formatted into it), cause kept.
  static Error WithCause(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& text() const noexcept { return text_; }
  const std::string& what() const noexcept { return text_; }
  const std::string& kind() const noexcept { return kind_; }
  const Error* cause() const noexcept { return cause_.get(); }
  bool empty() const noexcept { return text_.empty() && kind_.empty() && !cause_; }

  // True when this error or any error in its cause chain has the kind.
  bool Is(std::string_view kind) const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (!e->kind_.empty() && e->kind_ == kind) return true;
    }
    return false;
  }
  // The innermost error of the chain.
  const Error& Root() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string text_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> FailKind(std::string kind, std::string text) {
  return std::unexpected(Error::Kind(std::move(kind), std::move(text)));
}
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::Wrap(prefix, cause));
}
inline Status Ok() { return {}; }

// Common kinds.
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kAccessDenied = "access_denied";
// A file larger than its reader takes.
inline constexpr std::string_view kTooLarge = "too_large";
// No room left on the volume (or under the user's quota).
inline constexpr std::string_view kDiskFull = "disk_full";

}  // namespace orvid::base
