// Why the driver offers no format for an endpoint, in kvx's words, as far as the device's
// descriptors and the clock rates the driver read tell.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/Description.h"

namespace kvx {

// Sets NoFormat of every endpoint of `description` that has no format, from the configuration
// descriptor the device gave and its speed; the clock rates of a UAC 2.0 endpoint are those of
// `description`'s clock entities, so its entities are read first.
void ExplainMissingFormats(const std::vector<uint8_t>& configuration, bool highSpeed, Description* description);

}  // namespace kvx
