// WAVE player: the whole file in memory at the bridge rate, read round and round.
#include "sipstack/media/wav_player_port.h"

#include "platform/audio/wav_file.h"
#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/media_status.h"
#include "sipstack/media/resampler.h"

#include <cerrno>

namespace sipstack::media {

// Loads a WAVE file whole, resamples it once to the bridge rate and keeps it in m_samples.
// readFrame then copies bridge-sized frames starting at m_pos and wraps to zero, so playback loops
// without end and always reports a frame.
int WavPlayerPort::load(const std::string &path, std::shared_ptr<WavPlayerPort> &out) {
  platform::audio::MonoSound sound;
  switch (platform::audio::readWavFile(path, sound)) {
    case 0: break;
    case ENOENT: return kMediaFileNotFound;
    case EBADMSG:
    case ENOTSUP: return kMediaFileFormat;
    default: return kMediaFileUnreadable;
  }
  auto port = std::make_shared<WavPlayerPort>();
  Resampler rs(sound.sampleRate, ConferenceBridge::kSampleRate, 6);
  rs.process(sound.samples.data(), sound.samples.size(), port->m_samples);
  // Returning a format error on an empty result keeps m_samples non-empty, so readFrame's indexing
  // and wrap stay valid.
  if (port->m_samples.empty()) return kMediaFileFormat;
  out = std::move(port);
  return kMediaOk;
}

bool WavPlayerPort::readFrame(int16_t *frame) {
  for (unsigned i = 0; i < ConferenceBridge::kFrameSamples; ++i) {
    frame[i] = m_samples[m_pos];
    if (++m_pos == m_samples.size()) m_pos = 0;
  }
  return true;
}

}  // namespace sipstack::media
