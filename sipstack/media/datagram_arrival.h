// When a datagram really came: the kernel stamps each one as it arrives, so a socket read
// later (the bridge reads its RTP sockets once a frame) still tells how long a packet waited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace sipstack::media {

// Asks the kernel to stamp every datagram `fd` receives from now on. False when it would not
// (reads then fall back to the time of the read).
bool stampArrivals(int fd);

// recv() without blocking: the datagram's length, or -1 as recv() gives it. `arrival` is set to
// when the datagram came, on the steady clock (the time of the read when it carries no stamp).
ssize_t receiveStamped(int fd, void *buf, size_t size, std::chrono::steady_clock::time_point &arrival);

}  // namespace sipstack::media
