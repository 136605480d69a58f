// Helpers of the registration tests: outcomes, requests the stack sent, calls through a registrar,
// and our connections to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "peer_process.h"
#include "raw_sip_peer.h"

namespace sipstacktest {

// Ends the running stack quietly (nothing sent) when it goes: declared right after a case's event
// log, it ends the stack before the log goes.
struct QuietStackEnd {
  QuietStackEnd() = default;
  QuietStackEnd(const QuietStackEnd &) = delete;
  QuietStackEnd &operator=(const QuietStackEnd &) = delete;
  ~QuietStackEnd();
};

// The registration's outcomes seen so far, as status codes.
std::vector<int> outcomeCodes(const EventLog &log);

// How many of the messages the stack sent (recorded: startStack with recordLog) are requests of
// `method`.
size_t sentRequests(const EventLog &log, const std::string &method);

// The waits (in seconds, as the stack logged them) before each attempt that followed a failure or
// a lost connection, in order (the stack started with recordLog).
std::vector<int> retryWaits(const EventLog &log);

// An INVITE from carol (on `caller`, a UDP socket toward the registrar) for alice, sent through
// the registrar, with an audio offer.
std::string carolsInvite(const RawSipSocket &caller, uint16_t registrarPort,
                         const std::string &callId);

// The first message on `socket` within `timeout` that `wanted` accepts; empty when none came.
SipText receiveFirst(RawSipSocket &socket, std::chrono::milliseconds timeout,
                     const std::function<bool(const SipText &)> &wanted);

// The first final response on `socket` within `timeout`; empty when none came.
SipText finalResponse(RawSipSocket &socket,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How many TCP connections of this machine toward 127.0.0.1:`port` are established (as the
// kernel lists them; cheap enough to poll).
int establishedConnectionsTo(uint16_t port);

}  // namespace sipstacktest
