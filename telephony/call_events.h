// Call callbacks of the stack turned into events, and the CALLSTATE and INCOMING handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sipstack/sip_stack.h"
#include "uichannel/ws_server.h"

// The payload of the CALLSTATE event.
struct CallState_Structure {
  int64_t callId = 0;
  int64_t callState = 0;     // invite-session state 0..6
  int64_t playDialTone = 0;  // 1: the UI plays the ringback tone itself
};

// 1 while the default route is present; written by the main loop, read by OnCallState.
extern std::atomic<int> NetworkUp;

// Object word of Event_CallState: kCallStateSeen | the state the callback saw, so that the
// handler reports that state even when the call id has been reused by then. 0: none seen.
inline constexpr int64_t kCallStateSeen = 0x100;
// Object word of Event_CallState for a transfer of the call that failed after its request was
// answered "OK": kTransferFailed | the failure's status code.
inline constexpr int64_t kTransferFailed = 0x10000;
// Object word of Event_CallState for a hold or resume of ours that the peer refused:
// kOfferRefused | the refusal's status code.
inline constexpr int64_t kOfferRefused = 0x20000;

// Stack callbacks (stack thread): log and post Event_CallState (object = kCallStateSeen |
// state, type = ringback flag, data = call id), Event_IncomingCall (object = account id,
// data = call id), Event_MediaState (data = call id). OnCallState plays the busy sound for a
// 486 in either direction; nothing is posted and nothing played while NetworkUp is 0.
void OnCallState(int callId, const sipstack::CallEvent &event);
void OnIncomingCall(int accountId, int callId);
void OnCallMediaState(int callId);
// Transfer progress (stack thread): logs it; a final success ends the call (BYE); a final
// failure posts Event_CallState (object = kTransferFailed | status code, data = call id).
// Nothing more while NetworkUp is 0.
void OnCallTransferStatus(int callId, int statusCode, bool final);
// Our hold or resume refused by the peer (stack thread): logs it and posts Event_CallState
// (object = kOfferRefused | status code, data = call id). Nothing more while NetworkUp is 0.
void OnCallOfferRefused(int callId, int statusCode);

// On Event_CallState: sends "CALLSTATE " + {"playDialTone":f,"callId":c,"callState":s};
// `seenState` (the event's object word) gives the state when it carries kCallStateSeen, else
// the state is read from the stack (6 for an ended session). When no call is left, empties
// CallsMap and selects the null sound device. A DISCONNECTED call's transfer entry is dropped.
// A call we place that the engine did not start (the stack follows the peer's transfer request)
// is recorded in CallsMap at its first live state, with the user part of the address it calls as
// its number, and the chosen sound devices are put in force when it is the only call.
// With kTransferFailed: a call that is still established gets back what its transfer's release
// step took (its CallsMap entry, the chosen sound devices, its audio connections) and the
// CALLSTATE of its present state goes out, so the page shows the call again. With
// kOfferRefused: a call still established keeps the media last agreed (a refused hold gives
// the microphone back unless muted) and the CALLSTATE of its present state goes out, so the
// page shows the call as it is. 0. Main thread.
int HandleCallState(WsServer *server, const std::vector<WsClientId> &clients, int callId, int64_t playDialTone,
                    int64_t seenState = 0);

// On Event_IncomingCall (after the main loop put the chosen devices in force): answers 180,
// records the caller's number in CallsMap and sends "INCOMING <account> <call> <number>
// <display name>". 0. Main thread.
int HandleIncomingCall(WsServer *server, const std::vector<WsClientId> &clients, int accountId, int callId);

// The caller's number and display name read from a name-address such as
// "\"Jane Doe\" <sip:+4930123@host>": number = user part of the URI inside the angle brackets
// (sip: or sips:), display name = the quoted name with escapes resolved, decoded as UTF-8
// (bytes that are no UTF-8 taken as Latin-1), control characters removed, blanks as "_".
struct CallerId {
  std::string number;
  std::string displayName;
};
CallerId ParseCallerId(std::string_view remoteInfo);

// "CALLSTATE" payload in the UI's member order.
std::string CallStateJson(const CallState_Structure &state);
