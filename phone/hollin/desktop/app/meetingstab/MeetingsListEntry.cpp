/*
 * Builds and drives the rows of the meetings list. The owner sets a row's data first and then
 * calls populate(), which copies it into the labels and shows or hides the join button and the
 * stripe for a running meeting. A click on the row goes through the ClickableView base to this
 * object and on to its delegate, while the join button calls joinMeeting() and starts the call
 * directly. Highlighting is separate from the click: the row changes colour only when
 * setSelected() is called.
 */
#include "phone/hollin/desktop/app/meetingstab/MeetingsListEntry.h"

#include <QHBoxLayout>
#include <QPalette>
#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/Colours.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingCalls.h"

namespace {

// The palette's highlight at 60 percent opacity. It is read when the row is made, and
// selectedColor is const, so a later palette change reaches only new rows.
QColor selectionColour() {
  QColor colour = QPalette().color(QPalette::Active, QPalette::Highlight);
  colour.setAlphaF(0.6f);
  return colour;
}

QLabel *plainLabel(QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

MeetingsListEntry::MeetingsListEntry(MeetingCalls &calls, QWidget *parent)
    : ClickableView(parent), selectedColor(selectionColour()), calls_(calls) {
  // Two members are named delegate. The base's, qualified here, makes the row receive its own
  // clicks; the one declared in this class is the list's listener and is set by the owner.
  ClickableView::delegate = this;
  auto *outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto *row = new QHBoxLayout;
  row->setContentsMargins(8, 6, 12, 6);
  row->setSpacing(10);
  activehighlight = new QFrame(this);
  activehighlight->setFixedWidth(4);
  activehighlight->setStyleSheet("background: " + Colours::css(Colours::meetingNowGreen()) + ";");
  // Rows of running and other meetings keep their texts in one column.
  QSizePolicy keep = activehighlight->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  activehighlight->setSizePolicy(keep);
  row->addWidget(activehighlight);
  auto *texts = new QVBoxLayout;
  texts->setSpacing(2);
  meetingName = plainLabel(this);
  meetingName->setObjectName("meetingName");
  QFont bold = meetingName->font();
  bold.setBold(true);
  meetingName->setFont(bold);
  meetingContext = plainLabel(this);
  meetingContext->setObjectName("meetingContext");
  meetingDN = plainLabel(this);
  meetingDN->setObjectName("meetingDN");
  texts->addWidget(meetingName);
  texts->addWidget(meetingContext);
  texts->addWidget(meetingDN);
  row->addLayout(texts, 1);
  actionButton = new BoxButton(this);
  actionButton->setObjectName("actionButton");
  actionButton->setFillColor(Colours::meetingNowGreen());
  actionButton->setCornerRadius(4);
  actionButton->setApplyMaskWhenPressed(true);
  auto *buttonLayout = new QHBoxLayout(actionButton);
  buttonLayout->setContentsMargins(12, 4, 12, 4);
  actionButtonText = plainLabel(actionButton);
  actionButtonText->setStyleSheet("color: white;");
  buttonLayout->addWidget(actionButtonText);
  row->addWidget(actionButton, 0, Qt::AlignVCenter);
  outer->addLayout(row);
  // The separator has a row of its own so that its left margin can change without moving the
  // texts.
  auto *separatorRow = new QHBoxLayout;
  separatorRow->setContentsMargins(defaultSpacerIndent, 0, 0, 0);
  separator_ = new QFrame(this);
  separator_->setFrameShape(QFrame::HLine);
  separator_->setFrameShadow(QFrame::Plain);
  separator_->setStyleSheet("color: #d8d8d8;");
  separatorRow->addWidget(separator_);
  outer->addLayout(separatorRow);

  setAttribute(Qt::WA_StyledBackground, false);
  setBackgroundColour(Qt::transparent);
  actionButtonText->setText(l10n::localized("meetings_join_button"));
  actionButton->action = weakAction(this, &MeetingsListEntry::joinMeeting);
}

int MeetingsListEntry::spacerIndent() const {
  // Item 1 of the outer layout is the separator's row, item 0 the texts' row. The cast is
  // unchecked, so anything inserted before the separator in the constructor must change this index
  // and the one in setSpacerIndent().
  return static_cast<QHBoxLayout *>(layout()->itemAt(1)->layout())->contentsMargins().left();
}

void MeetingsListEntry::setSpacerIndent(int indent) {
  static_cast<QHBoxLayout *>(layout()->itemAt(1)->layout())->setContentsMargins(indent, 0, 0, 0);
}

// Does nothing until data is set, and has to be called again after data changes.
void MeetingsListEntry::populate() {
  if (!data) return;
  meetingName->setText(QString::fromStdString(data->name));
  meetingContext->setText(l10n::meetingTimes(data->active, data->startDate, data->endDate));
  meetingDN->setText(l10n::localizedFormat("meetings_meetingID", {QString::fromStdString(data->dn)}));
  actionButton->setVisible(data->showJoin);
  activehighlight->setVisible(data->active);
}

// Only a real change repaints and counts: selecting an already selected row leaves
// selectionPaints_ alone.
void MeetingsListEntry::setSelected(bool selected) {
  if (selected == selected_) return;
  selected_ = selected;
  selectionPaints_++;
  setBackgroundColour(selected ? selectedColor : QColor(Qt::transparent));
}

void MeetingsListEntry::clickableViewClicked() {
  if (!data) {
    logError("VIEW", "clickableViewClicked()", "Meeting was clicked, but data was nil!");
    return;
  }
  // This is the row's own delegate, not the base's, which is the row itself. With none set the
  // click is ignored.
  if (delegate) delegate->meetingsListEntryClicked(*data);
}

void MeetingsListEntry::joinMeeting() {
  if (!data) {
    logError("VIEW", "joinMeeting()", "Meeting was clicked, but data was nil!");
    return;
  }
  // Joins by conference id, with false for audio only; the row's selection is not changed.
  calls_.initiateCall(data->id, false);
}

MeetingsDateHeader::MeetingsDateHeader(QWidget *parent) : QWidget(parent) {
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 10, 12, 4);
  dateHeaderLabel = plainLabel(this);
  QFont font = dateHeaderLabel->font();
  font.setBold(true);
  dateHeaderLabel->setFont(font);
  layout->addWidget(dateHeaderLabel);
}
