// Sound devices and codecs: listing, checking the stored choice, device listeners, priorities.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sipstack/status.h"

struct AudioDevice_Structure {
  int64_t id = 0;  // index in the listing; -1 default capture, -2 default playback
  std::string name;
  std::string fullName;
  double volume = 0;
};

struct AudioInfo_Structure {
  int64_t inputId = 0;   // never filled
  int64_t outputId = 0;  // never filled
  std::vector<AudioDevice_Structure> input;
  std::vector<AudioDevice_Structure> output;
};

struct CodecInfo {
  std::string id;
  int64_t priority = 0;
};

// The chosen capture (MicDevice) and playback (HeadphoneDevice) device; one mutex guards both.
class ChosenAudioDevice {
 public:
  AudioDevice_Structure Get() const;
  void Set(const AudioDevice_Structure &device);
  void SetVolume(double volume);
  void SetId(int64_t id);

 private:
  mutable std::mutex m_mutex;  // guards m_device
  AudioDevice_Structure m_device;
};
extern ChosenAudioDevice MicDevice;
extern ChosenAudioDevice HeadphoneDevice;

// Bits of SaveAudioDevices' result.
inline constexpr int kMicDeviceFound = 1;
inline constexpr int kHeadphoneDeviceFound = 2;

// Re-scans and lists the devices: `input` = {-1 Default} + capture devices, `output` = {-2
// Default} + playback devices, at most 20 devices, names byte for byte. On failure (also
// kErrStackNotRunning while down) the record is left as it was. Any thread.
sipstack::Status EnumAudio(AudioInfo_Structure &info);

// Finds MicDevice and HeadphoneDevice among the present devices by their name (a default
// entry -1 / -2 is always present); a found device's id is updated to its present index.
// Writes "Audio"/"MicDevice" and "Audio"/"HeadphoneDevice" to the settings: the found
// device, or the default text when it is missing. While the listing fails or the stack is
// down nothing is written and the mask says both are present, so the choice stays. Returns the
// mask (kMicDeviceFound | kHeadphoneDeviceFound). Main thread.
int SaveAudioDevices();

// The ids handed to the stack after SaveAudioDevices: MicDevice's id when bit 0 is set else
// -1, HeadphoneDevice's id when bit 1 is set else -2; stored into CallsMap's selection and
// logged as "SoundDeviceIn: <in> SoundDeviceOut: <out>".
void ApplyDeviceFoundMask(int mask);

// The stored text of a device record: {"id":..,"fullName":"..","name":"..","volume":0.50}
// (JSON-escaped strings, two decimals), not yet backslash-escaped for the settings file.
std::string StoredAudioDeviceText(const AudioDevice_Structure &device);
// The default text for the microphone (-1) or headphone (-2) id.
std::string StoredDefaultAudioDeviceText(int64_t id);

// The stack's codecs (at most 10) into `list`. kErrStackNotRunning while down.
sipstack::Status EnumCodecs(std::vector<CodecInfo> &list);
// Sets the priority (0..255) of the codec(s) whose id starts with `codecId`; other priorities
// kErrInvalidArgument, kErrStackNotRunning while down.
sipstack::Status SetCodecPriority(const std::string &codecId, int64_t priority);

// Start (stop) watching the sound server for device-list and default-output changes; each
// change logs "AudioCallBack" / "DefaultCallBack" and posts Event_SoundDeviceChanged_ByOS. A
// sound server that goes away, comes back or comes up after the start counts as a change of the
// device list.
// Main thread.
void AddAudioListeners();
void RemoveAudioListeners();
int AudioCallBack();
int DefaultCallBack();

// JSON payloads of the UI, in the UI's member order.
std::string AudioInfoJson(const AudioInfo_Structure &info);
std::string CodecInfoListJson(const std::vector<CodecInfo> &list);
std::string AudioDeviceJson(const AudioDevice_Structure &device);
