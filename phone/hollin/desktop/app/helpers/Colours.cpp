/*
 * Defines each named colour as a function with its own static value, and writes a colour as style
 * sheet text.
 */
#include "phone/hollin/desktop/app/helpers/Colours.h"

// The arguments go straight to a QColor constructor: three numbers give an opaque colour, a fourth
// sets the alpha, and a ready QColor is copied. The static is built on the first call, and later
// calls return a reference to the same object.
#define QZ_COLOUR(name, ...)                 \
  const QColor &Colours::name() {            \
    static const QColor colour(__VA_ARGS__); \
    return colour;                           \
  }

QZ_COLOUR(accentBlue, 0, 127, 199)
QZ_COLOUR(alertRed, 238, 17, 0)
QZ_COLOUR(panelGrey, 236, 238, 242)
QZ_COLOUR(textOnColour, 255, 255, 255)

QZ_COLOUR(tabColumnGrey, 0xe8, 0xea, 0xed)
QZ_COLOUR(chosenTabShade, 0, 0, 0, 51)
QZ_COLOUR(badgeRed, 0xd9, 0x30, 0x25)
QZ_COLOUR(meetingNowGreen, 0x3a, 0x9d, 0x5d)
QZ_COLOUR(upgradeDotBlue, 0x1a, 0x73, 0xe8)
QZ_COLOUR(bannerGrey, 0x3c, 0x40, 0x43)

QZ_COLOUR(callPaneDark, 30, 30, 30)
QZ_COLOUR(callVideoVeil, 0, 0, 0, 115)
QZ_COLOUR(callShadow, 0, 0, 0, static_cast<int>(0.8 * 255 / 4))
QZ_COLOUR(callBarLight, 245, 245, 245, 235)
QZ_COLOUR(callStatusGrey, 210, 210, 210)
QZ_COLOUR(callHoldVeil, 0, 0, 0, 150)
QZ_COLOUR(hangupRed, 220, 50, 50)
QZ_COLOUR(callButtonGrey, 80, 80, 80)
QZ_COLOUR(speakerMutedAmber, 244, 153, 33)
QZ_COLOUR(speakerUnmuteDark, 46, 44, 46)
QZ_COLOUR(disabledButtonMask, QColor::fromRgbF(0, 0, 0, 0.5))

QString Colours::css(const QColor &colour) {
  // Each arg() fills the lowest-numbered marker left, so the calls must keep this order;
  // chosenTabShade() gives "rgba(0, 0, 0, 51)".
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(colour.red())
      .arg(colour.green())
      .arg(colour.blue())
      .arg(colour.alpha());
}
