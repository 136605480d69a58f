// Start and end of the SIP stack instance, its log lines, and the stack's texts and strings.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "sipstack/status.h"

// Transport ids of the running instance; written by every successful InitSipStack (main
// thread), read by RegisterAccount. -1 before the first start.
extern std::atomic<int> TcpTransportId;
extern std::atomic<int> UdpTransportId;

// The numeric address the next InitSipStack binds its transports to; empty (the default): the
// default route's source address at each start, loopback while there is no IPv4 default route.
// Tests bind loopback. Main thread.
void SetSipTransportAddress(const std::string &address);

// The address an InitSipStack would bind to now. Main thread.
std::string SipTransportAddressNow();

// True when the running stack's transports sit on another address than SipTransportAddressNow()
// (the default route came after the start or moved); never with a fixed address or while the
// stack is down. Main thread.
bool SipStackOnStaleAddress();

// Creates, configures and starts the stack: user agent "Norvel-NG/" + host name + "/1.0.19",
// log level 7 into OnPjsuaLog, TCP then UDP transport on system-chosen ports, the callbacks of
// the call, registration and buddy parts, VAD off for the first ten codecs, null sound device.
// 1 when the stack runs, 0 when a step failed; a failed start logs the error text and destroys
// what it had started, so a later InitSipStack can succeed. Main thread.
int InitSipStack();

// Ends the instance (calls ended, accounts unregistered); the status is not looked at. Also
// marks the tone players and mute flags of the instance stale. The sleep and route-loss
// tear-down ends the instance through this function too. Main thread; never from a stack
// callback.
void DestroySipStack();

// Whether an instance runs (between a successful InitSipStack and its destruction). Any thread.
bool IsSipStackRunning();

// The stack's text for a status; 0 gives the text for success. Never empty for an error.
std::string PjErrorText(sipstack::Status status);

// The stack's log callback: nothing for a null `data`, else the line "PJSUA Level: " + level +
// " Data: " + the first length-1 bytes decoded as UTF-8 (bad sequences replaced). Values of
// Authorization and Proxy-Authorization headers are replaced by "<hidden>". Any thread.
void OnPjsuaLog(int level, const char *data, int length);

// The stack's strings as text: bytes up to the first NUL; SIP carries UTF-8, so valid UTF-8
// stays as it is and anything else is read one character per byte (Latin-1).
std::string PjStrToString(std::string_view bytes);

// Fills `target` with the bytes of `text` (UTF-8, as SIP carries it). Result 0.
int SetPjString(std::string *target, std::string_view text);
