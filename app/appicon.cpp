#include "app/appicon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

QPixmap DrawAppIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 64 x 64 grid.
  painter.scale(size / 64.0, size / 64.0);

  // The track: a winding road from the lower left to the pin's tip.
  QPainterPath track;
  track.moveTo(4, 58);
  track.cubicTo(14, 40, 22, 62, 30, 48);
  track.cubicTo(35, 40, 36, 58, 42, 58);
  painter.setPen(QPen(QColor(0x1f, 0x4e, 0x9a), 5.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(track);
  painter.setPen(QPen(QColor(0xf2, 0xf5, 0xfa), 1.5, Qt::DashLine, Qt::FlatCap));
  painter.drawPath(track);

  // The pin: a round head narrowing to a point that stands on the track's end.
  QPainterPath pin;
  pin.moveTo(42, 58);
  pin.cubicTo(36, 44, 26, 36, 26, 22);
  pin.arcTo(26, 6, 32, 32, 180, -180);
  pin.cubicTo(58, 36, 48, 44, 42, 58);
  pin.closeSubpath();
  painter.setPen(QPen(QColor(0x8c, 0x1c, 0x13), 2.0));
  painter.setBrush(QColor(0xd9, 0x3b, 0x2b));
  painter.drawPath(pin);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  painter.drawEllipse(QPointF(42, 22), 7, 7);
  painter.end();
  return pixmap;
}

QIcon MakeAppIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(DrawAppIcon(size));
  return icon;
}
