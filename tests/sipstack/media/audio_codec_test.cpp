// Every supported codec carries a tone through encode and decode, and conceals losses.
#include "sipstack/media/audio_codec.h"

#include "sipstack/media/conference_bridge.h"
#include "sipstack/media/resampler.h"
#include "sipstack/media/signal_analysis.h"

#include <opus.h>

#include <cmath>

#include <gtest/gtest.h>

using namespace sipstack;
using namespace sipstack::media;

namespace {
struct CodecCase {
  const char *label;
  AudioFormat format;
  double minAmplitudeRatio;  // lossy codecs lose some level
};
const CodecCase kCodecs[] = {
    {"PCMU", {"PCMU", 8000, 1, 0, ""}, 0.95},
    {"PCMA", {"PCMA", 8000, 1, 8, ""}, 0.95},
    {"opus", {"opus", 48000, 2, 111, "useinbandfec=1"}, 0.7},
    {"G729", {"G729", 8000, 1, 18, "annexb=no"}, 0.5},
};

// Speech-like: a voiced sound of `harmonics` harmonics whose pitch (80-200 Hz) and level glide.
std::vector<int16_t> voicedSound(unsigned rate, size_t samples, int harmonics) {
  std::vector<int16_t> pcm(samples);
  double phase = 0;
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = double(i) / rate;
    phase += 2 * M_PI * (140 + 60 * std::sin(2 * M_PI * 3 * t)) / rate;
    double v = 0;
    for (int h = 1; h <= harmonics; ++h) v += std::sin(h * phase) / h;
    pcm[i] = int16_t(std::lrint(5000 * (0.6 + 0.4 * std::sin(2 * M_PI * 5 * t)) * v));
  }
  return pcm;
}
}  // namespace

class CodecRoundTrip : public ::testing::TestWithParam<CodecCase> {};

TEST_P(CodecRoundTrip, ToneKeepsItsFrequencyAndLevel) {
  auto codec = makeAudioCodec(GetParam().format);
  ASSERT_TRUE(codec);
  const unsigned rate = codec->sampleRate();
  const size_t frame = codec->frameSamples();
  auto tone = testsupport::sineWave(700, 8000, rate, frame * 50);
  std::vector<int16_t> decoded;
  std::vector<uint8_t> payload;
  for (size_t f = 0; f < 50; ++f) {
    codec->encode(tone.data() + f * frame, payload);
    ASSERT_FALSE(payload.empty());
    ASSERT_TRUE(codec->decode(payload.data(), payload.size(), decoded));
  }
  ASSERT_EQ(decoded.size(), tone.size());
  // Skip the codec's start-up, measure the rest.
  std::vector<int16_t> tail(decoded.begin() + long(decoded.size() / 2), decoded.end());
  double a700 = testsupport::toneAmplitude(tail, 700, rate);
  EXPECT_GT(a700, 8000 * GetParam().minAmplitudeRatio);
  EXPECT_LT(a700, 8000 * 1.2);
  EXPECT_LT(testsupport::toneAmplitude(tail, 1300, rate), 800);

  size_t before = decoded.size();
  codec->conceal(decoded);
  EXPECT_EQ(decoded.size(), before + frame);
  EXPECT_FALSE(codec->decode(payload.data(), 0, decoded));
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip, ::testing::ValuesIn(kCodecs),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(AudioCodec, UnknownFormatsAreRefused) {
  EXPECT_FALSE(makeAudioCodec({"speex", 8000, 1, 97, ""}));
  EXPECT_FALSE(makeAudioCodec({"PCMU", 16000, 1, 0, ""}));
  EXPECT_FALSE(isSupportedCodec({"telephone-event", 8000, 1, 101, "0-16"}));
  EXPECT_TRUE(isSupportedCodec({"pcmu", 8000, 1, 0, ""}));
}

TEST(AudioCodec, G729RejectsPayloadsOfNoFrameLength) {
  auto codec = makeAudioCodec({"G729", 8000, 1, 18, "annexb=no"});
  std::vector<uint8_t> bad(7, 0);
  std::vector<int16_t> out;
  EXPECT_FALSE(codec->decode(bad.data(), bad.size(), out));
  EXPECT_TRUE(out.empty());
}

TEST(AudioCodec, G711ConcealmentFadesOutThenStaysSilent) {
  auto codec = makeAudioCodec({"PCMU", 8000, 1, 0, ""});
  auto tone = testsupport::sineWave(500, 10000, 8000, 160);
  std::vector<uint8_t> payload;
  std::vector<int16_t> out;
  codec->encode(tone.data(), payload);
  codec->decode(payload.data(), payload.size(), out);
  double last = testsupport::rms(out);
  for (int i = 0; i < 3; ++i) {
    std::vector<int16_t> c;
    codec->conceal(c);
    double level = testsupport::rms(c);
    EXPECT_LT(level, last);
    EXPECT_GT(level, 0);
    last = level;
  }
  std::vector<int16_t> c;
  codec->conceal(c);
  EXPECT_EQ(testsupport::rms(c), 0);
}

// We say we play Opus at 16 kHz, but a peer may send more: a full-band stereo stream encoded at
// 48 kHz decodes here all the same, its tone at its level.
TEST(AudioCodec, OpusDecodesAPeerThatSendsFullBandStereo) {
  int err = 0;
  OpusEncoder *peer = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
  ASSERT_TRUE(peer);
  opus_encoder_ctl(peer, OPUS_SET_BITRATE(96000));
  opus_encoder_ctl(peer, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
  auto codec = makeAudioCodec({"opus", 48000, 2, 111, "useinbandfec=1"});
  ASSERT_TRUE(codec);
  const auto tone = testsupport::sineWave(700, 8000, 48000, 960 * 50);
  std::vector<int16_t> stereo(tone.size() * 2), decoded;
  for (size_t i = 0; i < tone.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = tone[i];
  std::vector<uint8_t> packet(1500);
  for (size_t f = 0; f < 50; ++f) {
    const int n = opus_encode(peer, stereo.data() + f * 960 * 2, 960, packet.data(), opus_int32(packet.size()));
    ASSERT_GT(n, 0);
    EXPECT_EQ(opus_packet_get_bandwidth(packet.data()), OPUS_BANDWIDTH_FULLBAND);
    ASSERT_TRUE(codec->decode(packet.data(), size_t(n), decoded));
  }
  opus_encoder_destroy(peer);
  ASSERT_EQ(decoded.size(), 50 * codec->frameSamples());
  const std::vector<int16_t> tail(decoded.begin() + long(decoded.size() / 2), decoded.end());
  EXPECT_GT(testsupport::toneAmplitude(tail, 700, codec->sampleRate()), 8000 * 0.7);
  EXPECT_LT(testsupport::toneAmplitude(tail, 700, codec->sampleRate()), 8000 * 1.2);
}

// A peer that plays at most 8 kHz (its maxplaybackrate) gets narrow-band Opus: no bits on a band
// it would not hear. Without one, our 16 kHz audio goes out wide-band.
TEST(AudioCodec, OpusSpendsNoBitsAboveWhatThePeerPlays) {
  const struct {
    const char *fmtp;
    int bandwidth;
  } cases[] = {{"maxplaybackrate=8000", OPUS_BANDWIDTH_NARROWBAND},
               {"useinbandfec=1; maxplaybackrate=12000", OPUS_BANDWIDTH_MEDIUMBAND},
               {"maxplaybackrate=48000", OPUS_BANDWIDTH_WIDEBAND},
               {"", OPUS_BANDWIDTH_WIDEBAND}};
  for (const auto &c : cases) {
    auto codec = makeAudioCodec({"opus", 48000, 2, 111, c.fmtp});
    ASSERT_TRUE(codec);
    const auto sound = voicedSound(codec->sampleRate(), codec->frameSamples() * 20, 30);
    std::vector<uint8_t> payload;
    for (size_t f = 0; f < 20; ++f) codec->encode(sound.data() + f * codec->frameSamples(), payload);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(opus_packet_get_bandwidth(payload.data()), c.bandwidth) << c.fmtp;
  }
}

// Opus with in-band FEC asked for by the peer: the packet after a lost one rebuilds it far
// better than concealment does. Without it the encoder adds no redundancy, and recovering
// from the next packet is no better than concealing.
TEST(AudioCodec, OpusRebuildsALostPacketFromTheNextOneWhenThePeerAskedForFec) {
  const struct {
    const char *fmtp;
    bool rebuilt;
  } cases[] = {{"useinbandfec=1", true}, {"", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fmtp);
    const AudioFormat format{"opus", 48000, 2, 111, c.fmtp};
    auto sender = makeAudioCodec(format);
    auto reference = makeAudioCodec(format), recovering = makeAudioCodec(format), concealing = makeAudioCodec(format);
    ASSERT_TRUE(sender && reference && recovering && concealing);
    const size_t frame = sender->frameSamples();
    const unsigned rate = sender->sampleRate();
    const size_t frames = 60, lost = 40;
    // Its pitch and level glide, so concealment cannot guess it.
    const std::vector<int16_t> pcm = voicedSound(rate, frame * frames, 8);
    std::vector<std::vector<uint8_t>> packets(frames);
    for (size_t f = 0; f < frames; ++f) sender->encode(pcm.data() + f * frame, packets[f]);
    std::vector<int16_t> want, rebuilt, concealed;
    for (size_t f = 0; f < frames; ++f) {
      ASSERT_TRUE(reference->decode(packets[f].data(), packets[f].size(), want));
      if (f == lost) {
        EXPECT_EQ(recovering->recover(packets[f + 1].data(), packets[f + 1].size(), rebuilt), true);
        concealing->conceal(concealed);
        continue;
      }
      ASSERT_TRUE(recovering->decode(packets[f].data(), packets[f].size(), rebuilt));
      ASSERT_TRUE(concealing->decode(packets[f].data(), packets[f].size(), concealed));
    }
    ASSERT_EQ(rebuilt.size(), want.size());
    ASSERT_EQ(concealed.size(), want.size());
    auto error = [&](const std::vector<int16_t> &got) {
      std::vector<int16_t> diff(frame);
      for (size_t i = 0; i < frame; ++i) diff[i] = int16_t((got[lost * frame + i] - want[lost * frame + i]) / 2);
      return testsupport::rms(diff);
    };
    if (c.rebuilt) {
      EXPECT_LT(error(rebuilt), 0.5 * error(concealed));
    } else {
      EXPECT_GT(error(rebuilt), 0.8 * error(concealed));
    }
  }
}

// A call's audio crosses the codec between the bridge's rate and the codec's, both ways, as a
// call stream passes it: what that adds to the delay is the codec's own look-ahead (Opus 6.5
// ms) and the rate conversions. Measured where a voiced sound's waveform lines up best with
// what comes out. (Before: Opus through 48 kHz and back took 10.3 ms, PCMU 8 ms, G.729 18 ms.)
TEST(AudioCodec, AVoiceCrossesEachCodecWithinItsOwnDelay) {
  const struct {
    const char *label;
    AudioFormat format;
    double maxMs;
  } cases[] = {
      {"PCMU", {"PCMU", 8000, 1, 0, ""}, 3.5},
      {"opus", {"opus", 48000, 2, 111, "useinbandfec=1"}, 7},
      {"G729", {"G729", 8000, 1, 18, "annexb=no"}, 13.5},
  };
  constexpr unsigned kRate = ConferenceBridge::kSampleRate;
  constexpr size_t kFrame = ConferenceBridge::kFrameSamples, kFrames = 100;
  // Twelve harmonics of at most 200 Hz: within the telephone band.
  const std::vector<int16_t> voice = voicedSound(kRate, kFrame * kFrames, 12);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    auto codec = makeAudioCodec(c.format);
    ASSERT_TRUE(codec);
    Resampler toCodec(kRate, codec->sampleRate()), fromCodec(codec->sampleRate(), kRate);
    std::vector<int16_t> heard, atCodec, decoded;
    std::vector<uint8_t> payload;
    for (size_t f = 0; f < kFrames; ++f) {
      toCodec.process(voice.data() + f * kFrame, kFrame, atCodec);
      ASSERT_EQ(atCodec.size(), codec->frameSamples());
      codec->encode(atCodec.data(), payload);
      atCodec.clear();
      ASSERT_TRUE(codec->decode(payload.data(), payload.size(), decoded));
      fromCodec.process(decoded.data(), decoded.size(), heard);
      decoded.clear();
      ASSERT_EQ(heard.size(), (f + 1) * kFrame);
    }
    // The lag, in samples, at which what is heard matches what was sent (past the start-up).
    size_t best = 0;
    double bestScore = -1;
    for (size_t lag = 0; lag < kRate / 20; ++lag) {
      double dot = 0, energy = 0;
      for (size_t i = voice.size() / 4; i + lag < heard.size(); ++i) {
        dot += double(voice[i]) * heard[i + lag];
        energy += double(heard[i + lag]) * heard[i + lag];
      }
      const double score = energy > 0 ? dot / std::sqrt(energy) : 0;
      if (score > bestScore) bestScore = score, best = lag;
    }
    const double ms = 1000.0 * double(best) / kRate;
    EXPECT_LE(ms, c.maxMs);
  }
}
