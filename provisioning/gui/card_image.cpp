// Turning the card layout into pictures.
#include "provisioning/gui/card_image.h"

#include <QFontMetrics>
#include <QPainter>

QImage ToQImage(const provisioning::RgbImage &image) {
  QImage out(static_cast<int>(image.width()), static_cast<int>(image.height()), QImage::Format_RGB888);
  const auto bytes = image.bytes();
  const auto stride = static_cast<size_t>(image.stride());
  for (int y = 0; y < out.height(); ++y)
    std::copy_n(bytes.data() + stride * static_cast<size_t>(y), stride, out.scanLine(y));
  return out;
}

std::optional<provisioning::RgbImage> ToRgbImage(const QImage &source) {
  if (source.isNull()) return std::nullopt;
  // Format_RGB888 stores packed R, G, B bytes in each row, which the loop reads 3 bytes per pixel.
  const QImage image = source.convertToFormat(QImage::Format_RGB888);
  auto out = provisioning::RgbImage::create(image.width(), image.height(), 0xFFFFFF);
  if (!out) return std::nullopt;
  for (int y = 0; y < image.height(); ++y) {
    const uchar *row = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x)
      out->setPixel(x, y, uint32_t{row[3 * x]} << 16 | uint32_t{row[3 * x + 1]} << 8 | row[3 * x + 2]);
  }
  return out;
}

void DrawTextLines(QImage &image, int x, int y, int step, const QStringList &lines) {
  QPainter painter(&image);
  if (!painter.isActive()) return;  // the picture stays white
  painter.setPen(Qt::black);
  painter.setBackground(Qt::white);
  // Opaque mode paints the white background behind each glyph.
  painter.setBackgroundMode(Qt::OpaqueMode);
  const QFontMetrics metrics(painter.font());
  for (const QString &line : lines) {
    // drawText takes the baseline, so adding the ascent puts the line's top at y.
    painter.drawText(x, y + metrics.ascent(), line);
    y += step;
  }
}

QImage PaintCard(const provisioning::CardBase &base, const provisioning::CardCaption &caption) {
  QImage card = ToQImage(base.image);
  // Captions start 10 pixels below the code, 20 pixels apart. With codeHeight 300, the tops are at
  // 310, 330 and 350.
  DrawTextLines(card, static_cast<int>(provisioning::CaptionX), static_cast<int>(base.codeHeight) + 10, 20,
                {QString::fromStdString(caption.customer), QString::fromStdString(caption.accountLine),
                 QString::fromStdString(caption.createdLine)});
  return card;
}

QImage PaintPlaceholder(const QString &text) {
  QImage image = ToQImage(provisioning::MakePlaceholderBase());
  DrawTextLines(image, 10, 10, 20, {text});
  return image;
}
