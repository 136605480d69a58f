// Ring and dial tones on the conference bridge, and the busy sound.
#include "telephony/tones.h"

#include "core/log.h"
#include "platform/audio/sound_file_player.h"
#include "sipstack/media_ops.h"
#include "telephony/sip_stack_lifecycle.h"
#include "telephony/stack_generation.h"

ToneRecord RingTone;
ToneRecord DialTone;
BusySoundHolder BusySound;

namespace {

constexpr int kSoundDeviceSlot = 0;

// Guards every ToneRecord: requests (event thread) and the tear-down (main thread) both use them.
std::mutex g_toneMutex;

bool BelongsToRunningStack(const ToneRecord &tone) {
  return tone.created && tone.stackGeneration != 0 && tone.stackGeneration == RunningStackGeneration();
}

}  // namespace

void BusySoundHolder::Set(std::shared_ptr<NSSound> sound) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sound = std::move(sound);
}

std::shared_ptr<NSSound> BusySoundHolder::Get() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sound;
}

void CreateTone(ToneRecord &tone, const std::string &path) {
  WriteLog(path);
  int slot = -1;
  sipstack::Status status =
      IsSipStackRunning() ? sipstack::createWavPlayer(path, &slot) : sipstack::kErrStackNotRunning;
  std::lock_guard<std::mutex> lock(g_toneMutex);
  if (status != sipstack::kSuccess) {
    WriteLog(PjErrorText(status));
    // Never leave a record that would connect a stale or zero slot to the sound device.
    tone.created = false;
    tone.playing = 0;
    return;
  }
  tone.playing = 0;
  tone.slot = slot;
  tone.created = true;
  tone.stackGeneration = RunningStackGeneration();
}

sipstack::Status StartTone(ToneRecord &tone) {
  WriteLog("StartTone: " + std::to_string(reinterpret_cast<uintptr_t>(&tone)));
  std::lock_guard<std::mutex> lock(g_toneMutex);
  if (!IsSipStackRunning()) return sipstack::kErrStackNotRunning;
  if (!BelongsToRunningStack(tone)) {
    tone.playing = 0;
    return sipstack::kErrNotFound;
  }
  if (tone.playing != 0) return sipstack::kSuccess;
  sipstack::Status status = sipstack::confConnect(tone.slot, kSoundDeviceSlot);
  if (status == sipstack::kSuccess) tone.playing = 1;
  return status;
}

sipstack::Status StopTone(ToneRecord &tone) {
  std::lock_guard<std::mutex> lock(g_toneMutex);
  if (tone.playing == 0) return sipstack::kSuccess;
  if (!BelongsToRunningStack(tone)) {
    // The player went with its stack instance: nothing plays any more.
    tone.playing = 0;
    return sipstack::kSuccess;
  }
  sipstack::Status status = sipstack::confDisconnect(tone.slot, kSoundDeviceSlot);
  if (status == sipstack::kSuccess) tone.playing = 0;
  return status;
}

std::shared_ptr<NSSound> CreateSound(const std::string &path) {
  auto sound = std::make_shared<NSSound>(path);
  if (sound->loadStatus() != 0) {
    WriteLog("Sound file not readable: " + path);
    return nullptr;
  }
  return sound;
}

int PlayNSSound(const std::shared_ptr<NSSound> &sound, int loops) {
  if (!sound || loops != 0) return -1;
  return sound->play();
}
