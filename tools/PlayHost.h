// Test interface of `kvx play` (the program never sets it): a hook that sees the session once the
// device has started and before the stream opens, so that a test can put a deliberate fault in
// the driver's way and show that the wire check catches it.
#pragma once

#include <functional>

namespace kvx {

class StreamSession;

// Installs `hook` (empty: none) and returns the one it replaces.
std::function<void(StreamSession&)> SetPlayStartHook(std::function<void(StreamSession&)> hook);

}  // namespace kvx
