#include "platform/core/ResourceTable.h"

namespace qel::platform::core {

std::string_view FindResource(std::string_view aName) {
  for (const EmbeddedResource& r : EmbeddedResources())
    if (r.Name == aName) return r.Data;
  return {};
}

} // namespace qel::platform::core
