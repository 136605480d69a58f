// Loopback ports for the peers of tests, kept apart between test processes running side by side.
#pragma once

#include <cstdint>

namespace sipstacktest {

// The first of `count` (1 to 128) consecutive ports that are free for TCP and UDP on 127.0.0.1
// when handed out. A port is handed out once per process, and never by another test process
// while this one lives: each process hands out ports only from blocks of the range that it holds
// for itself (a port checked free and handed to a peer that binds it later cannot be taken by a
// peer of another test meanwhile). 0 when none found. Any thread.
uint16_t freePort(int count = 1);

// True when `port` is free for TCP and for UDP on 127.0.0.1 at the time of the call.
bool loopbackPortFree(int port);

// What to give SIPp with -mp: it binds that port and the three after it (audio RTP and RTCP,
// video RTP and RTCP).
constexpr int kSippMediaPorts = 4;

}  // namespace sipstacktest
