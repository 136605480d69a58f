// Branches for codecs, tones and the sound devices that calls use.
#include "core/log.h"
#include "telephony/audio_devices.h"
#include "telephony/calls_map.h"
#include "telephony/sip_stack_lifecycle.h"
#include "telephony/tones.h"
#include "uichannel/request_commands.h"

#include "core/number_reading.h"

std::string CodecInfoBranch(const std::string &, RequestArguments &) {
  std::vector<CodecInfo> codecs;
  const sipstack::Status status = EnumCodecs(codecs);
  if (status != sipstack::kSuccess) return StackErrorAnswer(status);
  return "OK " + CodecInfoListJson(codecs);
}

std::string CodecPriorityBranch(const std::string &, RequestArguments &arguments) {
  // Argument 0 goes to the stack as text, and argument 1 is read as an integer by ReadInteger.
  const sipstack::Status status = SetCodecPriority(Argument(arguments, 0), ReadInteger(Argument(arguments, 1)));
  return status == sipstack::kSuccess ? "OK" : StackErrorAnswer(status);
}

std::string ToneBranch(const std::string &command, RequestArguments &) {
  // STARTRING and STOPRING pick the ring tone; the other commands routed here, the dial pair, pick
  // the dial tone.
  ToneRecord &tone = command == "STARTRING" || command == "STOPRING" ? RingTone : DialTone;
  // Only the two START names start a tone; STOPRING and STOPDIAL stop it.
  const bool start = command == "STARTRING" || command == "STARTDIAL";
  const sipstack::Status status = start ? StartTone(tone) : StopTone(tone);
  return status == sipstack::kSuccess ? "OK" : StackErrorAnswer(status);
}

std::string AudioInfoBranch(const std::string &, RequestArguments &) {
  AudioInfo_Structure info;
  const sipstack::Status status = EnumAudio(info);
  if (status != sipstack::kSuccess) return StackErrorAnswer(status);
  return "OK " + AudioInfoJson(info);
}

std::string AudioDeviceBranch(const std::string &, RequestArguments &arguments) {
  // The integer keeps only its low 32 bits, read as signed: 4294967295 becomes -1 and 4294967296
  // becomes 0.
  const int in = int(int32_t(uint32_t(uint64_t(ReadInteger(Argument(arguments, 0))))));
  const int out = int(int32_t(uint32_t(uint64_t(ReadInteger(Argument(arguments, 1))))));
  // Under the map's lock, so a call that starts or ends meanwhile sees either choice whole.
  auto lock = CallsMap.Lock();
  // Kept so that a choice the stack refuses can be put back below.
  const int previousIn = CallsMap.SoundDeviceIn();
  const int previousOut = CallsMap.SoundDeviceOut();
  CallsMap.SetSoundDevices(in, out);
  // With no call the choice is only recorded; CallBranch applies it when the next call is placed.
  if (CallsMap.Size() == 0) {
    WriteLog("HandleRequest no call in list");
    return "OK";
  }
  // Applied at once because calls are running and should move to the new devices.
  const sipstack::Status status = CallsMap.ApplySoundDevices();
  if (status == sipstack::kSuccess) {
    WriteLog("HandelRequest pjsua_set_snd_dev Ok");
    return "OK";
  }
  WriteLog("HandelRequest pjsua_set_snd_dev failed");
  // The refused choice is not kept: the devices in force stay the ones the calls had.
  CallsMap.SetSoundDevices(previousIn, previousOut);
  // If putting the old devices back also fails, that is only logged; the answer still reports the
  // first failure.
  const sipstack::Status restored = CallsMap.ApplySoundDevices();
  if (restored != sipstack::kSuccess) WriteLog("HandleRequest previous sound devices: " + PjErrorText(restored));
  return StackErrorAnswer(status);
}
