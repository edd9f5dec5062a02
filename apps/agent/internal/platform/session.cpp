/*
 * Packs trimmed connection details into a Binding and shares it through a mutex-guarded holder as
 * an immutable snapshot, numbered so that ClearIf can recognise it.
 */
#include "internal/platform/session.h"

#include <utility>

#include "internal/base/text.h"

namespace orvid::platform {

Binding MakeBinding(std::shared_ptr<const Client> client, std::string_view api_url, std::string_view device_id,
                    std::string_view device_token) {
  Binding b;
  b.client = std::move(client);
  b.apiURL = std::string(base::TrimSpace(api_url));
  b.deviceID = std::string(base::TrimSpace(device_id));
  b.deviceToken = std::string(base::TrimSpace(device_token));
  return b;
}

std::shared_ptr<const Binding> BindingHolder::Current() const {
  base::MutexLock lk(mu_);
  return current_;
}

std::shared_ptr<const Binding> BindingHolder::Replace(Binding b) {
  base::MutexLock lk(mu_);
  // Numbered under the lock, so no two replacements share a generation.
  b.generation = ++generation_;
  current_ = std::make_shared<const Binding>(std::move(b));
  return current_;
}

bool BindingHolder::ClearIf(const Binding& b) {
  base::MutexLock lk(mu_);
  // A caller holding an outdated binding must not clear its successor.
  if (!current_ || b.generation == 0 || current_->generation != b.generation) return false;
  current_.reset();
  return true;
}

}  // namespace orvid::platform
