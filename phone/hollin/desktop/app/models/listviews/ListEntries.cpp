/*
 * Makes one sidebar row from one search result, with its texts settled in the constructor. Plain
 * fields are copied and flag bits tested in the initialiser list; the bodies then word the time
 * against a ListDay and, for a conversation, choose the preview. Rows given the same ListDay agree
 * on what today is, while a row built without one reads the clock itself. The texts do not follow
 * the clock afterwards, so a new day needs new rows.
 */
#include "phone/hollin/desktop/app/models/listviews/ListEntries.h"

#include "phone/hollin/desktop/app/chatpage/MessagePreview.h"
#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"

namespace {
constexpr uint32_t memberActive = 1u << 2, conversationMuted = 1u << 3, conversationMissedCall = 1u << 5;

QDateTime fromSeconds(int64_t seconds) { return QDateTime::fromSecsSinceEpoch(seconds); }

}  // namespace

ListDay ListDay::now() { return at(DateHelper::now()); }

ListDay ListDay::at(const QDateTime &now) {
  const QDate today = now.date();
  // weekAgo keeps the time of day while the two dates drop it: from Thursday 15:00 it is the
  // Thursday before at 15:00.
  return ListDay{today, today.addDays(-1), now.addDays(-7)};
}

QString previewText(const SearchResults::Conversation &conversation) { return MessagePreview::render(conversation); }

ChatListEntry::ChatListEntry(const SearchResults::Conversation &r, const ListDay &day)
    : convid(r.convid),
      type(r.type),
      title(r.title),
      lastActivity(fromSeconds(r.lastActivity)),
      unreadMessages(r.unreadMessages),
      avatar(r.avatar),
      active((r.memberFlags & memberActive) != 0),
      muted((r.flags & conversationMuted) != 0),
      missedCall((r.flags & conversationMissedCall) != 0),
      isCall(r.avatar && (r.avatar->type() == 1 || r.avatar->type() == 4)),
      presence(r.imPresence),
      typing(r.typing),
      typing_count(r.typingCount),
      typing_name(r.typingName),
      typing_first_name(r.typingFirstName),
      typing_last_name(r.typingLastName),
      id_(r.id) {
  timestamp = timestampText(lastActivity, day);
  // A clear member bit replaces the last message by a fixed text, and the message is not rendered.
  preview = active ? previewText(r) : l10n::localized(QStringLiteral("messages_notMember_preview"));
}

QString ChatListEntry::timestampText(const QDateTime &t, const ListDay &day) {
  const QDate date = t.date();
  if (date == day.today) return DateHelper::timeText(t);
  if (date == day.yesterday) return l10n::localized(QStringLiteral("date_yesterday"), QStringLiteral("Yesterday"));
  // Today and yesterday must be ruled out first, as they too lie after weekAgo. The limit is
  // exclusive, so a time exactly seven days back gets the short date.
  if (t > day.weekAgo) return DateHelper::shared().weekdayName(t);
  return DateHelper::dateText(t, DateHelper::DateStyle::shortStyle);
}

CallListEntry::CallListEntry(const SearchResults::Call &r, const ListDay &day)
    : convid(r.duologueId),
      count(r.count),
      display_name(r.displayName),
      duration(durationText(r.duration)),
      duologueId(r.duologueId),
      index(r.index),
      number(r.number),
      outcome(r.outcome),
      search_sequence(r.searchSequence),
      user_uid(r.userUid),
      avatar(r.avatar),
      media_status(r.mediaStatus),
      id_(r.id) {
  const QDateTime t = fromSeconds(r.time);
  date = dateText(t, day);
  timestamp = DateHelper::timeText(t);
}

QString CallListEntry::durationText(int64_t seconds) {
  return QString::number(seconds / 60) + QLatin1Char(':') + QString::number(seconds % 60);
}

// Calls have no weekday step, so three days ago is already a short date.
QString CallListEntry::dateText(const QDateTime &t, const ListDay &day) {
  const QDate date = t.date();
  if (date == day.today) return l10n::localized(QStringLiteral("date_today"), QStringLiteral("Today"));
  if (date == day.yesterday) return l10n::localized(QStringLiteral("date_yesterday"), QStringLiteral("Yesterday"));
  return DateHelper::dateText(t, DateHelper::DateStyle::shortStyle);
}
