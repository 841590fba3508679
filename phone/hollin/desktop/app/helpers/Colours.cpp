#include "phone/hollin/desktop/app/helpers/Colours.h"

const QColor &Colours::accentBlue() {
  static const QColor colour(0, 127, 199);
  return colour;
}

const QColor &Colours::alertRed() {
  static const QColor colour(238, 17, 0);
  return colour;
}

const QColor &Colours::panelGrey() {
  static const QColor colour(236, 238, 242);
  return colour;
}
