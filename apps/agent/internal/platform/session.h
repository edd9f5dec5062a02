// The device binding as one value: the platform client and the credential it
// speaks with, made once and never changed. A holder keeps the current one;
// whoever works for a binding takes it once and keeps it for that work, so a
// re-pairing in between cannot mix one binding's answers into another's.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/platform/client.h"

namespace orvid::platform {

struct Binding {
  std::shared_ptr<const Client> client;  // empty: no binding
  std::string apiURL, deviceID, deviceToken;
  // Set by the holder, 1 and up, one per Replace; 0: not from a holder.
  std::uint64_t generation = 0;

  // Both halves of the credential, blanks aside: the one test of "bound".
  bool HasCredential() const { return !IsBlank(deviceID) && !IsBlank(deviceToken); }
  // A client and the credential.
  bool Bound() const { return client && HasCredential(); }
  // The same binding: the same credential through the same client.
  bool SameAs(const Binding& o) const {
    return client == o.client && deviceID == o.deviceID && deviceToken == o.deviceToken;
  }

 private:
  static bool IsBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }
};

// A binding with its values trimmed of blanks, as stored values are read.
Binding MakeBinding(std::shared_ptr<const Client> client, std::string_view api_url, std::string_view device_id,
                    std::string_view device_token);

class BindingHolder {
 public:
  // The current binding; empty when there is none.
  std::shared_ptr<const Binding> Current() const;
  // Makes b the current binding under a new generation and returns it.
  std::shared_ptr<const Binding> Replace(Binding b);
  // Ends the binding b only while it is the current one (same generation); a
  // late clear for a binding replaced meanwhile does nothing. True when it ended.
  bool ClearIf(const Binding& b);

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<const Binding> current_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvid::platform
