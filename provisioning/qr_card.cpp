// The QR card's layout.
#include "provisioning/qr_card.h"

#include <cstdio>
#include <new>

#include "provisioning/qr_render.h"

namespace provisioning {

// Nearest-neighbour enlargement by the whole factor k = QrTargetSize / side, rounded down. For
// example, a side of 33 gives k = 400 / 33 = 12 and a 396-pixel picture. Only the width is tested,
// and the height is scaled by the same k.
RgbImage EnlargeQrSymbol(const RgbImage &symbol) {
  const int64_t side = symbol.width();
  // A side of QrTargetSize or more needs no enlarging. A side below 1 would make the division by
  // zero, so that picture is returned unchanged too.
  if (side >= QrTargetSize || side < 1) return symbol;
  const int64_t k = QrTargetSize / side;
  auto big = RgbImage::create(side * k, symbol.height() * k, 0xFFFFFF);
  // When the larger picture cannot be made, the card falls back to the unenlarged symbol rather
  // than failing.
  if (!big) return symbol;
  // Each source pixel becomes one k x k block whose top-left corner is (x k, y k).
  for (int64_t y = 0; y < symbol.height(); ++y)
    for (int64_t x = 0; x < side; ++x) big->fillRect(x * k, y * k, k, k, symbol.pixel(x, y));
  return *big;
}

// A missing customer, extension or account leaves its part of the caption empty, so even a partial
// selection gets a caption.
CardCaption MakeCardCaption(const ChainSelection &selection, std::time_t now) {
  CardCaption caption;
  if (selection.customer) caption.customer = selection.customer->name;
  caption.accountLine = "Extension: " + (selection.extension ? selection.extension->number : std::string()) +
                        "  Account: " + (selection.account ? selection.account->name : std::string());
  std::tm local{};
  // The time is converted in the process time zone. tm_year counts from 1900 and tm_mon from 0,
  // which is why 1900 and 1 are added before formatting.
  localtime_r(&now, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d.%02d.%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  caption.createdLine = std::string("Created: ") + stamp;
  return caption;
}

// Copies the code into the top rows. The band below keeps the white fill that create gave it.
// codeHeight records where the band starts, so the caption lines can be placed below it.
std::optional<CardBase> ComposeCardBase(const RgbImage &code) {
  auto image = RgbImage::create(code.width(), code.height() + CaptionBandHeight, 0xFFFFFF);
  if (!image) return std::nullopt;
  for (int64_t y = 0; y < code.height(); ++y)
    for (int64_t x = 0; x < code.width(); ++x) image->setPixel(x, y, code.pixel(x, y));
  return CardBase{std::move(*image), code.height()};
}

std::optional<CardCode> MakeCardCode(const ChainSelection &selection, int64_t timestamp,
                                     const platform::DeploymentSettings &settings, CardError *error) {
  auto fail = [&](std::string message) -> std::optional<CardCode> {
    if (error) error->message = std::move(message);
    return std::nullopt;
  };
  // All four levels must be chosen, because the payload reads fields from each of them.
  if (!selection.reseller || !selection.customer || !selection.extension || !selection.account)
    return fail("No account selected");
  const auto domain = PayloadSipDomain(settings);
  if (!domain) return fail("No SIP domain configured");
  ProvisioningPayload payload{*domain,
                              selection.account->name,
                              selection.account->password,
                              selection.extension->number,
                              timestamp,
                              selection.customer->id,
                              selection.reseller->id};
  std::string json = BuildPayloadJson(payload);
  PayloadError payloadError = PayloadError::None;
  // MakePayloadText reports every failure as empty text, and payloadError then names the cause for
  // the message.
  std::string text = MakePayloadText(json, settings, &payloadError);
  if (text.empty()) return fail(std::string("Payload failed: ") + PayloadErrorText(payloadError));
  QrError qrError = QrError::None;
  // Level H, boost 1, versions 1 to 40, automatic mask. A text too long for version 40 at level H
  // yields no symbol.
  auto symbol = RenderQrImage(text, QrLevelH, 1, 1, 40, QrMaskAuto, QrQuietBorder, &qrError);
  if (!symbol) return fail("Payload does not fit a QR code");
  return CardCode{std::move(json), std::move(text), EnlargeQrSymbol(*symbol)};
}

// There is no fallback picture to return here, so a failed allocation throws instead of returning
// an empty optional.
RgbImage MakePlaceholderBase() {
  auto image = RgbImage::create(QrTargetSize, QrTargetSize, 0xFFFFFF);
  if (!image) throw std::bad_alloc();
  return *image;
}

Placement PlaceDisplayImage(int64_t innerWidth, int64_t innerHeight, int64_t width, int64_t height) {
  // Example: inner area 800 x 800 and a card of 400 x 480 give x = 200 and y = 220 + (800 - 220 -
  // 480 - 24) / 2 = 258. A card taller than the area gives a negative half, which places it above
  // ImageAreaTop.
  return {(innerWidth - width) / 2, ImageAreaTop + (innerHeight - ImageAreaTop - height - StatusBarHeight) / 2};
}

// Only '/' is dropped and every other byte is kept. An empty account name gives ".png".
std::string CardFileName(const std::string &accountName) {
  std::string name;
  for (char c : accountName)
    if (c != '/') name += c;
  return name + ".png";
}

}  // namespace provisioning
