// The encoder module for module against an independent encoder (python3-qrcode) with fixed masks,
// on texts for which both choose the same mode and version.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "provisioning/qr_data_encoding.h"
#include "provisioning/qr_render.h"
#include "qr_test_support.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

using namespace provisioning;

namespace {

struct Case {
  std::string text;
  QrLevel level;
  int64_t mask;
};

std::string randomText(int kind, size_t n, std::mt19937 &rng) {
  static const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (kind == 0) s += static_cast<char>('0' + rng() % 10);
    if (kind == 1) s += alnum[rng() % alnum.size()];
    if (kind == 2) s += static_cast<char>(0x20 + rng() % 0x5F);
  }
  if (kind == 2) s += "\xC3\xA4z";  // non-ASCII, and never all alphanumeric
  return s;
}

TEST(QrReferenceEncoder, SameModulesAsPythonQrcodeForFixedMasks) {
  std::mt19937 rng(4711);
  std::vector<Case> cases;
  const size_t lengths[] = {1, 5, 17, 40, 90, 150, 300, 600, 1000, 1500, 2300};
  for (int i = 0; i < 66; ++i) {
    const int kind = i % 3;
    const QrLevel level = (i / 3) % 4;
    size_t n = lengths[i % 11];
    cases.push_back({randomText(kind, n, rng), level, i % 8});
  }
  // Every version, filled to the brim so that both must pick it.
  for (int64_t v = 1; v <= 40; ++v) {
    const int kind = static_cast<int>(v % 3);
    const QrLevel level = (v / 3) % 4;
    const QrMode mode = kind == 0 ? QrModeNumeric : kind == 1 ? QrModeAlphanumeric : QrModeByte;
    const int64_t n = qrtest::capacity(mode, v, level) - (kind == 2 ? 3 : 0);
    cases.push_back({randomText(kind, static_cast<size_t>(n), rng), level, (v + 3) % 8});
  }
  cases.push_back({"HELLO WORLD", QrLevelQ, 6});
  cases.push_back({"01234567", QrLevelM, 2});

  std::string input;
  std::vector<std::string> ours;
  for (const Case &c : cases) {
    const qrtest::Encoded e = qrtest::encodeText(c.text, c.level, 1, 40, c.mask, 0);
    if (e.result == 0) continue;  // too long at this level
    ours.push_back(qrtest::moduleRows(e.symbol));
    input += std::to_string(e.version()) + " " + std::to_string(c.level) + " " + std::to_string(c.mask) +
             " " + testsupport::toHex(c.text) + "\n";
  }
  ASSERT_GE(ours.size(), 100u);

  // The cases go through a file: a large standard input and output at once could fill both pipes.
  testsupport::TempDir dir;
  const auto casesFile = dir / "cases.txt";
  std::ofstream(casesFile) << input;
  const auto r = testsupport::runCommand({"/usr/bin/python3",
                                          KALMI_SOURCE_DIR "/tests/provisioning/qr_reference_encoder.py",
                                          casesFile.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> theirs;
  std::istringstream out(r.out);
  std::string line, rows;
  while (std::getline(out, line)) {
    if (line.empty()) {
      theirs.push_back(rows);
      rows.clear();
    } else {
      rows += line + "\n";
    }
  }
  ASSERT_EQ(theirs.size(), ours.size());
  std::istringstream lines(input);
  for (size_t i = 0; i < ours.size(); ++i) {
    std::getline(lines, line);
    EXPECT_EQ(ours[i], theirs[i]) << "case " << i << ": " << line.substr(0, 20);
  }
}

}  // namespace
