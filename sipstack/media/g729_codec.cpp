// G.729 (Annex A decoder-compatible, without Annex B silence suppression) in 10 ms frames.
#include "sipstack/media/audio_codec.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace sipstack::media {
namespace {

constexpr size_t kSubFrame = 80;     // samples per 10 ms frame
constexpr size_t kFrameBytes = 10;   // bytes per coded frame
constexpr size_t kSidBytes = 2;      // a comfort-noise frame a peer might still send

class G729Codec : public AudioCodec {
 public:
  G729Codec() : m_enc(initBcg729EncoderChannel(0)), m_dec(initBcg729DecoderChannel()) {}
  ~G729Codec() override {
    closeBcg729EncoderChannel(m_enc);
    closeBcg729DecoderChannel(m_dec);
  }
  bool ok() const { return m_enc && m_dec; }
  uint32_t sampleRate() const override { return 8000; }
  uint32_t rtpClockRate() const override { return 8000; }
  void encode(const int16_t *pcm, std::vector<uint8_t> &payload) override {
    payload.resize(2 * kFrameBytes);
    for (size_t f = 0; f < 2; ++f) {
      uint8_t len = 0;
      bcg729Encoder(m_enc, pcm + f * kSubFrame, payload.data() + f * kFrameBytes, &len);
    }
  }
  bool decode(const uint8_t *data, size_t len, std::vector<int16_t> &out) override {
    size_t frames = len / kFrameBytes;
    bool sid = len % kFrameBytes == kSidBytes;
    if (len % kFrameBytes != 0 && !sid) return false;
    if (frames == 0 && !sid) return false;
    size_t start = out.size();
    out.resize(start + (frames + (sid ? 1 : 0)) * kSubFrame);
    for (size_t f = 0; f < frames; ++f)
      bcg729Decoder(m_dec, data + f * kFrameBytes, kFrameBytes, 0, 0, 0, out.data() + start + f * kSubFrame);
    if (sid)
      bcg729Decoder(m_dec, data + frames * kFrameBytes, kSidBytes, 0, 1, 1, out.data() + start + frames * kSubFrame);
    return true;
  }
  void conceal(std::vector<int16_t> &out) override {
    size_t start = out.size();
    out.resize(start + 2 * kSubFrame);
    const uint8_t none[kFrameBytes] = {};
    for (size_t f = 0; f < 2; ++f) bcg729Decoder(m_dec, none, kFrameBytes, 1, 0, 0, out.data() + start + f * kSubFrame);
  }

 private:
  bcg729EncoderChannelContextStruct *m_enc;
  bcg729DecoderChannelContextStruct *m_dec;
};

}  // namespace

std::unique_ptr<AudioCodec> makeG729Codec() {
  auto codec = std::make_unique<G729Codec>();
  if (!codec->ok()) return nullptr;
  return codec;
}

}  // namespace sipstack::media
