// The picture view of the main layout: shows the card or placeholder, starts drags of it and
// reports right clicks (or Control + left click).
#pragma once

#include <QLabel>
#include <QPoint>

class QrImageView : public QLabel {
  Q_OBJECT
 public:
  explicit QrImageView(QWidget *parent = nullptr);

 signals:
  void dragStarted();
  void rightClicked(const QPoint &globalPos);

 protected:
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;

 private:
  QPoint m_pressPos;
  bool m_dragArmed = false;
};
