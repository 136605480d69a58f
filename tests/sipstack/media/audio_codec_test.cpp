// Every supported codec carries a tone through encode and decode, and conceals losses.
#include "sipstack/media/audio_codec.h"

#include "sipstack/media/signal_analysis.h"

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
