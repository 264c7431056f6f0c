// Dialog units: control positions and sizes are stated in units of the
// dialog font, so a dialog keeps its proportions at any font and DPI.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  // Pixels per 4 horizontal and per 8 vertical units.
  int BaseX() const { return baseX_; }
  int BaseY() const { return baseY_; }

  int X(int units) const;
  int Y(int units) const;
  // Edges are converted rather than sizes, so controls that touch in units
  // touch in pixels too.
  QRect Rect(int x, int y, int cx, int cy) const;
  QSize Size(int cx, int cy) const;

 private:
  int baseX_;
  int baseY_;
};
