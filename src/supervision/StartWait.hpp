#pragma once

#include <chrono>
#include <cstdint>

namespace lumvex {

// Whether a TCP socket of this network namespace listens where a connection to 127.0.0.1:`port`
// arrives (127.0.0.1, 0.0.0.0 or a dual-stack ::; the bundled server listens on 127.0.0.1), as
// the kernel's socket diagnostics list it. False when it cannot tell.
bool loopbackListening(std::int64_t port);

// A pause of the start wait between two probes of a server just launched on `port`. A listener
// that appears during the pause ends it, so that the next probe finds the server at once rather
// than up to a whole pause later. A pause that starts with something listening already runs its
// full length, as does every pause where listeners cannot be seen.
void startWaitPause(std::int64_t port, std::chrono::milliseconds pause);

}  // namespace lumvex
