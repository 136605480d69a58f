// Call audio on the conference bridge: connecting calls, mute, conference mode, call levels.
#include "telephony/call_audio.h"

#include <cmath>
#include <map>
#include <mutex>

#include "core/log.h"
#include "sipstack/sip_stack.h"
#include "telephony/audio_devices.h"
#include "telephony/sip_stack_lifecycle.h"

std::atomic<int64_t> ConferenceMode{0};

namespace {

constexpr size_t kCallsListedForConnect = 20;
constexpr size_t kCallsListedForConference = 32;
constexpr int kSoundDeviceSlot = 0;

// Muted calls and calls held by us: call id -> the SIP Call-ID of the call, so a call id that a
// new call reuses inherits neither. The lock also spans each "read the flags, then connect or
// disconnect the microphone" step, so a mute or hold never crosses a reconnection of the call.
std::recursive_mutex g_microphoneMutex;  // guards g_muted, g_heldByUs
std::map<int, std::string> g_muted;
std::map<int, std::string> g_heldByUs;

bool IsMarked(const std::map<int, std::string> &marks, int callId, const std::string &sipCallId) {
  std::lock_guard<std::recursive_mutex> lock(g_microphoneMutex);
  auto it = marks.find(callId);
  return it != marks.end() && it->second == sipCallId;
}

void SetMark(std::map<int, std::string> &marks, int callId, const std::string &sipCallId, bool set) {
  std::lock_guard<std::recursive_mutex> lock(g_microphoneMutex);
  if (set) {
    marks[callId] = sipCallId;
  } else {
    marks.erase(callId);
  }
}

bool IsMuted(int callId, const std::string &sipCallId) { return IsMarked(g_muted, callId, sipCallId); }

// Held by us: from the hold's re-INVITE on (its media turns LocalHold once the peer answers)
// until the resume's re-INVITE goes out; held by both sides counts too.
bool IsHeldByUs(int callId, const sipstack::CallInfo &info) {
  return info.mediaStatus == sipstack::MediaStatus::LocalHold || IsMarked(g_heldByUs, callId, info.callIdHeader);
}

// The microphone reaches a call whose media is active unless the call is muted or held by us;
// a muted or held call never gets it. Other media states keep the connection they have.
// Caller holds g_microphoneMutex.
void ApplyMicrophoneRule(int callId, const sipstack::CallInfo &info) {
  if (info.confSlot < 0) return;
  if (IsMuted(callId, info.callIdHeader) || IsHeldByUs(callId, info)) {
    (void)sipstack::confDisconnect(kSoundDeviceSlot, info.confSlot);
  } else if (info.mediaStatus == sipstack::MediaStatus::Active) {
    (void)sipstack::confConnect(kSoundDeviceSlot, info.confSlot);
  }
}

// The call's information and its bridge slot; a call without audio is a media error.
sipstack::Status CallWithSlot(int callId, sipstack::CallInfo *info) {
  if (callId < 0 || callId >= sipstack::kMaxCalls) return sipstack::kErrInvalidArgument;
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  sipstack::Status status = sipstack::getCallInfo(callId, info);
  if (status != sipstack::kSuccess) return status;
  if (info->confSlot < 0) return sipstack::kErrMediaUnavailable;
  return sipstack::kSuccess;
}

int SlotOf(int callId) {
  int slot = -1;
  if (sipstack::getCallConfPort(callId, &slot) != sipstack::kSuccess) return -1;
  return slot;
}

std::string PortPair(int a, const char *joint, int b) {
  return std::to_string(a) + joint + std::to_string(b);
}

bool FitsCallId(int64_t id) { return id >= INT32_MIN && id <= INT32_MAX; }

// Runs `apply` on each id; at the first failure runs `undo` on the ids that `apply` changed
// (those whose `wasSet` differed from the target) and returns that failure.
sipstack::Status ApplyToAll(const std::vector<int64_t> &callIds, bool mute) {
  std::vector<int> changed;
  for (int64_t id64 : callIds) {
    sipstack::Status status = sipstack::kErrInvalidArgument;
    if (FitsCallId(id64)) {
      int id = static_cast<int>(id64);
      sipstack::CallInfo info;
      bool before = sipstack::getCallInfo(id, &info) == sipstack::kSuccess && IsMuted(id, info.callIdHeader);
      status = mute ? MuteMeInCall(id) : UnmuteMeInCall(id);
      if (status == sipstack::kSuccess && before != mute) changed.push_back(id);
    }
    if (status != sipstack::kSuccess) {
      for (int id : changed) (void)(mute ? UnmuteMeInCall(id) : MuteMeInCall(id));
      return status;
    }
  }
  return sipstack::kSuccess;
}

}  // namespace

void ConnectCallAudio(int callId) {
  sipstack::CallInfo info;
  sipstack::Status status = sipstack::kErrStackNotRunning;
  if (callId < 0 || callId >= sipstack::kMaxCalls) {
    status = sipstack::kErrInvalidArgument;
  } else if (IsSipStackRunning()) {
    status = sipstack::getCallInfo(callId, &info);
  }
  if (status != sipstack::kSuccess) {
    WriteLog(PjErrorText(status));
    return;
  }
  int slot = info.confSlot;
  if (slot < 0) return;
  std::unique_lock<std::recursive_mutex> microphoneLock(g_microphoneMutex);
  // A call we hold hears nothing of the microphone, whatever connections it keeps.
  if (info.mediaStatus == sipstack::MediaStatus::LocalHold) ApplyMicrophoneRule(callId, info);
  if (info.mediaStatus != sipstack::MediaStatus::Active) return;
  (void)sipstack::confConnect(slot, kSoundDeviceSlot);
  // A muted call stays muted when a re-INVITE brings its media back.
  ApplyMicrophoneRule(callId, info);
  microphoneLock.unlock();
  if (ConferenceMode.load() == 0) return;
  std::vector<int> ids;
  (void)sipstack::enumCalls(&ids, kCallsListedForConnect);
  for (int other : ids) {
    if (other == callId) continue;
    int otherSlot = SlotOf(other);
    if (otherSlot < 0) continue;
    (void)sipstack::confConnect(slot, otherSlot);
    (void)sipstack::confConnect(otherSlot, slot);
    WriteLog("Connected Ports: " + PortPair(slot, " <---> ", otherSlot));
  }
}

sipstack::Status MuteMeInCall(int callId) {
  WriteLog("MuteMeInCall: " + std::to_string(callId));
  sipstack::CallInfo info;
  sipstack::Status status = CallWithSlot(callId, &info);
  if (status != sipstack::kSuccess) return status;
  std::lock_guard<std::recursive_mutex> lock(g_microphoneMutex);
  status = sipstack::confDisconnect(kSoundDeviceSlot, info.confSlot);
  if (status == sipstack::kSuccess) SetMark(g_muted, callId, info.callIdHeader, true);
  return status;
}

sipstack::Status UnmuteMeInCall(int callId) {
  WriteLog("UnmuteMeInCall: " + std::to_string(callId));
  sipstack::CallInfo info;
  sipstack::Status status = CallWithSlot(callId, &info);
  if (status != sipstack::kSuccess) return status;
  std::lock_guard<std::recursive_mutex> lock(g_microphoneMutex);
  // A call held by us gets the microphone back with its resume.
  if (IsHeldByUs(callId, info)) {
    SetMark(g_muted, callId, info.callIdHeader, false);
    return sipstack::kSuccess;
  }
  status = sipstack::confConnect(kSoundDeviceSlot, info.confSlot);
  if (status == sipstack::kSuccess) SetMark(g_muted, callId, info.callIdHeader, false);
  return status;
}

sipstack::Status MuteMeInAllCalls(const std::vector<int64_t> &callIds) { return ApplyToAll(callIds, true); }

sipstack::Status UnmuteMeInAllCalls(const std::vector<int64_t> &callIds) { return ApplyToAll(callIds, false); }

sipstack::Status SetConferenceMode(int64_t mode) {
  if (mode == ConferenceMode.load()) return sipstack::kSuccess;
  ConferenceMode = mode;
  std::vector<int> ids;
  sipstack::Status status =
      IsSipStackRunning() ? sipstack::enumCalls(&ids, kCallsListedForConference) : sipstack::kErrStackNotRunning;
  if (status != sipstack::kSuccess) {
    WriteLog(PjErrorText(status));
    return status;
  }
  std::vector<int> slots;
  for (int id : ids) slots.push_back(SlotOf(id));
  for (size_t i = 0; i < slots.size(); ++i) {
    for (size_t j = i + 1; j < slots.size(); ++j) {
      if (slots[i] < 0 || slots[j] < 0) continue;
      if (mode != 0) {
        (void)sipstack::confConnect(slots[i], slots[j]);
        (void)sipstack::confConnect(slots[j], slots[i]);
        WriteLog("Connected Ports: " + PortPair(slots[i], " <---> ", slots[j]));
      } else {
        (void)sipstack::confDisconnect(slots[i], slots[j]);
        (void)sipstack::confDisconnect(slots[j], slots[i]);
        WriteLog("Disconntected Ports: " + PortPair(slots[i], " <-/-> ", slots[j]));
      }
    }
  }
  return sipstack::kSuccess;
}

sipstack::Status AdjustCallLevel(int callId, const std::string &direction, float level) {
  if (!(level >= 0.0f && level <= 2.0f)) return sipstack::kErrInvalidArgument;
  if (direction != "RX" && direction != "TX") return sipstack::kErrInvalidArgument;
  sipstack::CallInfo info;
  sipstack::Status status = CallWithSlot(callId, &info);
  if (status != sipstack::kSuccess) return status;
  if (direction == "RX") {
    status = sipstack::confAdjustRxLevel(info.confSlot, level * 2.0f);
    if (status == sipstack::kSuccess) HeadphoneDevice.SetVolume(level);
  } else {
    status = sipstack::confAdjustTxLevel(info.confSlot, level * 2.0f);
    if (status == sipstack::kSuccess) MicDevice.SetVolume(level);
  }
  return status;
}

void SetHeldByUs(int callId, bool held) {
  if (callId < 0 || callId >= sipstack::kMaxCalls || !IsSipStackRunning()) return;
  std::lock_guard<std::recursive_mutex> lock(g_microphoneMutex);
  sipstack::CallInfo info;
  if (sipstack::getCallInfo(callId, &info) != sipstack::kSuccess) return;
  SetMark(g_heldByUs, callId, info.callIdHeader, held);
  ApplyMicrophoneRule(callId, info);
}

void ForgetCallAudioState() {
  std::lock_guard<std::recursive_mutex> lock(g_microphoneMutex);
  g_muted.clear();
  g_heldByUs.clear();
}
