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

// Muted calls: call id -> the SIP Call-ID of the call that was muted, so a call id that a new
// call reuses does not inherit the mute.
std::mutex g_muteMutex;  // guards g_muted
std::map<int, std::string> g_muted;

bool IsMuted(int callId, const std::string &sipCallId) {
  std::lock_guard<std::mutex> lock(g_muteMutex);
  auto it = g_muted.find(callId);
  return it != g_muted.end() && it->second == sipCallId;
}

void SetMuted(int callId, const std::string &sipCallId, bool muted) {
  std::lock_guard<std::mutex> lock(g_muteMutex);
  if (muted) {
    g_muted[callId] = sipCallId;
  } else {
    g_muted.erase(callId);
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
  if (info.mediaStatus != sipstack::MediaStatus::Active) return;
  int slot = info.confSlot;
  if (slot < 0) return;
  (void)sipstack::confConnect(slot, kSoundDeviceSlot);
  // A muted call stays muted when a re-INVITE brings its media back.
  if (IsMuted(callId, info.callIdHeader)) {
    (void)sipstack::confDisconnect(kSoundDeviceSlot, slot);
  } else {
    (void)sipstack::confConnect(kSoundDeviceSlot, slot);
  }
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
  status = sipstack::confDisconnect(kSoundDeviceSlot, info.confSlot);
  if (status == sipstack::kSuccess) SetMuted(callId, info.callIdHeader, true);
  return status;
}

sipstack::Status UnmuteMeInCall(int callId) {
  WriteLog("UnmuteMeInCall: " + std::to_string(callId));
  sipstack::CallInfo info;
  sipstack::Status status = CallWithSlot(callId, &info);
  if (status != sipstack::kSuccess) return status;
  status = sipstack::confConnect(kSoundDeviceSlot, info.confSlot);
  if (status == sipstack::kSuccess) SetMuted(callId, info.callIdHeader, false);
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

void ForgetCallAudioState() {
  std::lock_guard<std::mutex> lock(g_muteMutex);
  g_muted.clear();
}
