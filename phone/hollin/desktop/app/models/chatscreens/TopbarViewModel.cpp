/*
 * Feeds the header above a conversation: title, avatar, favourite mark and one subtitle line. The
 * base class handles what both kinds of conversation share, and the derived classes call it first
 * and then settle the subtitle. A duologue works its line out afresh from typing, then presence; a
 * group shows either who is typing or the member count, with displayingTyping remembering which.
 * User actions leave as commands or through TopbarCalls, and the fields follow later when the
 * model reports the change.
 */
#include "phone/hollin/desktop/app/models/chatscreens/TopbarViewModel.h"

#include <QDateTime>

#include "phone/hollin/desktop/app/dispatch/DispatchQueue.h"
#include "phone/hollin/desktop/app/ecapi/commands/MessagingCommands.h"
#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {

// Matched against the partner's imPresence in presenceText, where offline has no case of its own
// and falls to the default with unknown values.
enum : uint32_t { presenceOffline = 0, presenceAway = 1, presenceOnline = 2, presenceBusy = 3, presenceDnd = 4 };

std::string text(const QString &value) { return value.toStdString(); }

}  // namespace

// One member has a text of its own; every other count, 0 included, goes through the counted form.
std::string TopbarTexts::memberCount(int64_t count) {
  if (count == 1) return text(l10n::localized(QStringLiteral("group_members_1")));
  return text(l10n::localizedFormat(QStringLiteral("group_members_n"), {count}));
}

// Compares calendar days in local time, not elapsed hours. Seen at 23:50 and asked at 00:10, the
// answer is the text for yesterday although twenty minutes have passed.
std::string TopbarTexts::lastSeen(int64_t secondsSince1970, const QDateTime &now) {
  const QDateTime seen = QDateTime::fromSecsSinceEpoch(secondsSince1970).toLocalTime();
  const QDate today = now.toLocalTime().date();
  if (seen.date() == today)
    return text(l10n::localizedFormat(QStringLiteral("presence_lastSeen_today"), {DateHelper::timeText(seen)}));
  if (seen.date() == today.addDays(-1))
    return text(l10n::localizedFormat(QStringLiteral("presence_lastSeen_yesterday"), {DateHelper::timeText(seen)}));
  // Anything but today and yesterday lands here, also a day later than today, and shows the date
  // without the time.
  return text(l10n::localizedFormat(QStringLiteral("presence_lastSeen_date"),
                                    {DateHelper::dateText(seen, DateHelper::DateStyle::shortStyle)}));
}

// Names at most two people and counts the rest: five names give the first two and 3, three names
// give the first two and 1.
std::string TopbarTexts::typing(const std::vector<QString> &names) {
  if (names.empty()) return {};
  if (names.size() == 1) return text(l10n::localizedFormat(QStringLiteral("presence_typing_named"), {names[0]}));
  if (names.size() == 2)
    return text(l10n::localizedFormat(QStringLiteral("presence_typing_named_2"), {names[0], names[1]}));
  // The size is made signed before the subtraction because the format takes a signed 64-bit count;
  // at least three names reach this line, so the rest is 1 or more.
  return text(l10n::localizedFormat(QStringLiteral("presence_typing_named_n"),
                                    {names[0], names[1], static_cast<int64_t>(names.size()) - 2}));
}

// Fills the fields without broadcasting. Until a detail exists the title is empty and the
// favourite mark is off.
TopbarViewModel::TopbarViewModel(std::shared_ptr<ChatModel> m, std::shared_ptr<TopbarCalls> calls)
    : model(std::move(m)), calls_(std::move(calls)) {
  const std::optional<IMDetail> &detail = model->detail;
  title_ = detail ? detail->title : std::string();
  avatar_ = shownAvatar(model->convid, detail);
  isFavourite_ = detail && (detail->flags & conversationFavourite) != 0;
}

void TopbarViewModel::post(const TypedNotificationName<ChatChange> &name) {
  broadcastFrom(this, name, ChatChange{model->convid});
}

// Stores before posting, so a listener that reads the title back gets the new one. It posts even
// for an unchanged title.
void TopbarViewModel::setTitle(std::string title) {
  title_ = std::move(title);
  post(Broadcasts::chatTitleChanged());
}

void TopbarViewModel::setSubtitle(std::string subtitle) {
  subtitle_ = std::move(subtitle);
  post(Broadcasts::chatSubtitleChanged());
}

void TopbarViewModel::modelChanged(ChatModel::ChatProperties property) {
  const std::optional<IMDetail> &detail = model->detail;
  // The model raises these only once it holds a detail; without one the
  // header keeps what it shows.
  if (!detail) return;
  switch (property) {
    case ChatModel::ChatProperties::Title:
      setTitle(detail->title);
      break;
    case ChatModel::ChatProperties::Avatar: {
      std::shared_ptr<Avatar> old = avatar_;
      avatar_ = shownAvatar(model->convid, detail);
      // Compared by value, since a new object may describe the same avatar; having had none before
      // counts as a change.
      if (!old || !(*old == *avatar_)) post(Broadcasts::avatarChanged());
      break;
    }
    case ChatModel::ChatProperties::Flags: {
      bool old = isFavourite_;
      isFavourite_ = (detail->flags & conversationFavourite) != 0;
      // The property covers all flags, so only a real change of the favourite bit is told.
      if (old != isFavourite_)
        broadcastFrom(this, Broadcasts::chatFavouriteStatusChanged(), FavouriteChange{model->convid});
      break;
    }
    default:
      break;
  }
}

// Both values are copied on the caller's side, so the job does not touch the view model and may
// outlive it. isFavourite_ stays as it is until a Flags change arrives.
void TopbarViewModel::toggleFavourite() {
  const bool favourite = isFavourite_;
  const std::string convid = model->convid;
  globalQueue(DispatchQos::defaultQos).async([favourite, convid] {
    if (favourite)
      RemoveFavouriteCommand(convid).send();
    else
      AddFavouriteCommand(convid).send();
  });
}

// Logs under the caller's name when there is no starter; the caller must still test the result for
// null.
std::shared_ptr<TopbarCalls> TopbarViewModel::calls(const char *function) const {
  if (!calls_) logError("VIEWMODEL", function, "No call starter: the call is dropped");
  return calls_;
}

// The clock has to be set before the body runs, because rendering the status may ask it for the
// time.
DuologueTopbarViewModel::DuologueTopbarViewModel(std::shared_ptr<ChatModel> m, std::shared_ptr<TopbarCalls> calls,
                                                 DateHelper::Clock clock)
    : TopbarViewModel(std::move(m), std::move(calls)),
      clock_(clock ? std::move(clock) : DateHelper::Clock(DateHelper::now)) {
  renderStatusText();
}

// The base comes first so that title, avatar and favourite are up to date; these three properties
// are the ones the status line is built from.
void DuologueTopbarViewModel::modelChanged(ChatModel::ChatProperties property) {
  TopbarViewModel::modelChanged(property);
  if (property == ChatModel::ChatProperties::Typing || property == ChatModel::ChatProperties::Presence ||
      property == ChatModel::ChatProperties::DoNotDisturb)
    renderStatusText();
}

// Typing wins over presence. Without a detail the subtitle keeps its last text.
void DuologueTopbarViewModel::renderStatusText() {
  if (!model->detail) {
    logError("VIEWMODEL", "renderStatusText()", "Render status text failed: Could not get model.detail");
    return;
  }
  if (!model->detail->typing.empty()) {
    // Falls back to a fixed English text when the translation is missing, so the line is not left
    // blank while the partner types.
    std::optional<QString> typing = l10n::localizedIfPresent(QStringLiteral("presence_typing"));
    setSubtitle(typing ? text(*typing) : std::string("Typing..."));
    return;
  }
  setSubtitle(presenceText());
}

// An empty result means there is nothing to say and leaves the subtitle blank. A partner whose
// avatar is of the room system type gets the room texts, except for do not disturb, which reads
// the same for both.
std::string DuologueTopbarViewModel::presenceText() const {
  const std::optional<IMDetail> &detail = model->detail;
  if (!detail || !detail->other || !detail->other->imPresence) return {};
  const IMDetail::Other &other = *detail->other;
  const bool room = avatar_ && avatar_->type() == entityRoomSystem;
  switch (*other.imPresence) {
    case presenceAway:
      // A room that is away reads the same as one that is online; last seen is only told of other
      // partners.
      if (room) return text(l10n::localized(QStringLiteral("presence_room")));
      // Without a recorded last activity there is no time to show, so the line stays empty.
      return other.lastActiveIm ? TopbarTexts::lastSeen(*other.lastActiveIm, clock_()) : std::string();
    case presenceOnline:
      return text(l10n::localized(room ? QStringLiteral("presence_room") : QStringLiteral("presence_online")));
    case presenceBusy:
      return text(l10n::localized(room ? QStringLiteral("presence_room_busy") : QStringLiteral("presence_busy")));
    case presenceDnd:
      // With no end time only the plain text can be shown; otherwise the clock is passed along
      // with the end.
      if (!other.dndEndTime) return text(l10n::localized(QStringLiteral("presence_dnd")));
      return text(l10n::doNotDisturbUntil(*other.dndEndTime, clock_()));
    default:
      // Offline and unknown values end here: a room is called offline, anyone else gets no text.
      return room ? text(l10n::localized(QStringLiteral("presence_room_offline"))) : std::string();
  }
}

// The partner's member index comes from the detail, so without a detail or a partner the call is
// logged and dropped.
void DuologueTopbarViewModel::makeCall(bool audioOnly) {
  if (!model->detail || !model->detail->other) {
    logError("VIEWMODEL", "makeCall(audioOnly:)",
             "Cannot call (" + title_ + "): Could not get model.detail.other.Is this conversation not a duologue?");
    return;
  }
  if (std::shared_ptr<TopbarCalls> starter = calls("makeCall(audioOnly:)"))
    starter->callMember(model->convid, model->detail->other->index, audioOnly);
}

// Sets the meeting fields directly, so a meeting already running is not broadcast from here. The
// subtitle does go through its setter.
GroupTopbarViewModel::GroupTopbarViewModel(std::shared_ptr<ChatModel> m, std::shared_ptr<TopbarCalls> calls)
    : TopbarViewModel(std::move(m), std::move(calls)) {
  const std::optional<IMDetail> &detail = model->detail;
  hasActiveMeeting_ = detail && detail->conference;
  if (hasActiveMeeting_) {
    conferenceDn = detail->conference->dn;
    conferenceId = detail->conference->id;
  }
  // The members model is asked first for the count; the chat model's own count serves when there
  // is none.
  const int64_t count = model->membersModel ? model->membersModel->activeMemberCount() : model->activeMemberCount();
  setSubtitle(TopbarTexts::memberCount(count));
}

// Posts even when the value stays true, so a conference that replaces another is told as well.
void GroupTopbarViewModel::setHasActiveMeeting(bool value) {
  hasActiveMeeting_ = value;
  post(Broadcasts::meetingActiveStatusChanged());
}

// Needs a detail: the caller must have checked, as modelChanged does. The result may be shorter
// than the typing list, or empty.
std::vector<QString> GroupTopbarViewModel::typingNames() const {
  std::vector<QString> names;
  if (!model->membersModel) return names;
  const std::vector<IMMembers::IMMember> &members = model->membersModel->members;
  // The positions come from the service: one outside the list names nobody.
  for (int64_t position : model->detail->typing)
    if (position >= 0 && static_cast<size_t>(position) < members.size())
      names.push_back(QString::fromStdString(members[static_cast<size_t>(position)].name));
  return names;
}

void GroupTopbarViewModel::modelChanged(ChatModel::ChatProperties property) {
  TopbarViewModel::modelChanged(property);
  const std::optional<IMDetail> &detail = model->detail;
  switch (property) {
    case ChatModel::ChatProperties::Typing:
      if (!detail) return;
      // Tests the names rather than the typing list: if no position could be turned into a name,
      // the member count is shown.
      if (std::vector<QString> names = typingNames(); !names.empty()) {
        setSubtitle(TopbarTexts::typing(names));
        displayingTyping = true;
      } else {
        setSubtitle(TopbarTexts::memberCount(model->activeMemberCount()));
        displayingTyping = false;
      }
      break;
    case ChatModel::ChatProperties::ChatConference:
      if (detail && detail->conference) {
        // Both ids are stored before the broadcast, so a listener that joins at once finds those
        // of the new meeting.
        conferenceDn = detail->conference->dn;
        conferenceId = detail->conference->id;
        setHasActiveMeeting(true);
      } else {
        setHasActiveMeeting(false);
      }
      break;
    case ChatModel::ChatProperties::ActiveMemberCount:
      // A new count must not push away the names while someone types; when typing ends the count
      // is read afresh.
      if (!displayingTyping) setSubtitle(TopbarTexts::memberCount(model->activeMemberCount()));
      break;
    default:
      break;
  }
}

// The argument is ignored: the conference is called with false whatever the caller asked for.
void GroupTopbarViewModel::makeCall(bool) {
  if (std::shared_ptr<TopbarCalls> starter = calls("makeCall(audioOnly:)"))
    starter->callConference(conferenceId, false);
}

// Changes nothing locally; hasActiveMeeting_ turns true once the model reports a ChatConference
// change with a conference.
void GroupTopbarViewModel::meetNow() {
  logInfo("VIEWMODEL", "meetNow()", "Meet now clicked for chat " + model->convid);
  MeetNowCommand(model->convid).sendAsync(DispatchQos::userInitiated);
}
