// The QR card's layout, its PNG file and the tool's files.
#include "provisioning/qr_card.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "provisioning/card_files.h"
#include "provisioning/png_1bit.h"
#include "support/temp_dir.h"

namespace provisioning {
namespace {

RgbImage checkerboard(int64_t side) {
  auto image = RgbImage::create(side, side, 0xFFFFFF);
  for (int64_t y = 0; y < side; ++y)
    for (int64_t x = 0; x < side; ++x)
      if ((x + y) % 2) image->setPixel(x, y, 0);
  return *image;
}

TEST(QrCardTest, EnlargementToWholeMultiplesOfTheSymbol) {
  struct Case {
    const char *name;
    int64_t side;
    int64_t enlarged;
  } cases[] = {{"version 1", 25, 400}, {"version 19", 97, 388}, {"version 40", 181, 362}, {"wide", 400, 400},
               {"wider", 401, 401}};
  for (const Case &c : cases) {
    const RgbImage big = EnlargeQrSymbol(checkerboard(c.side));
    EXPECT_EQ(big.width(), c.enlarged) << c.name;
    EXPECT_EQ(big.height(), c.enlarged) << c.name;
    // k pixels per module means pixel k is the first pixel of the dark module 1, and pixel k − 1
    // is the last pixel of the white module 0.
    const int64_t k = c.enlarged / c.side;
    EXPECT_EQ(big.pixel(k, 0), 0u) << c.name << ": module (1, 0) is dark";
    EXPECT_EQ(big.pixel(k - 1, 0), 0xFFFFFFu) << c.name;
  }
}

TEST(QrCardTest, CardBaseAndPlacement) {
  const auto base = ComposeCardBase(EnlargeQrSymbol(checkerboard(25)));
  ASSERT_TRUE(base);
  EXPECT_EQ(base->image.width(), 400);
  // The base keeps the 400-row code and adds 80 rows beneath it, with the bottom-right pixel
  // white.
  EXPECT_EQ(base->image.height(), 480);
  EXPECT_EQ(base->codeHeight, 400);
  EXPECT_EQ(base->image.pixel(399, 479), 0xFFFFFFu);
  // x centres the image horizontally: (600 − 400) / 2 = 100 and (600 − 388) / 2 = 106. The
  // expected y values are fixed by these checks.
  EXPECT_EQ(PlaceDisplayImage(600, 750, 400, 400).x, 100);
  EXPECT_EQ(PlaceDisplayImage(600, 750, 400, 400).y, 273);
  EXPECT_EQ(PlaceDisplayImage(600, 750, 388, 468).x, 106);
  EXPECT_EQ(PlaceDisplayImage(600, 750, 388, 468).y, 239);
}

TEST(QrCardTest, CaptionLinesAndFileName) {
  CustomerEntry customer{"5001", "Acme GmbH", {}, {}};
  ExtensionEntry extension{"201", "Front desk", "g", {}};
  PhoneAccountEntry account{"acme201", "a1", "pw"};
  ChainSelection s{nullptr, &customer, &extension, &account};
  // Setting TZ to UTC makes the local time in createdLine the same wherever the test runs.
  setenv("TZ", "UTC", 1);
  tzset();
  const CardCaption caption = MakeCardCaption(s, 1709647629);  // 2024-03-05 14:07:09 UTC
  EXPECT_EQ(caption.customer, "Acme GmbH");
  EXPECT_EQ(caption.accountLine, "Extension: 201  Account: acme201");
  EXPECT_EQ(caption.createdLine, "Created: 2024.03.05 14:07:09");
  // Slashes are dropped from the name: "a/b" becomes "ab.png" and "../x" becomes "..x.png".
  EXPECT_EQ(CardFileName("a/b"), "ab.png");
  EXPECT_EQ(CardFileName("../x"), "..x.png");
}

TEST(QrCardTest, PayloadThatCannotBeMadeGivesAnErrorNotACard) {
  CustomerEntry customer{"5001", "Acme", {}, {}};
  ExtensionEntry extension{"201", "", "g", {}};
  PhoneAccountEntry account{"acme201", "a1", "pw"};
  ResellerEntry reseller{"12", "R", {}, {}};
  ChainSelection s{&reseller, &customer, &extension, &account};
  const auto good = platform::DeploymentSettings::parse(
      "PayloadKey = Pv3Nc8Qh5Zr1Lx6J\nPayloadIv = Wd2Ys7Kf4Bm9Gt0H\nPayloadSipDomain = sip.example\n");
  ASSERT_TRUE(good);
  CardError error;
  const auto card = MakeCardCode(s, 1700000000, *good, &error);
  ASSERT_TRUE(card) << error.message;
  EXPECT_EQ(card->code.width(), card->code.height());
  EXPECT_LE(card->code.width(), QrTargetSize);
  EXPECT_EQ(card->payloadJson.find("{\"domain\":\"sip.example\",\"account\":\"acme201\""), 0u);

  struct Case {
    const char *name;
    const char *settings;
    std::string password;
  } cases[] = {
      {"no key", "PayloadIv = Wd2Ys7Kf4Bm9Gt0H\nPayloadSipDomain = sip.example\n", "pw"},
      {"no domain", "PayloadKey = Pv3Nc8Qh5Zr1Lx6J\nPayloadIv = Wd2Ys7Kf4Bm9Gt0H\n", "pw"},
      {"too long", "PayloadKey = Pv3Nc8Qh5Zr1Lx6J\nPayloadIv = Wd2Ys7Kf4Bm9Gt0H\nPayloadSipDomain = s\n",
       std::string(1100, 'x')},
  };
  for (const Case &c : cases) {
    const auto settings = platform::DeploymentSettings::parse(c.settings);
    ASSERT_TRUE(settings);
    // s points at this account, so each changed password is seen by the next MakeCardCode call. An
    // 1100-character password must yield an error, not a card.
    account.password = c.password;
    CardError why;
    EXPECT_FALSE(MakeCardCode(s, 1700000000, *settings, &why)) << c.name;
    EXPECT_FALSE(why.message.empty()) << c.name;
  }
}

TEST(Png1BitTest, ThresholdAndFileFormat) {
  // 0xFF0000 and 0x00FF00 have the same channel average, yet only green counts as white. The
  // threshold therefore weights the channels differently.
  EXPECT_FALSE(IsWhiteInPng(0x808080));
  EXPECT_TRUE(IsWhiteInPng(0xC8C8C8));
  EXPECT_FALSE(IsWhiteInPng(0xFF0000));
  EXPECT_TRUE(IsWhiteInPng(0x00FF00));
  auto image = RgbImage::create(10, 3, 0xFFFFFF);
  image->setPixel(0, 0, 0x000000);
  image->setPixel(9, 2, 0x808080);
  const auto png = EncodePng1Bit(*image);
  ASSERT_TRUE(png);
  // 33 bytes is the 8-byte PNG signature plus the 25-byte IHDR chunk. In that layout the chunk
  // type sits at offset 12, bit depth at 24 and color type at 25.
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(static_cast<uint8_t>((*png)[24]), 1) << "bit depth 1";
  EXPECT_EQ(static_cast<uint8_t>((*png)[25]), 3) << "palette";
  EXPECT_NE(png->find("PLTE"), std::string::npos);
}

mode_t modeOf(const std::filesystem::path &p) {
  struct stat st{};
  // lstat reports a link itself rather than its target, and the 0777 mask keeps only the
  // permission bits.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(CopyFileFolderTest, PrivateFolderFilesAndCleanup) {
  testsupport::TempDir dir;
  const auto parent = dir / "parent";
  std::filesystem::path written;
  std::filesystem::path folderPath;
  {
    auto folder = CopyFileFolder::create(parent);
    ASSERT_TRUE(folder);
    folderPath = folder->path();
    // Both the parent and the per-run folder are private to the owner, and written files are
    // readable and writable by the owner alone.
    EXPECT_EQ(modeOf(parent), 0700u);
    EXPECT_EQ(modeOf(folderPath), 0700u);
    const auto file = folder->write("acme201.png", "png bytes");
    ASSERT_TRUE(file);
    written = *file;
    EXPECT_EQ(modeOf(written), 0600u);
    EXPECT_TRUE(folder->write("acme201.png", "again")) << "a second copy replaces the first";
    // Empty names, dot names, paths and ".lock" are all refused.
    for (const char *bad : {"", ".", "..", "a/b", ".lock"}) EXPECT_FALSE(folder->write(bad, "x")) << bad;
  }
  // The folder is removed when the CopyFileFolder object leaves this scope.
  EXPECT_FALSE(std::filesystem::exists(folderPath)) << "the folder goes with its owner";
}

TEST(CopyFileFolderTest, WritingRefusesALinkPlantedInTheFolder) {
  testsupport::TempDir dir;
  auto folder = CopyFileFolder::create(dir / "p");
  ASSERT_TRUE(folder);
  const auto victim = dir / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, folder->path() / "x.png");
  // Writing replaces a link found at the target name instead of following it, so the victim file
  // keeps its content.
  ASSERT_TRUE(folder->write("x.png", "new"));  // the link is replaced, not followed
  std::ifstream in(victim);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(folder->path() / "x.png"));
}

TEST(CopyFileFolderTest, NextStartRemovesStaleRunsButNotLiveOnes) {
  testsupport::TempDir dir;
  const auto parent = dir / "p";
  auto live = CopyFileFolder::create(parent);
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->write("live.png", "x"));
  std::filesystem::create_directory(parent / "run-stale1");
  std::ofstream(parent / "run-stale1" / "old.png") << "x";
  auto next = CopyFileFolder::create(parent);
  ASSERT_TRUE(next);
  // Creating a new folder removes the leftover "run-" folder but leaves the folder of the
  // still-existing live object untouched.
  EXPECT_FALSE(std::filesystem::exists(parent / "run-stale1"));
  EXPECT_TRUE(std::filesystem::exists(live->path() / "live.png")) << "a running instance keeps its files";
}

TEST(CopyFileFolderTest, RefusesAParentThatIsALinkOrAFile) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::ofstream(dir / "file") << "x";
  // A parent that is a directory link, or a plain file, makes create fail.
  EXPECT_FALSE(CopyFileFolder::create(dir / "link"));
  EXPECT_FALSE(CopyFileFolder::create(dir / "file"));
}

TEST(SavedFileTest, WritesAndRefusesLinks) {
  testsupport::TempDir dir;
  EXPECT_TRUE(WriteSavedFile(dir / "card.png", "bytes"));
  // Only the owner read and write bits are checked here, so extra permission bits do not fail the
  // test.
  EXPECT_EQ(modeOf(dir / "card.png") & 0600, 0600u);
  std::filesystem::create_symlink(dir / "card.png", dir / "link.png");
  // WriteSavedFile refuses to write through an existing link.
  EXPECT_FALSE(WriteSavedFile(dir / "link.png", "other"));
}

}  // namespace
}  // namespace provisioning
