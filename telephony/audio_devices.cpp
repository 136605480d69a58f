// Sound devices and codecs: listing, checking the stored choice, device listeners, priorities.
#include "telephony/audio_devices.h"

#include <charconv>
#include <optional>
#include <memory>

#include "core/custom_events.h"
#include "core/json_record_writer.h"
#include "core/log.h"
#include "core/settings_json.h"
#include "platform/audio/device_watcher.h"
#include "sipstack/codec_registry.h"
#include "sipstack/media_ops.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"

// The shared capture and playback choices. Each object holds its own mutex, so one is read or
// written without locking the other.
ChosenAudioDevice MicDevice;
ChosenAudioDevice HeadphoneDevice;

namespace {

// These caps bound how many entries are taken from the stack's device and codec listings.
constexpr size_t kDevicesListed = 20;
constexpr size_t kCodecsListed = 10;
// Both default ids are negative, so they never clash with listing indexes, which start at 0.
constexpr int64_t kDefaultCaptureId = -1;
constexpr int64_t kDefaultPlaybackId = -2;

// Both default entries use "Default" as name and full name, with volume 1.0.
AudioDevice_Structure DefaultEntry(int64_t id) { return {id, "Default", "Default", 1.0}; }

// Where the chosen device is now: a default id always; another by its name (the index of a
// device changes when devices come and go); a record stored without a name by its id.
std::optional<int64_t> FindDevice(const std::vector<AudioDevice_Structure> &list,
                                  const AudioDevice_Structure &chosen, int64_t defaultId) {
  // Example: a stored mic {id 3, name "USB"} that the listing now shows at index 1 returns 1. A
  // stored record with an empty name and id 3 returns 3 only while index 3 is listed.
  if (chosen.id == defaultId) return defaultId;
  for (const auto &entry : list) {
    // Default entries are skipped, so a named device never matches a default.
    if (entry.id < 0) continue;
    if (!chosen.name.empty() ? entry.name == chosen.name : entry.id == chosen.id) return entry.id;
  }
  return std::nullopt;
}

// Non-null while listening. AddAudioListeners creates it and RemoveAudioListeners destroys it.
std::unique_ptr<platform::audio::DeviceWatcher> g_watcher;  // main thread only

}  // namespace

// Returns a copy taken under the lock, so a caller never sees a record half-written by Set or
// SetId.
AudioDevice_Structure ChosenAudioDevice::Get() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_device;
}

void ChosenAudioDevice::Set(const AudioDevice_Structure &device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_device = device;
}

void ChosenAudioDevice::SetVolume(double volume) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_device.volume = volume;
}

void ChosenAudioDevice::SetId(int64_t id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_device.id = id;
}

// Each list starts with its default entry, so real devices follow from position 1, while each
// device's id is its listing index.
sipstack::Status EnumAudio(AudioInfo_Structure &info) {
  WriteLog("EnumAudio mit PJSUA");
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  // The stack rescans first, so devices that appeared or vanished are listed.
  sipstack::Status status = sipstack::refreshAudioDevices();
  if (status != sipstack::kSuccess) return status;
  std::vector<sipstack::SoundDeviceInfo> devices;
  status = sipstack::enumSoundDevices(&devices, kDevicesListed);
  if (status != sipstack::kSuccess) return status;
  // `info` is touched only here, after both stack calls have succeeded, so a failure leaves it as
  // it was.
  info.output.assign(1, DefaultEntry(kDefaultPlaybackId));
  info.input.assign(1, DefaultEntry(kDefaultCaptureId));
  for (size_t i = 0; i < devices.size() && i < kDevicesListed; ++i) {
    const auto &device = devices[i];
    std::string name = PjStrToString(device.name);
    WriteLog(std::to_string(i) + ": " + name + " IC: " + std::to_string(device.inputCount) +
             " OC: " + std::to_string(device.outputCount));
    // A device with both input and output channels goes into both lists with the same id.
    AudioDevice_Structure entry{static_cast<int64_t>(i), name, name, 1.0};
    if (device.inputCount > 0) info.input.push_back(entry);
    if (device.outputCount > 0) info.output.push_back(entry);
  }
  return sipstack::kSuccess;
}

int SaveAudioDevices() {
  // Local copies are taken once. Each found id is written both to the global and to the copy, so
  // the saved text carries the present index.
  AudioDevice_Structure mic = MicDevice.Get();
  AudioDevice_Structure headphone = HeadphoneDevice.Get();
  WriteLog("MicDevice\\id: " + std::to_string(mic.id));
  WriteLog("HeadphoneDevice\\id: " + std::to_string(headphone.id));
  AudioInfo_Structure info;
  if (EnumAudio(info) != sipstack::kSuccess) {
    // Nothing is known about the devices now: keep the choice, in memory and in the file.
    return kMicDeviceFound | kHeadphoneDeviceFound;
  }
  int mask = 0;
  if (auto id = FindDevice(info.input, mic, kDefaultCaptureId)) {
    mask |= kMicDeviceFound;
    MicDevice.SetId(*id);
    mic.id = *id;
  }
  if (auto id = FindDevice(info.output, headphone, kDefaultPlaybackId)) {
    mask |= kHeadphoneDeviceFound;
    HeadphoneDevice.SetId(*id);
    headphone.id = *id;
  }
  // A device that is not found is saved as the default text, but its record in MicDevice or
  // HeadphoneDevice stays in memory unchanged.
  std::string micText =
      (mask & kMicDeviceFound) ? StoredAudioDeviceText(mic) : StoredDefaultAudioDeviceText(kDefaultCaptureId);
  std::string headphoneText = (mask & kHeadphoneDeviceFound) ? StoredAudioDeviceText(headphone)
                                                             : StoredDefaultAudioDeviceText(kDefaultPlaybackId);
  std::string result = WriteIniJson("Audio", "MicDevice", micText);
  // The headphone is written only after the microphone write returned "OK". Any other result is
  // logged, and the mask is returned either way.
  if (result == "OK") result = WriteIniJson("Audio", "HeadphoneDevice", headphoneText);
  if (result != "OK") WriteLog("SaveAudioDevices: " + result);
  return mask;
}

void ApplyDeviceFoundMask(int mask) {
  // Ids are narrowed to int for CallsMap. A clear bit uses the default id, -1 for input and -2 for
  // output.
  int in = (mask & kMicDeviceFound) ? static_cast<int>(MicDevice.Get().id) : static_cast<int>(kDefaultCaptureId);
  int out = (mask & kHeadphoneDeviceFound) ? static_cast<int>(HeadphoneDevice.Get().id)
                                           : static_cast<int>(kDefaultPlaybackId);
  CallsMap.SetSoundDevices(in, out);
  WriteLog("SoundDeviceIn: " + std::to_string(in) + " SoundDeviceOut: " + std::to_string(out));
}

std::string StoredAudioDeviceText(const AudioDevice_Structure &device) {
  char volume[32];
  // The volume is printed as a float with two decimals, so 0.5 becomes "0.50". If to_chars fails,
  // the text "1.00" is used instead.
  auto result = std::to_chars(volume, volume + sizeof volume, static_cast<float>(device.volume),
                              std::chars_format::fixed, 2);
  std::string volumeText = result.ec == std::errc() ? std::string(volume, result.ptr) : "1.00";
  return "{\"id\":" + std::to_string(device.id) + ",\"fullName\":\"" + JsonEscapeText(device.fullName) +
         "\",\"name\":\"" + JsonEscapeText(device.name) + "\",\"volume\":" + volumeText + "}";
}

std::string StoredDefaultAudioDeviceText(int64_t id) {
  // This text writes the volume as "1.0", not in the two-decimal form StoredAudioDeviceText uses.
  return "{\"id\":" + std::to_string(id) + ",\"fullName\":\"Default\",\"name\":\"Default\",\"volume\":1.0}";
}

sipstack::Status EnumCodecs(std::vector<CodecInfo> &list) {
  // The list is cleared before the running check, so a caller never sees stale codecs when the
  // stack is down.
  list.clear();
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  auto codecs = sipstack::CodecRegistry::instance().enumerate();
  for (size_t i = 0; i < codecs.size() && i < kCodecsListed; ++i) {
    list.push_back({PjStrToString(codecs[i].id), codecs[i].priority});
  }
  return sipstack::kSuccess;
}

sipstack::Status SetCodecPriority(const std::string &codecId, int64_t priority) {
  // After this range check the cast to uint8_t is exact. The check runs before the running check,
  // so bad input is refused even while the stack is down.
  if (priority < 0 || priority > 255 || codecId.empty()) return sipstack::kErrInvalidArgument;
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  std::string id;
  // The registry receives the copy made by SetPjString.
  SetPjString(&id, codecId);
  return sipstack::CodecRegistry::instance().setPriority(id, static_cast<uint8_t>(priority));
}

void AddAudioListeners() {
  // A call while the watcher exists returns at once, so callbacks are never registered twice.
  if (g_watcher) return;
  g_watcher = std::make_unique<platform::audio::DeviceWatcher>();
  platform::audio::DeviceWatcher::Callbacks callbacks;
  callbacks.devicesChanged = [] { AudioCallBack(); };
  callbacks.defaultOutputChanged = [] { DefaultCallBack(); };
  // Without a sound server now, the watcher reports the devices once one answers.
  (void)g_watcher->start(std::move(callbacks));
}

void RemoveAudioListeners() { g_watcher.reset(); }

// Both callbacks post the same event, so a list change and a default-output change are handled
// alike on the main thread.
int AudioCallBack() {
  WriteLog("AudioCallBack");
  PostCustomEvent(Event_SoundDeviceChanged_ByOS);
  return 0;
}

int DefaultCallBack() {
  WriteLog("DefaultCallBack");
  PostCustomEvent(Event_SoundDeviceChanged_ByOS);
  return 0;
}

// The members come out as id, name, fullName, volume, which is not the order StoredAudioDeviceText
// writes.
std::string AudioDeviceJson(const AudioDevice_Structure &device) {
  return JsonRecordWriter()
      .integer("id", device.id)
      .text("name", device.name)
      .text("fullName", device.fullName)
      .real("volume", device.volume)
      .str();
}

namespace {
// Each device is rendered by AudioDeviceJson, then all are joined by JsonArrayText.
std::string DeviceListJson(const std::vector<AudioDevice_Structure> &list) {
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const auto &device : list) items.push_back(AudioDeviceJson(device));
  return JsonArrayText(items);
}
}  // namespace

// inputId and outputId are written exactly as they stand in the record.
std::string AudioInfoJson(const AudioInfo_Structure &info) {
  return JsonRecordWriter()
      .integer("inputId", info.inputId)
      .integer("outputId", info.outputId)
      .raw("input", DeviceListJson(info.input))
      .raw("output", DeviceListJson(info.output))
      .str();
}

// Each codec becomes {"id":..,"priority":..}, in the order EnumCodecs produced.
std::string CodecInfoListJson(const std::vector<CodecInfo> &list) {
  std::vector<std::string> items;
  items.reserve(list.size());
  for (const auto &codec : list) {
    items.push_back(JsonRecordWriter().text("id", codec.id).integer("priority", codec.priority).str());
  }
  return JsonArrayText(items);
}
