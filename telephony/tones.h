// Ring and dial tones on the conference bridge, and the busy sound.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sipstack/status.h"

namespace platform::audio {
class SoundFilePlayer;
}

// File names of the three sounds in the program's resource folder.
inline constexpr const char *kRingtoneFileName = "ringtone.wav";
inline constexpr const char *kDialtoneFileName = "dial.wav";
inline constexpr const char *kBusytoneFileName = "busy3.wav";

// One looping tone player. A record whose player could not be made (or that belongs to a stack
// instance that is gone) is not `created` and refuses to start. Members are guarded by the
// tones' mutex inside tones.cpp; read them only through the functions below or in tests.
struct ToneRecord {
  int64_t playing = 0;  // 1 while connected to the sound device
  int slot = -1;        // bridge slot of the player
  bool created = false;
  uint64_t stackGeneration = 0;  // the instance that owns the player
};

extern ToneRecord RingTone;
extern ToneRecord DialTone;

// Makes the WAV player (looping, silent until started) on the running stack and fills the
// record (playing 0). On failure logs the error text and leaves the record unable to start.
// Main thread.
void CreateTone(ToneRecord &tone, const std::string &path);

// Connects the tone to the sound device; 0 when it plays or already played. kErrNotFound
// ("not created") for a record without a player of the running stack; kErrStackNotRunning
// while down. Any thread.
sipstack::Status StartTone(ToneRecord &tone);
// Disconnects it; 0 when stopped or not playing. A record whose stack is gone is marked
// stopped without calling the stack.
sipstack::Status StopTone(ToneRecord &tone);

// The busy sound, played outside the stack; made once at start-up, played from the stack's
// call-state callback.
using NSSound = platform::audio::SoundFilePlayer;
class BusySoundHolder {
 public:
  void Set(std::shared_ptr<NSSound> sound);
  std::shared_ptr<NSSound> Get() const;

 private:
  mutable std::mutex m_mutex;  // guards m_sound
  std::shared_ptr<NSSound> m_sound;
};
extern BusySoundHolder BusySound;

// Reads the sound file; a missing or unreadable file yields null (and is logged).
std::shared_ptr<NSSound> CreateSound(const std::string &path);
// Plays the sound once from its start (a sound still playing restarts); `loops` other than 0 is
// refused (the busy sound never loops). The player's answer (0 = playing), -1 for no sound.
// Any thread.
int PlayNSSound(const std::shared_ptr<NSSound> &sound, int loops);
