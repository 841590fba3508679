/*
 * Lays out and fills one row of a calls list. The constructor builds the labels once and configure
 * writes an entry into them, so a row can be refilled for another entry; make does both for a new
 * row. The preview line and the icon name come from static functions that depend on their
 * arguments alone.
 */
#include "phone/hollin/desktop/app/callcells/CallListCell.h"

#include <QGridLayout>

#include "phone/hollin/desktop/app/chats/CallOutcomes.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/models/listviews/ListEntries.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/PlainLabel.h"

namespace {

constexpr uint32_t entityConference = 10;

// Any media status other than video is shown as audio.
bool isVideo(const CallListEntry &entry) {
  return recentCallMediaStatus(entry.media_status) == RecentCallMediaStatus::video;
}

}  // namespace

CallListCell::CallListCell(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("CallListCell"));
  auto *grid = new QGridLayout(this);
  grid->setContentsMargins(12, 8, 12, 8);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(2);
  avatarBox_ = new AvatarView(this);
  avatarBox_->setFixedSize(36, 36);
  title_ = makePlainLabel(this, "title", 13, QColor(0x22, 0x22, 0x22), true);
  mutedButton_ = makePlainLabel(this, "mutedButton", 11, QColor(0x77, 0x77, 0x77));
  previewText_ = makePlainLabel(this, "previewText", 12, QColor(0x77, 0x77, 0x77));
  date_ = makePlainLabel(this, "date", 11, QColor(0x77, 0x77, 0x77));
  duration_ = makePlainLabel(this, "duration", 11, QColor(0x77, 0x77, 0x77));
  outcomeImage_ = new QLabel(this);
  outcomeImage_->setObjectName(QStringLiteral("outcomeImage"));
  outcomeImage_->setFixedSize(18, 18);
  date_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  duration_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid->addWidget(avatarBox_, 0, 0, 2, 1, Qt::AlignVCenter);
  grid->addWidget(title_, 0, 1);
  grid->addWidget(mutedButton_, 0, 2);
  grid->addWidget(date_, 0, 3);
  auto *second = new QHBoxLayout;
  second->setSpacing(4);
  second->addWidget(outcomeImage_);
  second->addWidget(previewText_, 1);
  // Spans the title's and the muted label's columns, so the icon and preview line run up to the
  // duration in the last column.
  grid->addLayout(second, 1, 1, 1, 2);
  grid->addWidget(duration_, 1, 3);
  grid->setColumnStretch(1, 1);
  mutedButton_->hide();
}

CallListCell *CallListCell::make(QWidget *table, const ListEntry *entry) {
  // The cast gives null for a null entry as well as for one of another kind, so both end without a
  // cell.
  const auto *call = dynamic_cast<const CallListEntry *>(entry);
  if (call == nullptr) return nullptr;
  auto *cell = new CallListCell(table);
  cell->configure(*call);
  return cell;
}

QString CallListCell::outcomeImageFor(uint32_t outcome, bool video) {
  // Incoming is the starting value, so an outcome that is neither missed nor outgoing keeps it. A
  // missed video call gives "inlineMissedVideo".
  const char *direction = "inlineIncoming";
  switch (recentCallOutcome(outcome)) {
    case RecentCallOutcome::missed: direction = "inlineMissed"; break;
    case RecentCallOutcome::outgoing: direction = "inlineOutgoing"; break;
    case RecentCallOutcome::incoming: break;
  }
  return QString::fromLatin1(direction) + (video ? "Video" : "Audio");
}

QString CallListCell::previewFor(const CallListEntry &entry) {
  bool video = isVideo(entry);
  // The order decides: a conference is named a meeting even if its number has a label, and a label
  // wins over the number's type. An entry without an avatar skips the conference test.
  if (entry.avatar && entry.avatar->type() == entityConference)
    return l10n::localized(QStringLiteral("calls_internal_meeting"));
  if (!entry.number.label.empty()) return QString::fromStdString(entry.number.label);
  if (entry.number.type == ECAPI_CONTACT_NUMBER_TYPE_INTERNAL || entry.number.type == ECAPI_CONTACT_NUMBER_TYPE_CLOUD)
    return l10n::localized(video ? QStringLiteral("calls_internal_video") : QStringLiteral("calls_internal_voice"));
  return l10n::localized(video ? QStringLiteral("calls_unknown_video") : QStringLiteral("calls_unknown_voice"));
}

void CallListCell::configure(const CallListEntry &entry) {
  // A party without a name is shown by its number.
  QString name = QString::fromStdString(entry.display_name.empty() ? entry.number.displayNumber : entry.display_name);
  // Counts of 0 and 1 add nothing; 2 gives "Ann Lee (2)".
  if (entry.count > 1) name += " (" + QString::number(entry.count) + ")";
  title_->setText(name);
  mutedButton_->hide();
  duration_->setText(entry.timestamp);
  date_->setText(entry.date);
  avatarBox_->setAvatar(entry.avatar);
  // No badge in a calls list.
  avatarBox_->setPresence(0);
  previewText_->setText(previewFor(entry));
  outcomeImageName_ = outcomeImageFor(entry.outcome, isVideo(entry));
  // Drawn from the stored name, so outcomeImageName() agrees with the icon on show.
  outcomeImage_->setPixmap(AvatarView::asset(outcomeImageName_));
}
