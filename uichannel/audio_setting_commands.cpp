// Branches for the stored sound devices, call levels, stored volumes, DTMF and conference mode.
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/ini_file.h"
#include "core/log.h"
#include "core/number_reading.h"
#include "core/settings_json.h"
#include "telephony/audio_devices.h"
#include "telephony/call_audio.h"
#include "telephony/call_control.h"
#include "uichannel/request_commands.h"

namespace {

// One row per stored volume command: the command name it answers to, the key written in the Audio
// group, and the answer given when storing fails.
struct VolumeSetting {
  const char *command;
  const char *key;
  const char *failure;
};

const VolumeSetting VolumeSettings[] = {
    {"SET_HEADPHONE_VOLUME", "HeadphoneVolume", "Error error while trying to set headphone volume"},
    {"SET_SPEAKER_VOLUME", "SpeakerVolume", "Error error while trying to set speaker volume"},
    {"SET_MIC_VOLUME", "MicVolume", "Error error while trying to set mic volume"},
    {"SET_RINGING_VOLUME", "RingingVolume", "Error error while trying to set ringing volume"},
};

// `value` with two decimals in the C locale ("1.50").
std::string twoDecimals(float value) {
  // 64 bytes hold any finite float in fixed notation with two decimals (at most 39 integer digits
  // plus sign, point and decimals), so the conversion fits and result.ptr marks the end of the
  // text.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  return std::string(text, result.ptr);
}

// One row per stored device command: the command name, the settings key that receives the raw
// argument text, and, when set, the in-memory choice to update.
struct DeviceSetting {
  const char *command;
  const char *key;
  ChosenAudioDevice *record;  // the in-memory choice the command also replaces, or nullptr
};

const DeviceSetting DeviceSettings[] = {
    {"SET_SPEAKER_DEVICE", "SpeakerDevice", nullptr},
    {"SET_HEADPHONE_DEVICE", "HeadphoneDevice", &HeadphoneDevice},
    {"SET_MIC_DEVICE", "MicDevice", &MicDevice},
    {"SET_RINGING_DEVICE", "RingingDevice", nullptr},
};

// `text` read as a device record: nullopt when it is not JSON; a cleared record when it is
// JSON but no object; otherwise each field from its member (missing or mistyped members
// leave the field cleared).
std::optional<AudioDevice_Structure> readAudioDevice(const std::string &text) {
  // Parsing runs without exceptions, so malformed text gives a discarded value instead of
  // throwing, and that is how not-JSON is told apart from JSON that is not an object.
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded()) return std::nullopt;
  AudioDevice_Structure device;
  if (!root.is_object()) return device;
  if (const auto id = root.find("id"); id != root.end() && id->is_number_integer())
    device.id = id->is_number_unsigned() ? int64_t(id->get<uint64_t>()) : id->get<int64_t>();
  if (const auto name = root.find("name"); name != root.end() && name->is_string()) device.name = name->get<std::string>();
  if (const auto full = root.find("fullName"); full != root.end() && full->is_string())
    device.fullName = full->get<std::string>();
  if (const auto volume = root.find("volume"); volume != root.end() && volume->is_number())
    device.volume = volume->get<double>();
  return device;
}

const char *const InvalidCallId = "ERROR invalid call id";

}  // namespace

std::string DeviceSettingBranch(const std::string &command, RequestArguments &arguments) {
  // A command that is not in the table falls back to the first row. The loop keeps the last row
  // that matches, and the names in the table are distinct.
  const DeviceSetting *setting = &DeviceSettings[0];
  for (const DeviceSetting &s : DeviceSettings)
    if (command == s.command) setting = &s;
  const std::string &a0 = Argument(arguments, 0);
  WriteLog(a0);
  // The argument is stored as given, without parsing it first, so text that readAudioDevice would
  // refuse can still be stored.
  const std::string result = SetAudioSetting(setting->key, a0, 1);
  // The in-memory choice follows only a stored one, so memory and file never disagree.
  if (result == "OK" && setting->record) {
    // Text that is not JSON leaves the record untouched; JSON that is not an object replaces it
    // with a cleared record.
    if (const std::optional<AudioDevice_Structure> device = readAudioDevice(a0)) setting->record->Set(*device);
  }
  return result;
}

std::string AdjustLevelBranch(const std::string &, RequestArguments &arguments) {
  // The arguments are call id, type and level, but they are checked level first, then type, then
  // id; for example ("x", "AB", "3") answers with the level error.
  const float level = ReadLevelArgument(Argument(arguments, 2));
  if (!LevelInRange(level)) return "ERROR Level must be in [0,2]";
  const std::string &type = Argument(arguments, 1);
  if (type != "RX" && type != "TX") return "ERROR Type must be RX or TX";
  const std::optional<int32_t> callId = ReadIdArgument(Argument(arguments, 0));
  if (!callId) return InvalidCallId;
  const sipstack::Status status = AdjustCallLevel(*callId, type, level);
  return status == sipstack::kSuccess ? "OK" : StackErrorAnswer(status);
}

std::string DtmfBranch(const std::string &, RequestArguments &arguments) {
  const std::optional<int32_t> callId = ReadIdArgument(Argument(arguments, 0));
  if (!callId) return InvalidCallId;
  const sipstack::Status status = SendDtmf(*callId, Argument(arguments, 1));
  return status == sipstack::kSuccess ? "OK" : StackErrorAnswer(status);
}

std::string ConferenceBranch(const std::string &, RequestArguments &arguments) {
  // The mode is logged before the stack is asked, so a refused value still appears in the log.
  const int64_t value = ReadInteger(Argument(arguments, 0));
  WriteLog("Event: Conf " + std::to_string(value));
  const sipstack::Status status = SetConferenceMode(value);
  return status == sipstack::kSuccess ? "OK" : StackErrorAnswer(status);
}

std::string VolumeSettingBranch(const std::string &command, RequestArguments &arguments) {
  const VolumeSetting *setting = &VolumeSettings[0];
  for (const VolumeSetting &s : VolumeSettings)
    if (command == s.command) setting = &s;
  // Logged before the range check, so refused values are logged too: "2.5" logs "2.50" and then
  // answers "ERROR Volume must be in [0,2]".
  const float volume = ReadLevelArgument(Argument(arguments, 0));
  WriteLog(twoDecimals(volume));
  if (!LevelInRange(volume)) return "ERROR Volume must be in [0,2]";
  // The lambda runs inside WriteSettings between opening and saving. A false result keeps the file
  // from being saved and selects the row's failure text.
  const bool stored = WriteSettings([&] {
    IniSelectGroup("Audio");
    return IniWriteDouble(setting->key, volume);
  });
  return stored ? "OK" : setting->failure;
}
