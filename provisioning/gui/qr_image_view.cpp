// The picture view of the main layout.
#include "provisioning/gui/qr_image_view.h"

#include <QApplication>
#include <QMouseEvent>

// The label starts empty; the window's setDisplayImage gives it its picture and geometry.
QrImageView::QrImageView(QWidget *parent) : QLabel(parent) {}

void QrImageView::mousePressEvent(QMouseEvent *event) {
  // Control plus left click counts as a right click, and either one disarms any pending drag, so
  // the moves that follow start none.
  const bool controlClick =
      event->button() == Qt::LeftButton && (event->modifiers() & Qt::ControlModifier) != 0;
  if (event->button() == Qt::RightButton || controlClick) {
    m_dragArmed = false;
    emit rightClicked(event->globalPosition().toPoint());
    return;
  }
  if (event->button() == Qt::LeftButton) {
    m_pressPos = event->position().toPoint();
    m_dragArmed = true;
  }
}

void QrImageView::mouseMoveEvent(QMouseEvent *event) {
  if (!m_dragArmed || !(event->buttons() & Qt::LeftButton)) return;
  // A drag starts only after the pointer has moved the platform's start distance from the press
  // point; disarming first means one press yields at most one dragStarted.
  if ((event->position().toPoint() - m_pressPos).manhattanLength() < QApplication::startDragDistance()) return;
  m_dragArmed = false;
  emit dragStarted();
}
