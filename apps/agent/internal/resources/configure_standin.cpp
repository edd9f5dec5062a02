// Resource configuration is not part of this build yet: every request is
// refused with the text the platform shows for a resource that cannot be
// prepared, never accepted.
#include "internal/resources/resources.h"

namespace orvid::resources {

base::Status ConfigureResource(const std::string& id, const std::string&, ProgressFunc) {
  (void)id;
  return base::Fail("ресурс не найден или ещё не подключён");
}

}  // namespace orvid::resources
