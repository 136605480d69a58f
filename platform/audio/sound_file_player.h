// Plays one short sound file on the default output, independent of any call audio.
#pragma once

#include "platform/audio/pulse_context.h"
#include "platform/audio/wav_file.h"

#include <memory>
#include <mutex>
#include <string>

namespace platform::audio {

class SoundFilePlayer {
 public:
  // Reads the WAVE file now; a missing or unreadable file leaves an empty player whose
  // loadStatus() tells why and whose play() does nothing.
  explicit SoundFilePlayer(const std::string &path);
  // Stops the sound.
  ~SoundFilePlayer();
  SoundFilePlayer(const SoundFilePlayer &) = delete;
  SoundFilePlayer &operator=(const SoundFilePlayer &) = delete;

  // 0, or readWavFile's code.
  int loadStatus() const { return m_loadStatus; }
  // Plays the sound once from its start; a sound still playing starts again from its start.
  // Returns at once. 0, the load status when the file was not read, or ECONNREFUSED when no
  // sound server answers (the next play tries again). Any thread.
  int play();
  // True from play() until the sound has been played out.
  bool playing();

 private:
  static void handleWrite(pa_stream *s, size_t bytes, void *self);
  static void handleDrained(pa_stream *s, int success, void *self);
  void dropStream();  // loop lock held

  int m_loadStatus = 0;
  MonoSound m_sound;
  std::mutex m_connectMutex;  // guards m_ctx (made on first play, replaced after a failure)
  std::shared_ptr<PulseContext> m_ctx;
  // Guarded by the loop lock of m_ctx:
  pa_stream *m_stream = nullptr;
  size_t m_pos = 0;
  bool m_playing = false;
};

}  // namespace platform::audio
