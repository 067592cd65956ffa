#pragma once
// Raw-data resources compiled into the program (cmake/EmbedResources.cmake), found by name.
#include <span>
#include <string_view>

namespace qel::platform::core {

struct EmbeddedResource {
  std::string_view Name;
  std::string_view Data; // followed in memory by a zero byte
};

// Every resource of the program; defined by the source that the build generates.
std::span<const EmbeddedResource> EmbeddedResources();

// The data of the resource with exactly this name; empty when there is none.
std::string_view FindResource(std::string_view aName);

} // namespace qel::platform::core
