// Turning the card layout into pictures: RgbImage <-> QImage and the caption text.
#pragma once

#include <QImage>
#include <QString>

#include "provisioning/qr_card.h"
#include "provisioning/rgb_image.h"

// A QImage (RGB888) copy of `image`.
QImage ToQImage(const provisioning::RgbImage &image);
// An RgbImage copy of `image` (any format); nullopt when it is empty or too large.
std::optional<provisioning::RgbImage> ToRgbImage(const QImage &image);

// Draws `lines` in the default font, black on white, left-aligned at x, the first line's top
// at y, each next line `step` pixels lower; not wrapped or clipped.
void DrawTextLines(QImage &image, int x, int y, int step, const QStringList &lines);

// The finished card: the code above the band with its three caption lines.
QImage PaintCard(const provisioning::CardBase &base, const provisioning::CardCaption &caption);
// A placeholder with its one line of text at (10, 10).
QImage PaintPlaceholder(const QString &text);
