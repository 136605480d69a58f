// CallsMap: the current calls and the chosen sound devices, under one lock.
#include "telephony/calls_map.h"

#include "core/log.h"
#include "sipstack/media_ops.h"
#include "sipstack/sip_stack.h"
#include "telephony/sip_stack_lifecycle.h"

// This one shared table is used by every caller. Each method takes the recursive mutex, so one
// method may call another (EraseForTransfer calls EraseAndReleaseDevice) and a caller already
// holding Lock() may call any of them.
CallsMapTable CallsMap;

bool CallsMapTable::ContainsNumber(const std::string &number) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const auto &entry : m_entries) {
    if (entry.second == number) return true;
  }
  return false;
}

void CallsMapTable::Add(int callId, const std::string &number) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // The key is the decimal id ("3" for call 3). A reused id overwrites the earlier number.
  m_entries[std::to_string(callId)] = number;
}

std::optional<std::string> CallsMapTable::Find(int callId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_entries.find(std::to_string(callId));
  if (it == m_entries.end()) return std::nullopt;
  return it->second;
}

size_t CallsMapTable::Size() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_entries.size();
}

// The copy is made under the lock, so the caller can iterate it without holding the lock.
std::map<std::string, std::string> CallsMapTable::Snapshot() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_entries;
}

bool CallsMapTable::EraseAndReleaseDevice(int callId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Nothing is released when there was no entry. The null device is selected only when the last
  // entry goes.
  if (m_entries.erase(std::to_string(callId)) == 0) return false;
  if (m_entries.empty()) {
    sipstack::Status status = sipstack::setNullSoundDevice();
    WriteLog(status == sipstack::kSuccess ? "HandleRequest pjsua_set_null_snd_dev Ok"
                                          : "HandleRequest pjsua_set_null_snd_dev failed");
  }
  return true;
}

bool CallsMapTable::EraseForTransfer(int callId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_entries.find(std::to_string(callId));
  if (it == m_entries.end()) return false;
  sipstack::CallInfo info;
  // A record is kept only while the stack still reports the call. Without it the entry is still
  // erased, and RestoreAfterTransfer later returns false.
  if (sipstack::getCallInfo(callId, &info) == sipstack::kSuccess) {
    // The SIP Call-ID header is kept so that a reused call id belonging to another call is never
    // restored.
    m_transferred[callId] = {info.callIdHeader, it->second};
  }
  return EraseAndReleaseDevice(callId);
}

bool CallsMapTable::RestoreAfterTransfer(int callId, const std::string &sipCallId, sipstack::Status *deviceStatus) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_transferred.find(callId);
  // A record whose header differs stays in place until ForgetTransfer or a clear removes it.
  if (it == m_transferred.end() || it->second.sipCallId != sipCallId) return false;
  m_entries[std::to_string(callId)] = it->second.number;
  m_transferred.erase(it);
  *deviceStatus = sipstack::setSoundDevice(m_soundDeviceIn, m_soundDeviceOut);
  return true;
}

void CallsMapTable::ForgetTransfer(int callId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_transferred.erase(callId);
}

bool CallsMapTable::KeptForTransfer(int callId) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_transferred.count(callId) != 0;
}

sipstack::Status CallsMapTable::ClearAndReleaseDevice() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_entries.clear();
  m_transferred.clear();
  WriteLog("------------------------------------ pjsua_set_null_snd_dev() -------------------");
  sipstack::Status status = sipstack::setNullSoundDevice();
  WriteLog(status == sipstack::kSuccess ? "Ok" : PjErrorText(status));
  return status;
}

// Unlike ClearAndReleaseDevice, this leaves the sound device as it is.
void CallsMapTable::Clear() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_entries.clear();
  m_transferred.clear();
}

// The devices are only stored here; they take effect through ApplySoundDevices,
// ApplySoundDevicesIfCalls or RestoreAfterTransfer.
void CallsMapTable::SetSoundDevices(int in, int out) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_soundDeviceIn = in;
  m_soundDeviceOut = out;
}

int CallsMapTable::SoundDeviceIn() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_soundDeviceIn;
}

int CallsMapTable::SoundDeviceOut() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_soundDeviceOut;
}

sipstack::Status CallsMapTable::ApplySoundDevices() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return sipstack::setSoundDevice(m_soundDeviceIn, m_soundDeviceOut);
}

sipstack::Status CallsMapTable::ApplySoundDevicesIfCalls() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // With no calls the device is not touched, so a null device chosen earlier stays in force.
  if (m_entries.empty()) return sipstack::kSuccess;
  return sipstack::setSoundDevice(m_soundDeviceIn, m_soundDeviceOut);
}
