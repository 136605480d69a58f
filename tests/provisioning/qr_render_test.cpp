// The QR picture: size, border, module-to-pixel mapping and failures; the RGB picture it uses.
#include "provisioning/qr_render.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "provisioning/qr_symbol_layout.h"
#include "qr_test_support.h"

using namespace provisioning;

namespace {

// Zero, negative and over-kMaxSide sides give no image. A 4 by 3 image has stride 12, so 3 bytes
// per pixel, and 36 bytes in all. Byte 0 being 0x12 shows that the red byte comes first. setPixel
// keeps only the low 24 bits, so 0xFFABCDEF reads back as 0xABCDEF. Checked pixel access throws
// std::out_of_range outside the image.
TEST(RgbImage, CreateLimitsPixelsAndClippedFill) {
  EXPECT_FALSE(RgbImage::create(0, 5));
  EXPECT_FALSE(RgbImage::create(5, -1));
  EXPECT_FALSE(RgbImage::create(RgbImage::kMaxSide + 1, 1));
  std::optional<RgbImage> image = RgbImage::create(4, 3, 0x123456);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->stride(), 12);
  EXPECT_EQ(image->bytes().size(), 36u);
  EXPECT_EQ(image->pixel(3, 2), 0x123456u);
  EXPECT_EQ(image->bytes()[0], 0x12);
  image->setPixel(1, 2, 0xFFABCDEF);
  EXPECT_EQ(image->pixel(1, 2), 0xABCDEFu);
  EXPECT_THROW(image->setPixel(4, 0, 0), std::out_of_range);
  EXPECT_THROW(image->pixel(0, -1), std::out_of_range);
  // Columns -10 to 1 and rows 1 to 100 are asked for. Only x 0..1 and y 1..2 lie inside the 4 by 3
  // image, so (2,1) and (0,0) keep the original fill.
  image->fillRect(-10, 1, 12, 100, 0x000001);  // clipped to x 0..1, y 1..2
  EXPECT_EQ(image->pixel(1, 1), 1u);
  EXPECT_EQ(image->pixel(2, 1), 0x123456u);
  EXPECT_EQ(image->pixel(0, 0), 0x123456u);
  // Both calls must paint nothing and must not throw. The first uses positions and extents at the
  // int64 limits; the second has a negative width. Pixel (3,0) proves the fill colour survived.
  image->fillRect(INT64_MAX - 1, INT64_MIN, INT64_MAX, INT64_MAX, 0);  // nothing inside
  image->fillRect(0, 0, -1, 5, 0);
  EXPECT_EQ(image->pixel(3, 0), 0x123456u);
}

// One rendering case. border is the quiet margin in pixels, one pixel per module here. side is the
// symbol width in modules that the text must produce.
struct Picture {
  const char *name;
  std::string text;
  int64_t border;
  int64_t side;
};

class QrPicture : public testing::TestWithParam<Picture> {};

// error starts as DataTooLong, so reading None afterwards proves a successful render writes the
// error slot. Every pixel is checked against the module at (x - border, y - border). QrModuleSafe
// gives 0 outside the symbol, so the whole border must be white, and each dark module must be
// exactly black.
TEST_P(QrPicture, PixelsMirrorModulesInsideAWhiteBorder) {
  const Picture &p = GetParam();
  QrError error = QrError::DataTooLong;
  const std::optional<RgbImage> image =
      RenderQrImage(p.text, QrLevelH, 1, 1, 40, QrMaskAuto, p.border, &error);
  ASSERT_TRUE(image);
  EXPECT_EQ(error, QrError::None);
  EXPECT_EQ(image->width(), p.side + 2 * p.border);
  EXPECT_EQ(image->height(), p.side + 2 * p.border);
  // The reference symbol comes from the same level, version range, auto mask and boost 1 as the
  // render, so both pick the same version and mask.
  const qrtest::Encoded e = qrtest::encodeText(p.text, QrLevelH, 1, 40, QrMaskAuto, 1);
  ASSERT_EQ(e.side(), p.side);
  for (int64_t y = 0; y < image->height(); ++y) {
    for (int64_t x = 0; x < image->width(); ++x) {
      const uint32_t colour = image->pixel(x, y);
      const int64_t module = QrModuleSafe(e.symbol, x - p.border, y - p.border);
      ASSERT_EQ(colour, module != 0 ? 0x000000u : 0xFFFFFFu) << x << "," << y;
    }
  }
  // Finder patterns: their dark top-left corners and the light separator beside them.
  const int64_t b = p.border;
  // Top-left, top-right (x = side - 7) and bottom-left finders. Their outer corner and the
  // opposite corner (+6,+6) are dark, and (+1,+1) lies on the light ring inside.
  for (auto [x, y] : {std::pair{b, b}, {b + p.side - 7, b}, {b, b + p.side - 7}}) {
    EXPECT_EQ(image->pixel(x, y), 0u);
    EXPECT_EQ(image->pixel(x + 6, y + 6), 0u);
    EXPECT_EQ(image->pixel(x + 1, y + 1), 0xFFFFFFu);
  }
}

// At level H, 1273 bytes is the byte-mode limit of version 40, which gives side 177; 1274 bytes
// fails below. An empty text still makes a version 1 symbol.
const Picture kPictures[] = {
    {"version1_border2", "HELLO", QrQuietBorder, 21},
    {"version1_border0", "12345", 0, 21},
    {"version40_border2", std::string(1273, 'x'), QrQuietBorder, 177},
    {"empty_text_border4", "", 4, 21},
};
INSTANTIATE_TEST_SUITE_P(Texts, QrPicture, testing::ValuesIn(kPictures),
                         [](const testing::TestParamInfo<Picture> &i) { return std::string(i.param.name); });

// Each bad argument yields no image and its own error. The cases are: a level of 7; a minimum
// version of 0; a maximum of 41; a minimum above the maximum; mask 9; and a border below 0 or
// above QrMaxBorder.
TEST(QrPicture, FailuresGiveNoPictureAndSayWhy) {
  struct Bad {
    std::string text;
    QrLevel level;
    int64_t minVersion, maxVersion, mask, border;
    QrError error;
  };
  const Bad cases[] = {
      {std::string(1274, 'x'), QrLevelH, 1, 40, QrMaskAuto, 2, QrError::DataTooLong},
      {"x", 7, 1, 40, QrMaskAuto, 2, QrError::InvalidLevel},
      {"x", QrLevelH, 0, 40, QrMaskAuto, 2, QrError::InvalidVersionRange},
      {"x", QrLevelH, 1, 41, QrMaskAuto, 2, QrError::InvalidVersionRange},
      {"x", QrLevelH, 9, 2, QrMaskAuto, 2, QrError::InvalidVersionRange},
      {"x", QrLevelH, 1, 40, 9, 2, QrError::InvalidMask},
      {"x", QrLevelH, 1, 40, QrMaskAuto, -1, QrError::InvalidBorder},
      {"x", QrLevelH, 1, 40, QrMaskAuto, QrMaxBorder + 1, QrError::InvalidBorder},
  };
  for (const Bad &c : cases) {
    QrError error = QrError::None;
    EXPECT_FALSE(RenderQrImage(c.text, c.level, 1, c.minVersion, c.maxVersion, c.mask, c.border, &error));
    EXPECT_EQ(error, c.error) << QrErrorText(error);
  }
  // The largest border still makes a picture.
  EXPECT_TRUE(RenderQrImage("x", QrLevelL, 0, 1, 1, 0, QrMaxBorder));
}

// Four threads each render 20 times, cycling through the texts with an offset, and compare against
// images made on this thread. Any difference shows that calls influence each other.
TEST(QrPicture, EncodersOnSeveralThreadsShareNothing) {
  const std::string texts[] = {"0123456789", "HELLO THREADS", "mixed Case text", std::string(300, 'b')};
  std::vector<RgbImage> expected;
  for (const std::string &t : texts) expected.push_back(*RenderQrImage(t, QrLevelQ, 1, 1, 40, QrMaskAuto, 2));
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const size_t i = static_cast<size_t>(t + round) % 4;
        // Comparing a std::optional with a value counts an empty optional as unequal, so a failed
        // render also raises mismatches.
        if (RenderQrImage(texts[i], QrLevelQ, 1, 1, 40, QrMaskAuto, 2) != expected[i]) ++mismatches;
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
