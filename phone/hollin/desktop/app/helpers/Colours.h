#pragma once
// The named colours of the screens, made once on first use. A screen takes
// its colours from here and nowhere else, so a shade is changed in one place.

#include <QColor>
#include <QString>

namespace Colours {
// Unread rows: the timestamp and the unread-count badge; the call-end
// bar's and the calls tab's buttons.
const QColor &accentBlue();
// The same when the row is a missed call.
const QColor &alertRed();
// The background of the message-entry area.
const QColor &panelGrey();

// Text on a coloured or dark ground: badges, banners, buttons, the call
// pane.
const QColor &textOnColour();

// The main window: the column of tab buttons, the shade over the chosen
// tab, the tab badges, the upgrade dot and the status banner.
const QColor &tabColumnGrey();
const QColor &chosenTabShade();
const QColor &badgeRed();
// Meetings one can join now: their rows' join buttons and the count on the
// meetings tab, which stays while they can be joined and so must not read
// as unread red.
const QColor &meetingNowGreen();
const QColor &upgradeDotBlue();
const QColor &bannerGrey();

// The call pane: its background, the veil over held or outgoing video, the
// drop shadows, the bars of buttons, the call's state under its name, the
// on-hold notice, the hang-up and the plain dark buttons, the
// speaker-muted box and its button, and the mask over a disabled camera
// button.
const QColor &callPaneDark();
const QColor &callVideoVeil();
const QColor &callShadow();
const QColor &callBarLight();
const QColor &callStatusGrey();
const QColor &callHoldVeil();
const QColor &hangupRed();
const QColor &callButtonGrey();
const QColor &speakerMutedAmber();
const QColor &speakerUnmuteDark();
const QColor &disabledButtonMask();

// A colour as a style sheet writes it: rgba() with the alpha 0-255.
QString css(const QColor &colour);
}  // namespace Colours
