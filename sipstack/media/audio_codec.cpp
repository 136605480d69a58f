// Codec selection by SDP name, and the G.711 codecs with their loss concealment.
#include "sipstack/media/audio_codec.h"

#include "sipstack/media/g711.h"

#include <strings.h>

namespace sipstack::media {
namespace {

// G.711 at 8 kHz; a lost frame repeats the last one, fading by half each time, then silence.
class G711Codec : public AudioCodec {
 public:
  explicit G711Codec(bool ulaw) : m_ulaw(ulaw) {}
  uint32_t sampleRate() const override { return 8000; }
  uint32_t rtpClockRate() const override { return 8000; }
  void encode(const int16_t *pcm, std::vector<uint8_t> &payload) override {
    payload.resize(frameSamples());
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = m_ulaw ? g711::linearToUlaw(pcm[i]) : g711::linearToAlaw(pcm[i]);
  }
  bool decode(const uint8_t *data, size_t len, std::vector<int16_t> &out) override {
    if (len == 0) return false;
    size_t start = out.size();
    out.resize(start + len);
    for (size_t i = 0; i < len; ++i) out[start + i] = m_ulaw ? g711::ulawToLinear(data[i]) : g711::alawToLinear(data[i]);
    size_t keep = len < kFrame ? len : kFrame;
    m_last.assign(out.end() - long(keep), out.end());
    m_fades = 0;
    return true;
  }
  void conceal(std::vector<int16_t> &out) override {
    size_t start = out.size();
    out.resize(start + kFrame, 0);
    if (m_last.empty() || m_fades >= 3) return;
    ++m_fades;
    for (size_t i = 0; i < kFrame; ++i) {
      m_last[i % m_last.size()] = int16_t(m_last[i % m_last.size()] / 2);
      out[start + i] = m_last[i % m_last.size()];
    }
  }

 private:
  static constexpr size_t kFrame = 160;
  bool m_ulaw;
  std::vector<int16_t> m_last;
  int m_fades = 0;
};

bool named(const AudioFormat &f, const char *name, uint32_t rate) {
  return strcasecmp(f.name.c_str(), name) == 0 && f.clockRate == rate;
}

}  // namespace

bool isSupportedCodec(const AudioFormat &f) {
  return named(f, "PCMU", 8000) || named(f, "PCMA", 8000) || named(f, "opus", 48000) || named(f, "G729", 8000);
}

std::unique_ptr<AudioCodec> makeAudioCodec(const AudioFormat &f) {
  if (named(f, "PCMU", 8000)) return std::make_unique<G711Codec>(true);
  if (named(f, "PCMA", 8000)) return std::make_unique<G711Codec>(false);
  if (named(f, "opus", 48000)) return makeOpusCodec(f.fmtp);
  if (named(f, "G729", 8000)) return makeG729Codec();
  return nullptr;
}

}  // namespace sipstack::media
