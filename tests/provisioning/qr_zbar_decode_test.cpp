// Symbols across versions, levels, modes, masks and boost, read back by an independent decoder
// (zbarimg): the decoded bytes must equal the text.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "provisioning/qr_data_encoding.h"
#include "provisioning/qr_error_correction.h"
#include "provisioning/qr_render.h"
#include "qr_test_support.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

using namespace provisioning;

namespace {

enum class Mode { Numeric, Alnum, Byte };

int64_t capacity(Mode mode, int64_t version, QrLevel level) {
  const QrMode m = mode == Mode::Numeric ? QrModeNumeric
                   : mode == Mode::Alnum ? QrModeAlphanumeric
                                         : QrModeByte;
  return qrtest::capacity(m, version, level);
}

struct Case {
  std::string name;
  std::string text;
  QrLevel level;
  int64_t boost;
  int64_t mask;
  int64_t version;  // expected version, 0 when not checked
};

// `n` characters (bytes in byte mode) of `mode`; byte-mode text mixes ASCII with UTF-8 letters.
std::string makeText(Mode mode, int64_t n, std::mt19937 &rng) {
  static const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  static const std::vector<std::string> bytePieces = {
      "a", "b", "z", "\"", ";", "{", "~", "=", "\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x93\x9E", "Q", "7"};
  std::string s;
  while (static_cast<int64_t>(s.size()) < n) {
    switch (mode) {
      case Mode::Numeric:
        s += static_cast<char>('0' + rng() % 10);
        break;
      case Mode::Alnum:
        s += alnum[rng() % alnum.size()];
        break;
      case Mode::Byte: {
        const std::string &piece = bytePieces[rng() % bytePieces.size()];
        s += static_cast<int64_t>(s.size() + piece.size()) <= n ? piece : "x";
      }
    }
  }
  if (mode == Mode::Byte && !s.empty()) s[0] = 'k';  // never all digits or alphanumeric
  return s;
}

std::vector<Case> sweep() {
  std::mt19937 rng(20261214);
  std::vector<Case> cases;
  const char *levelNames = "LMQH";
  const char *modeNames[] = {"num", "alnum", "byte"};
  // Every version, full to the brim, byte mode at level M.
  for (int64_t v = 1; v <= 40; ++v) {
    cases.push_back({"v" + std::to_string(v) + "_M_byte_full",
                     makeText(Mode::Byte, capacity(Mode::Byte, v, QrLevelM), rng), QrLevelM, 0, QrMaskAuto,
                     v});
  }
  // A grid of versions (around the count-width changes) x levels x modes, boost on and off.
  int i = 0;
  for (int64_t v : {1, 2, 5, 6, 7, 9, 10, 13, 17, 20, 26, 27, 32, 36, 40}) {
    for (QrLevel level = 0; level < 4; ++level) {
      for (Mode mode : {Mode::Numeric, Mode::Alnum, Mode::Byte}) {
        const int64_t boost = i++ % 2;
        // Boost needs room: fill a little under the lowest level so the level can rise.
        const int64_t n = boost ? capacity(mode, v, QrLevelH) : capacity(mode, v, level);
        std::string name = "v" + std::to_string(v) + "_" + levelNames[level] + "_" + modeNames[int(mode)] +
                           (boost ? "_boost" : "");
        cases.push_back({name, makeText(mode, n, rng), level, boost, QrMaskAuto, boost ? 0 : v});
      }
    }
  }
  // Every fixed mask.
  for (int64_t m = 0; m < 8; ++m) {
    cases.push_back({"v3_Q_mask" + std::to_string(m), makeText(Mode::Byte, 30, rng), QrLevelQ, 0, m, 3});
  }
  // The real payload: Base64 of 200..260 cipher bytes, with the card's arguments.
  for (size_t bytes : {208, 224, 240, 256, 260}) {
    std::string cipher(bytes, '\0');
    for (auto &c : cipher) c = static_cast<char>(rng());
    cases.push_back(
        {"payload_" + std::to_string(bytes), platform::base64Encode(cipher), QrLevelH, 1, QrMaskAuto, 0});
  }
  cases.push_back({"empty", "", QrLevelL, 1, QrMaskAuto, 1});
  return cases;
}

TEST(QrZbarDecode, EveryRenderedSymbolDecodesToItsText) {
  testsupport::TempDir dir;
  int n = 0;
  for (const Case &c : sweep()) {
    SCOPED_TRACE(c.name);
    QrError error = QrError::None;
    const std::optional<RgbImage> image =
        RenderQrImage(c.text, c.level, c.boost, 1, 40, c.mask, QrQuietBorder, &error);
    ASSERT_TRUE(image) << QrErrorText(error);
    if (c.version != 0) {
      EXPECT_EQ(image->width(), 4 * c.version + 17 + 2 * QrQuietBorder);
    }
    const auto file = dir / ("qr" + std::to_string(n++) + ".png");
    ASSERT_TRUE(qrtest::writePng(*image, 3, file));
    const auto r = testsupport::runCommand({"zbarimg", "-q", "--nodbus", "--raw", "-Sbinary", file.string()});
    if (c.text.empty()) {
      // zbar reports an empty symbol as no symbol at all; the picture must still be a valid code.
      EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 4) << r.err;
      continue;
    }
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string decoded = r.out;
    if (!decoded.empty() && decoded.back() == '\n' && decoded.size() == c.text.size() + 1) decoded.pop_back();
    EXPECT_EQ(decoded, c.text);
  }
}

}  // namespace
