// The QR card: the payload's QR code enlarged above a white band with three caption lines,
// or a placeholder with one line. Layout only; the caption text is drawn by the window.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "provisioning/provisioning_payload.h"
#include "provisioning/qr_module_buffer.h"
#include "provisioning/rgb_image.h"
#include "provisioning/selection_chain.h"

namespace provisioning {

inline constexpr int64_t QrTargetSize = 400;      // enlargement target and placeholder side
inline constexpr int64_t CaptionBandHeight = 80;  // white band below the code
inline constexpr int64_t CaptionX = 10;           // left edge of every caption line
inline constexpr int64_t StatusBarHeight = 24;
inline constexpr int64_t ImageAreaTop = 220;      // top of the picture area below the lists

// Enlarges a square code picture narrower than QrTargetSize by the largest whole factor that
// keeps it within QrTargetSize (nearest neighbour); a wider picture is returned unchanged.
RgbImage EnlargeQrSymbol(const RgbImage &symbol);

// The three caption lines.
struct CardCaption {
  std::string customer;  // the customer's name
  std::string accountLine;  // "Extension: <number>  Account: <name>"
  std::string createdLine;  // "Created: yyyy.mm.dd hh:ii:ss" (local time)
};
CardCaption MakeCardCaption(const ChainSelection &selection, std::time_t now);

// The card without its caption text: the enlarged code at (0, 0) on a white picture of the
// code's width and its height + CaptionBandHeight. Line n (0-based) of the caption starts at
// (CaptionX, codeHeight + 10 + 20 n). nullopt when the picture cannot be made.
struct CardBase {
  RgbImage image;
  int64_t codeHeight = 0;
};
std::optional<CardBase> ComposeCardBase(const RgbImage &enlargedCode);

// Why a card could not be made; its text goes on a placeholder.
struct CardError {
  std::string message;
};

// The payload of `selection` (domain from the deployment) and its enlarged QR code, level H,
// boost, versions 1 to 40, automatic mask, border QrQuietBorder. An error, and no card, when
// the payload cannot be encrypted or does not fit a symbol.
struct CardCode {
  std::string payloadJson;
  std::string payloadText;
  RgbImage code;
};
std::optional<CardCode> MakeCardCode(const ChainSelection &selection, int64_t timestamp,
                                     const platform::DeploymentSettings &settings, CardError *error);

// A white QrTargetSize square; its one text line goes at (10, 10).
RgbImage MakePlaceholderBase();

// Top-left corner of a picture of `width` x `height` in a window content area of
// innerWidth x innerHeight (status bar included): centred across, and centred down in the
// area between ImageAreaTop and the status bar (divisions toward zero).
struct Placement {
  int64_t x = 0;
  int64_t y = 0;
};
Placement PlaceDisplayImage(int64_t innerWidth, int64_t innerHeight, int64_t width, int64_t height);

// The file name of a card: the account name with every "/" removed, then ".png".
std::string CardFileName(const std::string &accountName);

}  // namespace provisioning
