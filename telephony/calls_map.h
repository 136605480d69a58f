// CallsMap: the current calls (call id -> number) and the chosen sound devices, under one lock.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sipstack/status.h"

// One recursive mutex guards the entries and the sound-device selection (SoundDeviceIn /
// SoundDeviceOut), so that "the map became empty, switch to the null sound device" and "calls
// exist, put the chosen devices in force" are each one step. Stack calls made under the lock
// are the media operations, call information and enumCalls/makeCall, none of which waits for
// this lock (stack callbacks never take it). Every member may be called from any thread.
class CallsMapTable {
 public:
  // Holds the lock for a compound step of the caller (e.g. test, dial, add). Recursive.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock<std::recursive_mutex>(m_mutex); }

  // Whether `number` is the value of an entry (exact comparison).
  bool ContainsNumber(const std::string &number);
  // Sets the entry of `callId` (decimal key) to `number`, replacing an earlier one.
  void Add(int callId, const std::string &number);
  std::optional<std::string> Find(int callId);
  size_t Size();
  // A copy of the entries (key: call id in decimal).
  std::map<std::string, std::string> Snapshot();

  // Removes the entry of `callId`; when that leaves the map empty, selects the null sound
  // device and logs "HandleRequest pjsua_set_null_snd_dev Ok" or "... failed". True when an
  // entry was removed.
  bool EraseAndReleaseDevice(int callId);
  // The release step of a transfer: as EraseAndReleaseDevice, but the entry is kept aside with
  // the call's SIP Call-ID until the transfer's outcome is known. True when an entry was removed.
  bool EraseForTransfer(int callId);
  // A transfer that failed: puts back the entry kept aside for `callId` when it belongs to the
  // call `sipCallId` and opens the chosen devices (their status in *deviceStatus). False, and
  // nothing done, when no such entry was kept.
  bool RestoreAfterTransfer(int callId, const std::string &sipCallId, sipstack::Status *deviceStatus);
  // Drops what was kept aside for `callId` (the call ended).
  void ForgetTransfer(int callId);
  // Whether an entry of `callId` is kept aside by a transfer.
  bool KeptForTransfer(int callId);

  // Empties the map (and what transfers kept aside) and selects the null sound device, logging
  // as HandleCallState does. The null-device status.
  sipstack::Status ClearAndReleaseDevice();
  // Empties the map and what transfers kept aside without touching the stack (after the stack
  // is gone).
  void Clear();

  // The capture and playback ids handed to the stack (-1 / -2: the defaults).
  void SetSoundDevices(int in, int out);
  int SoundDeviceIn();
  int SoundDeviceOut();
  // Opens the chosen devices now (pjsua_set_snd_dev).
  sipstack::Status ApplySoundDevices();
  // Opens the chosen devices only while the map has entries; kSuccess and nothing done when
  // it is empty.
  sipstack::Status ApplySoundDevicesIfCalls();

 private:
  struct TransferredCall {
    std::string sipCallId;
    std::string number;
  };
  std::recursive_mutex m_mutex;  // guards m_entries, m_transferred, m_soundDeviceIn, m_soundDeviceOut
  std::map<std::string, std::string> m_entries;
  std::map<int, TransferredCall> m_transferred;  // call id -> entry kept aside by a transfer
  int m_soundDeviceIn = -1;
  int m_soundDeviceOut = -2;
};

extern CallsMapTable CallsMap;
