/*
 * Maps a list entry to the texts, colours and flags of its row, without touching a painter. The
 * unread count settles the badge and the time's colour together; the typing state settles the
 * second line and its colour. Fixed colours are built once and handed out by reference.
 */
#include "phone/hollin/desktop/app/chatstab/ChatListCell.h"

#include <QGuiApplication>
#include <QPalette>

#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/helpers/IsolatedName.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/listviews/ListEntries.h"
#include "phone/hollin/desktop/app/states/ImEnumerations.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"

namespace {
const QColor &grey() {
  static const QColor colour(Qt::gray);
  return colour;
}
// Read from the palette at each call, so a row takes up a changed theme at its next paint.
QColor secondaryLabel() { return QGuiApplication::palette().color(QPalette::PlaceholderText); }
}  // namespace

const QColor &ChatListCell::selectionColour() {
  static const QColor colour(202, 230, 246);
  return colour;
}

ChatListCellContent ChatListCell::configure(const ChatListEntry &entry, int avatarHeight) {
  ChatListCellContent c;
  // Someone else's title: its controls could reorder the time beside it.
  c.title = isolatedName(l10n::callerName(QString::fromStdString(entry.title)));
  c.convid = QString::fromStdString(entry.convid);
  // All the digits: the count is never capped.
  c.unreadText = QString::number(entry.unreadMessages);
  if (entry.unreadMessages != 0) {
    // Without unread messages badgeColour stays an invalid QColor, so badgeShown must be tested
    // first.
    c.badgeShown = true;
    c.badgeColour = entry.missedCall ? Colours::alertRed() : Colours::accentBlue();
    c.timestampColour = c.badgeColour;
  } else {
    c.timestampColour = grey();
  }
  c.mutedShown = entry.muted;
  c.timestamp = entry.timestamp;
  c.presenceImage = AvatarView::presenceImageName(entry.presence, avatarHeight > 44);
  if (entry.typing) {
    c.typingShown = true;
    c.secondLineColour = Colours::accentBlue();
    // A group with one person typing names them; a count of 2, or any duologue, gets the general
    // text.
    if (entry.type != ConversationType::duologue && entry.typing_count < 2)
      c.secondLine = l10n::format(l10n::localized(QStringLiteral("presence_typing_named")),
                                  {entry.typing_name ? QString::fromStdString(*entry.typing_name) : QStringLiteral("Someone")});
    else
      c.secondLine = l10n::localized(QStringLiteral("presence_typing"));
  } else {
    c.secondLineColour = secondaryLabel();
    c.secondLine = entry.preview;
  }
  return c;
}
