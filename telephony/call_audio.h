// Call audio on the conference bridge: connecting calls, mute, conference mode, call levels.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sipstack/status.h"

// 0: calls are connected only with the sound device; other values: all calls are mixed. Kept
// through stack restarts. Written by SetConferenceMode.
extern std::atomic<int64_t> ConferenceMode;

// On Event_MediaState: when the call's media is active, connects its slot with slot 0 (the
// microphone only when the call is neither muted nor held by us) and, in conference mode, with
// every other call that has a slot. A call that we hold (alone or with the peer) loses the
// microphone and keeps its other connections. Main thread.
void ConnectCallAudio(int callId);

// Stops (starts) the microphone reaching the call; the mute lasts until unmuted or the call
// ends, also through re-INVITEs. kErrInvalidArgument for an id outside 0..3, the call-info
// status for no call, a media error for a call without audio; kErrStackNotRunning while down.
// An unmute while we hold the call only forgets the mute: the resume brings the microphone.
sipstack::Status MuteMeInCall(int callId);
sipstack::Status UnmuteMeInCall(int callId);

// Marks the call as held by us (HoldCall, before its re-INVITE: the microphone leaves the call
// at once) or no longer (UnholdCall once its re-INVITE went out, or a hold that failed), and
// applies the microphone rule: a call whose media is active gets the microphone back unless
// muted; a call whose media is still held waits for its resume. Unknown calls are ignored.
void SetHeldByUs(int callId, bool held);

// Mute (unmute) every listed call; at the first failure the calls this request changed are
// put back and that failure is returned. Ids outside 32 bits count as invalid.
sipstack::Status MuteMeInAllCalls(const std::vector<int64_t> &callIds);
sipstack::Status UnmuteMeInAllCalls(const std::vector<int64_t> &callIds);

// Mixes (non-zero) or separates (0) all calls with slots; 0 also when nothing changed.
sipstack::Status SetConferenceMode(int64_t mode);

// Sets the call's receive ("RX") or transmit ("TX") level to level*2 (level 0..2); on success
// stores the level as the volume of HeadphoneDevice (RX) or MicDevice (TX).
sipstack::Status AdjustCallLevel(int callId, const std::string &direction, float level);

// Forgets the mute and hold marks (the stack's calls are gone). Main thread, after a tear-down.
void ForgetCallAudioState();
