#pragma once
// The named colours of the screens, made once on first use.

#include <QColor>

namespace Colours {
// Unread rows: the timestamp and the unread-count badge.
const QColor &accentBlue();
// The same when the row is a missed call.
const QColor &alertRed();
// The background of the message-entry area.
const QColor &panelGrey();
}  // namespace Colours
