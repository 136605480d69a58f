// WAVE reading: encodings and channel mixing, and a table of malformed files.
#include "platform/audio/wav_file.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

using namespace platform::audio;

namespace {
// A WAVE file with one fmt chunk (optionally extensible) and the data bytes given.
std::string wav(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, const std::string &data,
                bool extraChunk = false) {
  std::string b;
  // Writes the least significant byte first, the little-endian order that RIFF headers use.
  auto put32 = [&b](uint32_t v) { for (int i = 0; i < 4; ++i) b += char(v >> (8 * i)); };
  auto put16 = [&b](uint16_t v) { b += char(v); b += char(v >> 8); };
  b += "RIFF";
  // The RIFF size is left at 0; the first test shows the parser still accepts such a file.
  put32(0);
  b += "WAVE";
  // An unknown chunk placed before fmt: its size 3 is odd, so reading fmt afterwards needs the
  // parser to skip the chunk plus one pad byte.
  if (extraChunk) {
    b += "LIST";
    put32(3);
    b += "abc";
    b += '\0';  // padding to an even length
  }
  b += "fmt ";
  put32(16);
  put16(format);
  put16(channels);
  put32(rate);
  // Byte rate is rate × channels × bits / 8, e.g. 44100 × 2 × 16 / 8 = 176400.
  put32(rate * channels * bits / 8);
  put16(uint16_t(channels * bits / 8));
  put16(bits);
  b += "data";
  put32(uint32_t(data.size()));
  b += data;
  return b;
}
std::string le16(std::initializer_list<int16_t> v) {
  std::string s;
  for (int16_t x : v) {
    s += char(uint16_t(x));
    s += char(uint16_t(x) >> 8);
  }
  return s;
}
}  // namespace

TEST(WavFile, ReadsEncodingsAndMixesChannels) {
  MonoSound s;
  ASSERT_EQ(parseWav(wav(1, 1, 8000, 16, le16({100, -200, 32767})), s), 0);
  EXPECT_EQ(s.sampleRate, 8000u);
  EXPECT_EQ(s.samples, (std::vector<int16_t>{100, -200, 32767}));

  ASSERT_EQ(parseWav(wav(1, 2, 44100, 16, le16({1000, 3000, -10, -30}), true), s), 0);
  // The two channels of each frame are averaged: (1000 + 3000) / 2 = 2000 and (-10 + -30) / 2 =
  // -20.
  EXPECT_EQ(s.samples, (std::vector<int16_t>{2000, -20}));

  ASSERT_EQ(parseWav(wav(1, 1, 8000, 8, std::string("\x80\xff\x00", 3)), s), 0);
  // 8-bit data is unsigned with 0x80 as silence: 0x80 gives 0, 0xff gives (255 − 128) × 256 =
  // 32512, 0x00 gives −32768.
  EXPECT_EQ(s.samples, (std::vector<int16_t>{0, 32512, -32768}));

  float f[2] = {0.5f, -2.0f};  // out of range is clipped
  // The floats are copied in host byte order, which is the WAVE order only on a little-endian
  // machine.
  std::string fd(reinterpret_cast<const char *>(f), sizeof f);
  ASSERT_EQ(parseWav(wav(3, 1, 48000, 32, fd), s), 0);
  // 0.5 × 32768 = 16384; −2.0 lies below −1.0 and is clipped to −32768.
  EXPECT_EQ(s.samples, (std::vector<int16_t>{16384, -32768}));
}

TEST(WavFile, MalformedFilesAreRefusedWithTheirReason) {
  struct Case {
    const char *label;
    std::string bytes;
    int status;
  } cases[] = {
      {"empty", "", EBADMSG},
      {"not RIFF", "RIFX" + std::string(40, '\0'), EBADMSG},
      {"no data chunk", wav(1, 1, 8000, 16, "").substr(0, 36), EBADMSG},
      {"no samples", wav(1, 1, 8000, 16, ""), EBADMSG},
      {"mu-law", wav(7, 1, 8000, 8, "abcd"), ENOTSUP},
      {"12-bit", wav(1, 1, 8000, 12, "abcd"), ENOTSUP},
      {"no channels", wav(1, 0, 8000, 16, "abcd"), ENOTSUP},
      {"rate 0", wav(1, 1, 0, 16, "abcd"), ENOTSUP},
      {"fmt chunk longer than the file", wav(1, 1, 8000, 16, "ab").replace(16, 4, std::string("\xff\xff\x00\x00", 4)), EBADMSG},
  };
  // In "no data chunk", the 36 bytes kept are the 12-byte RIFF header and the 24-byte fmt chunk.
  // In the last case, offset 16 is the fmt size field, which is overwritten with 65535.
  for (const auto &c : cases) {
    // The sentinel sample 7 lets the next check show that a refused file leaves the output as it
    // was.
    MonoSound s{1, {7}};
    EXPECT_EQ(parseWav(c.bytes, s), c.status) << c.label;
    EXPECT_EQ(s.samples, std::vector<int16_t>{7}) << c.label << ": output untouched";
  }
}

TEST(WavFile, FilesRoundTripAndMissingFilesSaySo) {
  testsupport::TempDir dir;
  MonoSound s{16000, {1, -1, 300}}, back;
  ASSERT_EQ(writeWavFile((dir / "a.wav").string(), s), 0);
  ASSERT_EQ(readWavFile((dir / "a.wav").string(), back), 0);
  EXPECT_EQ(back.samples, s.samples);
  EXPECT_EQ(back.sampleRate, 16000u);
  // A missing file is reported as ENOENT, apart from the parse errors above.
  EXPECT_EQ(readWavFile((dir / "none.wav").string(), back), ENOENT);
}
