// Custom events posted to the softphone's main loop, and the poster every thread uses.
#pragma once

#include <cstdint>
#include <functional>

// Event codes; 0x10005 is not used and no other codes exist.
inline constexpr int UI_Event_Close = 0x10000;
inline constexpr int Event_SoundDeviceChanged_ByUser = 0x10001;
inline constexpr int Event_SoundDeviceChanged_ByOS = 0x10002;
inline constexpr int Event_Colleagues = 0x10003;
inline constexpr int Event_RecentCalls = 0x10004;
inline constexpr int Event_WsConnect = 0x10006;
inline constexpr int Event_WsDisconnect = 0x10007;
inline constexpr int Event_RegState = 0x10008;
inline constexpr int Event_CallState = 0x10009;
inline constexpr int Event_MediaState = 0x1000a;
inline constexpr int Event_IncomingCall = 0x1000b;
inline constexpr int Event_BuddyState = 0x1000c;
inline constexpr int Event_LoginState = 0x1000d;
inline constexpr int Event_PortalView = 0x1000e;
inline constexpr int Event_WillSleep = 0x1000f;
inline constexpr int Event_DidWake = 0x10010;
inline constexpr int Event_PortalLoginOk = 0x10011;
inline constexpr int Event_Logout_Complete = 0x10012;
inline constexpr int Event_GatewayDeleted = 0x10013;
inline constexpr int Event_GatewayAdded = 0x10014;

// True for the codes above.
bool IsCustomEventCode(int code);

// Receives every posted event (code, object, type, data). It runs on the posting thread and
// must only queue the event for the main loop (never block on the main thread).
using CustomEventSink = std::function<void(int code, int64_t object, int64_t type, int64_t data)>;

// Installs the sink (the main loop does so before any other thread starts), or removes it with
// an empty function. Any thread.
void SetCustomEventSink(CustomEventSink sink);

// Posts one event for window 0 (the host window). False, and nothing posted, when no sink is
// installed or `code` is not one of the codes above. Any thread.
bool PostCustomEvent(int code, int64_t object = 0, int64_t type = 0, int64_t data = 0);
