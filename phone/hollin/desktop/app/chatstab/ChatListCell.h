#pragma once
// One row of the chats and favourites lists, painted (rows are not
// widgets): the avatar with its presence badge, the title, the time of the
// last activity, the unread badge (red after a missed call), the muted
// marker, and the last message or who is typing. What a row shows is worked
// out apart from the painting, so that it can be checked without a screen.

#include <QColor>
#include <QString>
#include <optional>

class ChatListEntry;

struct ChatListCellContent {
  QString title;
  QString convid;
  QString unreadText;
  bool badgeShown = false;
  QColor badgeColour, timestampColour;
  bool mutedShown = false;
  QString timestamp;
  // The second line and its colour: the preview or the typing note.
  QString secondLine;
  QColor secondLineColour;
  bool typingShown = false;
  std::optional<QString> presenceImage;
};

class ChatListCell {
 public:
  // avatarHeight picks the large presence badge above 44 pixels.
  static ChatListCellContent configure(const ChatListEntry &entry, int avatarHeight);
  // The selection box of a row.
  static const QColor &selectionColour();
  static constexpr int rowHeight = 60;
  static constexpr int avatarSize = 40;
};
