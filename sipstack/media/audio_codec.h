// Audio codecs of call streams: one interface, made from the negotiated SDP format.
#pragma once

#include "sipstack/media_port.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sipstack::media {

// One direction pair of a codec (its encoder and decoder). Not thread-safe: one owner thread
// (or a lock) at a time.
class AudioCodec {
 public:
  virtual ~AudioCodec() = default;
  // PCM rate of encode() input and decode() output, in Hz (8000 or 48000).
  virtual uint32_t sampleRate() const = 0;
  // RTP timestamp units per second (the SDP clock rate).
  virtual uint32_t rtpClockRate() const = 0;
  // Samples in one 20 ms frame at sampleRate().
  size_t frameSamples() const { return sampleRate() / 50; }
  // Encodes exactly frameSamples() samples; replaces `payload` with the RTP payload.
  virtual void encode(const int16_t *pcm, std::vector<uint8_t> &payload) = 0;
  // Decodes one RTP payload and appends its samples to `out`; false for a payload that
  // cannot be decoded (then nothing is appended).
  virtual bool decode(const uint8_t *data, size_t len, std::vector<int16_t> &out) = 0;
  // Appends one frame that stands in for a lost packet.
  virtual void conceal(std::vector<int16_t> &out) = 0;
  // Appends one frame that stands in for a lost packet, rebuilt from the redundancy the packet
  // after it carries (`next`, its RTP payload). False when this codec carries none (then
  // nothing is appended and conceal() is the way).
  virtual bool recover(const uint8_t *next, size_t len, std::vector<int16_t> &out) {
    (void)next;
    (void)len;
    (void)out;
    return false;
  }
};

// True for the formats makeAudioCodec knows: PCMU/8000, PCMA/8000, opus/48000/2, G729/8000
// (names compared without regard to case).
bool isSupportedCodec(const AudioFormat &format);

// A fresh codec for `format`, or nullptr when it is not supported.
std::unique_ptr<AudioCodec> makeAudioCodec(const AudioFormat &format);

// Makers of the library-backed codecs (opus_codec.cpp, g729_codec.cpp).
std::unique_ptr<AudioCodec> makeOpusCodec(const std::string &fmtp);
std::unique_ptr<AudioCodec> makeG729Codec();

}  // namespace sipstack::media
