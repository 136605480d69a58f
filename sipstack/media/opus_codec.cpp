// Opus (RFC 7587) as a mono voice codec; stereo packets are mixed down on decoding.
#include "sipstack/media/audio_codec.h"

#include <opus.h>

#include <cstdlib>
#include <string>

namespace sipstack::media {
namespace {

// RTP counts Opus at 48 kHz whatever the audio's rate. Encoder and decoder run at the bridge's
// 16 kHz (Opus takes and gives any of its rates for any stream): converting to 48 kHz and back
// added 4 ms to every call's delay, for nothing the bridge's audio could carry.
constexpr int kRtpClock = 48000;
constexpr int kRate = 16000;
constexpr int kMaxPacketSamples = kRate * 120 / 1000;  // the longest Opus packet
// Loss the encoder plans its redundancy for: enough for FEC to cover single losses on a
// mobile or Wi-Fi link without taking much of the bitrate from the speech itself.
constexpr int kExpectedLossPercent = 10;

class OpusCodec : public AudioCodec {
 public:
  OpusCodec(OpusEncoder *enc, OpusDecoder *dec) : m_enc(enc), m_dec(dec) {}
  ~OpusCodec() override {
    opus_encoder_destroy(m_enc);
    opus_decoder_destroy(m_dec);
  }
  uint32_t sampleRate() const override { return kRate; }
  uint32_t rtpClockRate() const override { return kRtpClock; }
  void encode(const int16_t *pcm, std::vector<uint8_t> &payload) override {
    payload.resize(1500);
    opus_int32 n = opus_encode(m_enc, pcm, int(frameSamples()), payload.data(), opus_int32(payload.size()));
    payload.resize(n > 0 ? size_t(n) : 0);
  }
  bool decode(const uint8_t *data, size_t len, std::vector<int16_t> &out) override {
    if (len == 0) return false;
    size_t start = out.size();
    out.resize(start + kMaxPacketSamples);
    int n = opus_decode(m_dec, data, opus_int32(len), out.data() + start, kMaxPacketSamples, 0);
    out.resize(start + (n > 0 ? size_t(n) : 0));
    return n > 0;
  }
  // In-band FEC: the packet after a lost one carries a coarser copy of it (when its encoder
  // had FEC on); without one the decoder conceals, as conceal() does.
  bool recover(const uint8_t *next, size_t len, std::vector<int16_t> &out) override {
    if (len == 0) return false;
    size_t start = out.size();
    out.resize(start + frameSamples());
    int n = opus_decode(m_dec, next, opus_int32(len), out.data() + start, int(frameSamples()), 1);
    if (n <= 0) {
      out.resize(start);
      return false;
    }
    out.resize(start + size_t(n));
    return true;
  }
  void conceal(std::vector<int16_t> &out) override {
    size_t start = out.size();
    out.resize(start + frameSamples());
    int n = opus_decode(m_dec, nullptr, 0, out.data() + start, int(frameSamples()), 0);
    if (n <= 0) std::fill(out.begin() + long(start), out.end(), int16_t(0));
  }

 private:
  OpusEncoder *m_enc;
  OpusDecoder *m_dec;
};

// Reads "name=value" from an fmtp text; -1 when absent.
long fmtpValue(const std::string &fmtp, const std::string &name) {
  size_t at = 0;
  while ((at = fmtp.find(name + "=", at)) != std::string::npos) {
    if (at == 0 || fmtp[at - 1] == ';' || fmtp[at - 1] == ' ')
      return std::strtol(fmtp.c_str() + at + name.size() + 1, nullptr, 10);
    at += name.size();
  }
  return -1;
}

}  // namespace

std::unique_ptr<AudioCodec> makeOpusCodec(const std::string &fmtp) {
  int err = 0;
  OpusEncoder *enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (!enc) return nullptr;
  OpusDecoder *dec = opus_decoder_create(kRate, 1, &err);
  if (!dec) {
    opus_encoder_destroy(enc);
    return nullptr;
  }
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(5));
  long bitrate = fmtpValue(fmtp, "maxaveragebitrate");
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate >= 6000 && bitrate <= 510000 ? opus_int32(bitrate) : 32000));
  // The peer asks for in-band FEC: each packet also carries the one before it at a lower rate,
  // which the encoder only adds when it expects losses.
  if (fmtpValue(fmtp, "useinbandfec") == 1) {
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPercent));
  }
  opus_encoder_ctl(enc, OPUS_SET_DTX(0));
  // What the peer plays at most: no bits spent on a band it does not hear (its decoder takes any
  // band, so this only saves them; above 12 kHz our 16 kHz audio is wideband anyway).
  const long playback = fmtpValue(fmtp, "maxplaybackrate");
  if (playback > 0 && playback <= 8000)
    opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_NARROWBAND));
  else if (playback > 0 && playback <= 12000)
    opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_MEDIUMBAND));
  return std::make_unique<OpusCodec>(enc, dec);
}

}  // namespace sipstack::media
