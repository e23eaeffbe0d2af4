#pragma once

#include <chrono>
#include <cstdint>

namespace lumvex {

// Whether a TCP socket of this network namespace listens where a connection to 127.0.0.1:`port`
// arrives (127.0.0.1 or 0.0.0.0; the bundled server listens on 127.0.0.1). The kernel's socket
// diagnostics are asked for listening sockets only, which costs a small fraction of reading
// /proc/net/tcp (there the kernel walks its whole connection table). False when it cannot tell.
bool loopbackListening(std::int64_t port);

// A pause of the start wait between two probes of a server just launched on `port`. A listener
// that appears during the pause ends it, so that the next probe finds the server at once rather
// than up to a whole pause later. A pause that starts with something listening already runs its
// full length, as does every pause where listeners cannot be seen.
void startWaitPause(std::int64_t port, std::chrono::milliseconds pause);

}  // namespace lumvex
