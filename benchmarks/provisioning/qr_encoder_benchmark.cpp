// Encoding a provisioning payload (344 Base64 characters) at level H with the automatic mask: our
// encoder against libqrencode on the same text in the same run.
#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <random>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "provisioning/qr_data_encoding.h"
#include "provisioning/qr_render.h"

using namespace provisioning;

namespace {

// Base64 of 256 pseudo-random bytes: 344 characters, byte mode, version 20 at level H.
const std::string &payloadText() {
  static const std::string text = [] {
    std::mt19937 rng(344);
    std::string cipher(256, '\0');
    for (auto &c : cipher) c = static_cast<char>(rng());
    return platform::base64Encode(cipher);
  }();
  return text;
}

void BM_QrSymbolFromText(benchmark::State &state) {
  const std::string &text = payloadText();
  std::vector<uint8_t> temp(static_cast<size_t>(QrBufferLength(40))), symbol(temp.size());
  for (auto _ : state) {
    const int64_t ok = QrSymbolFromText(text, temp, symbol, QrLevelH, 1, 40, QrMaskAuto, 1);
    benchmark::DoNotOptimize(ok);
    if (ok != 1 || symbol[0] != 97) state.SkipWithError("unexpected symbol");
  }
  state.SetLabel("344 chars, H, auto mask, version 20");
}
BENCHMARK(BM_QrSymbolFromText)->Unit(benchmark::kMicrosecond);

void BM_RenderQrImage(benchmark::State &state) {
  const std::string &text = payloadText();
  for (auto _ : state) {
    auto image = RenderQrImage(text, QrLevelH, 1, 1, 40, QrMaskAuto, QrQuietBorder);
    benchmark::DoNotOptimize(image);
    if (!image) state.SkipWithError("no image");
  }
  state.SetLabel("with buffers, picture and border");
}
BENCHMARK(BM_RenderQrImage)->Unit(benchmark::kMicrosecond);

void BM_Libqrencode(benchmark::State &state) {
  const std::string &text = payloadText();
  for (auto _ : state) {
    QRcode *code = QRcode_encodeData(static_cast<int>(text.size()),
                                     reinterpret_cast<const unsigned char *>(text.data()), 0, QR_ECLEVEL_H);
    if (code == nullptr || code->version != 20) state.SkipWithError("libqrencode failed");
    benchmark::DoNotOptimize(code);
    QRcode_free(code);
  }
  state.SetLabel("QRcode_encodeData, H, auto mask");
}
BENCHMARK(BM_Libqrencode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
