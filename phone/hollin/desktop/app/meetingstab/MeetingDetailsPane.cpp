// The details pane of the meetings tab: banners, title, date and time,
// meeting ID, rooms, organiser and participants of the selected meeting.

#include <QHBoxLayout>
#include <QScrollArea>

#include "phone/hollin/desktop/app/helpers/DateHelper.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/SharedDateTimeFormat.h"
#include "phone/hollin/desktop/app/helpers/StaticFormatter.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/meetingstab/MeetingsTabController.h"
#include "phone/hollin/desktop/app/states/RepetitionText.h"

namespace {

// In pixels. The same value limits the label's height and decides whether the toggle is offered,
// so the two cannot disagree.
constexpr int collapsedDescriptionHeight = 48;

// Plain text keeps a title or description that happens to contain markup on screen as it was
// typed. A key is stored as a property for StaticFormatter; labels whose text comes from the
// meeting pass none.
QLabel *paneLabel(QWidget *parent, const char *text = "", const char *key = nullptr) {
  auto *label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (key) label->setProperty(StaticFormatter::keyProperty, key);
  return label;
}

// A banner: a tinted strip with its text.
QWidget *banner(QWidget *parent, QLabel **text, const char *colour) {
  // The QFrame selector matches the label inside as well, because QLabel derives from QFrame, so
  // strip and text share one background.
  auto *box = new QFrame(parent);
  box->setStyleSheet(QString("QFrame { background: %1; border-radius: 4px; }").arg(colour));
  auto *layout = new QHBoxLayout(box);
  layout->setContentsMargins(10, 6, 10, 6);
  *text = paneLabel(box);
  layout->addWidget(*text, 1);
  return box;
}

// A participant without the flag counts as a person.
bool isRoom(const ConferenceParticipant &p) { return p.isMeetingRoom.value_or(false); }

}  // namespace

// Moves the rooms behind the people in place and returns the index of the first room, which is the
// size when there are none. Two indexes close in from the ends and swap a room on the left with a
// person on the right, so the order is not kept: room R1, person A, room R2, person B becomes B,
// A, R2, R1 and the result is 2.
size_t partitionMeetingRooms(std::vector<ConferenceParticipant> &v) {
  size_t front = 0, back = v.size();
  while (true) {
    while (front < back && !isRoom(v[front])) front++;
    if (front == back) break;
    back--;
    while (back > front && isRoom(v[back])) back--;
    // The entry at front is known to be a room here, so when back comes down to it without finding
    // a person, front is where the rooms start.
    if (front == back) break;
    std::swap(v[front], v[back]);
    front++;
  }
  return front;
}

// Names the last room first and then the others in their order, since partitioning tends to swap
// the first room to the end: R2, R1 reads "R1, R2". A room without a last name leaves an empty
// place between the commas.
QString meetingRoomsText(const std::vector<ConferenceParticipant> &rooms) {
  if (rooms.empty()) return {};
  QString text = QString::fromStdString(rooms.back().lastName.value_or(""));
  for (size_t i = 0; i + 1 < rooms.size(); i++) text += ", " + QString::fromStdString(rooms[i].lastName.value_or(""));
  return text;
}

// Everything sits in a scroll area within meetingDetailContainer, so hiding that one widget
// empties the pane. The three build steps add their parts from top to bottom, and their order is
// the order on screen.
void MeetingsTabController::buildDetailsPane(QWidget *pane) {
  auto *outer = new QVBoxLayout(pane);
  outer->setContentsMargins(0, 0, 0, 0);
  meetingDetailContainer = new QWidget(pane);
  outer->addWidget(meetingDetailContainer);
  auto *scroll = new QScrollArea(meetingDetailContainer);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto *containerLayout = new QVBoxLayout(meetingDetailContainer);
  containerLayout->setContentsMargins(0, 0, 0, 0);
  containerLayout->addWidget(scroll);
  auto *inside = new QWidget;
  auto *layout = new QVBoxLayout(inside);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(8);

  buildBanners(inside, layout);
  buildTitleRow(inside, layout);
  buildPeople(inside, layout);
  layout->addStretch(1);
  // The scroll area takes ownership of the widget, and Qt wants its layout in place before this
  // call.
  scroll->setWidget(inside);
  // Connected only now because the build steps above create these two buttons.
  connect(descriptionSizeToggleButton, &QPushButton::clicked, this, [this] { descriptionSizeToggled(); });
  connect(detailsDeleteButton, &QPushButton::clicked, this, [this] { deleteButtonClicked(); });
}

// The banners over the title: spotlight, repetition, change, external
// calendar, description.
void MeetingsTabController::buildBanners(QWidget *inside, QVBoxLayout *layout) {
  // This label's pointer is not kept: the strip has no text to fill in and is hidden at each
  // update.
  QLabel *spotlightText = nullptr;
  bannerSpotlight = banner(inside, &spotlightText, "#fff3c4");
  bannerRepeating = banner(inside, &bannerRepeatingText, "#e4eefa");
  bannerModified = banner(inside, &bannerModifiedText, "#fff3c4");
  QLabel *externalText = nullptr;
  bannerExternal = banner(inside, &externalText, "#f0f0f0");
  externalText->setText("This meeting is managed in another calendar.");
  externalText->setProperty(StaticFormatter::keyProperty, "meetings_externallyManaged_banner");
  bannerDescription = new QFrame(inside);
  auto *descriptionLayout = new QVBoxLayout(bannerDescription);
  descriptionLayout->setContentsMargins(0, 0, 0, 0);
  bannerDescriptionText = paneLabel(bannerDescription);
  bannerDescriptionText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Carries no key, since its text changes with its state; setDescriptionExpanded() writes it.
  descriptionSizeToggleButton = new QPushButton(bannerDescription);
  descriptionSizeToggleButton->setFlat(true);
  descriptionLayout->addWidget(bannerDescriptionText);
  descriptionLayout->addWidget(descriptionSizeToggleButton, 0, Qt::AlignLeft);
  for (QWidget *w : {bannerSpotlight, bannerRepeating, bannerModified, bannerExternal, bannerDescription})
    layout->addWidget(w);
}

// The title with its edit and delete buttons, then date, time and ID.
void MeetingsTabController::buildTitleRow(QWidget *inside, QVBoxLayout *layout) {
  auto *titleRow = new QHBoxLayout;
  detailsTitle = paneLabel(inside);
  QFont big = detailsTitle->font();
  // Relative to the label's own font, so it follows the user's setting: 10 points become 14.
  big.setPointSizeF(big.pointSizeF() * 1.4);
  big.setBold(true);
  detailsTitle->setFont(big);
  titleRow->addWidget(detailsTitle, 1);
  detailsEditButton = new QPushButton("Edit", inside);
  detailsEditButton->setProperty(StaticFormatter::keyProperty, "edit_button");
  // Stands in for the plain edit button when the meeting repeats. It has no key: the constructor
  // gives it its text and its menu.
  detailsEditDropdown = new QPushButton(inside);
  detailsDeleteButton = new QPushButton("Delete", inside);
  detailsDeleteButton->setProperty(StaticFormatter::keyProperty, "dialog_delete_button");
  for (QPushButton *b : {detailsEditButton, detailsEditDropdown, detailsDeleteButton}) titleRow->addWidget(b);
  layout->addLayout(titleRow);
  detailsDate = paneLabel(inside);
  detailsTime = paneLabel(inside);
  detailsID = paneLabel(inside);
  for (QLabel *l : {detailsDate, detailsTime, detailsID}) layout->addWidget(l);
}

// Rooms, organiser and participants, each under its heading.
void MeetingsTabController::buildPeople(QWidget *inside, QVBoxLayout *layout) {
  // The heading lives inside the container, so a meeting without rooms hides both together.
  detailsRoomsContainer = new QWidget(inside);
  auto *roomsLayout = new QVBoxLayout(detailsRoomsContainer);
  roomsLayout->setContentsMargins(0, 6, 0, 0);
  roomsLayout->addWidget(paneLabel(detailsRoomsContainer, "Meeting rooms", "meeting_edit_rooms"));
  detailsRooms = paneLabel(detailsRoomsContainer);
  roomsLayout->addWidget(detailsRooms);
  layout->addWidget(detailsRoomsContainer);

  detailsOrganizerContainer = new QWidget(inside);
  auto *organiserLayout = new QVBoxLayout(detailsOrganizerContainer);
  organiserLayout->setContentsMargins(0, 6, 0, 0);
  organiserLayout->addWidget(paneLabel(detailsOrganizerContainer, "Organiser", "meetings_organizer_title"));
  // One row made here and configured again for each meeting, unlike the participants' rows, which
  // are rebuilt.
  ownerController = MeetingsParticipant::make(detailsOrganizerContainer);
  organiserLayout->addWidget(ownerController);
  layout->addWidget(detailsOrganizerContainer);

  detailsParticipantsContainer = new QWidget(inside);
  auto *participantsLayout = new QVBoxLayout(detailsParticipantsContainer);
  participantsLayout->setContentsMargins(0, 6, 0, 0);
  participantsLayout->addWidget(
      paneLabel(detailsParticipantsContainer, "Participants", "meeting_edit_participants"));
  // A layout of its own for the rows, so that emptying it at an update leaves the heading above it
  // alone.
  detailsParticipantList = new QVBoxLayout;
  detailsParticipantList->setSpacing(0);
  participantsLayout->addLayout(detailsParticipantList);
  layout->addWidget(detailsParticipantsContainer);
}

// Keeps the flag, the label's height limit and the toggle's text in step; change the state through
// here only. QWIDGETSIZE_MAX is Qt's value for no limit.
void MeetingsTabController::setDescriptionExpanded(bool expanded) {
  descriptionCollapsed_ = !expanded;
  bannerDescriptionText->setMaximumHeight(expanded ? QWIDGETSIZE_MAX : collapsedDescriptionHeight);
  descriptionSizeToggleButton->setText(l10n::localized(expanded ? "textCollapse_button" : "textExpand_button"));
}

// The current collapsed state is exactly the wanted expanded state: collapsed (true) asks for
// expanded (true), and the other way round.
void MeetingsTabController::descriptionSizeToggled() { setDescriptionExpanded(descriptionCollapsed_); }

// Fills the whole pane from the view model's held details. Without details the pane is hidden;
// with details of a meeting other than the selected one it returns before touching a widget. Past
// those checks each field is set, cleared or hidden, so that nothing visible is left over from the
// meeting shown before.
void MeetingsTabController::updateMeetingDetails() {
  auto vm = viewModel.lock();
  if (!vm) return;
  if (!vm->meetingData) {
    logWarning("VIEW", "updateMeetingDetails()", "Tried to update meetings details, but couldn't retreive data!");
    meetingDetailContainer->hide();
    return;
  }
  // Details of another meeting than the selected one stay as they are
  // until the selection's own arrive.
  if (vm->current && !vm->detailsMatchSelection()) return;
  const ConferenceInfo &row = vm->meetingData->info;
  const ConferenceDetails &details = vm->meetingData->details;
  const ConferenceSettings &settings = details.settings;
  const bool repeats = settings.repetition.has_value();
  // Exactly one of the two edit buttons shows: the dropdown lets the user choose between
  // occurrence and series, which only a repeating meeting has.
  detailsEditButton->setVisible(!repeats);
  detailsEditDropdown->setVisible(repeats);
  bannerSpotlight->hide();
  bannerRepeating->setVisible(repeats);
  if (repeats) bannerRepeatingText->setText(repetitionString(*settings.repetition));
  bannerModified->hide();
  bannerExternal->setVisible(settings.externallyManaged.value_or(false));
  const QString description = QString::fromStdString(settings.description);
  bannerDescription->setVisible(!description.isEmpty());
  bannerDescriptionText->setText(description);
  // Each update starts collapsed, so a description the user had expanded folds up again even when
  // the same meeting is refreshed.
  setDescriptionExpanded(false);
  if (description.isEmpty()) {
    descriptionSizeToggleButton->hide();
  } else {
    // The toggle is offered when the text does not fit the collapsed height.
    int width = bannerDescriptionText->width() > 0 ? bannerDescriptionText->width() : 300;
    // Measured as wrapped at the label's width: a text needing 80 pixels gets the toggle, one
    // needing exactly 48 does not.
    descriptionSizeToggleButton->setVisible(bannerDescriptionText->heightForWidth(width) > collapsedDescriptionHeight);
  }
  detailsTitle->setText(QString::fromStdString(settings.title));
  detailsID->setText(QString::fromStdString(row.dn));
  // Both ends are needed for a date; a meeting lacking either one takes the permanent branch.
  if (settings.start && settings.end) {
    std::optional<QDateTime> start = SharedDateTimeFormat::parse(QString::fromStdString(*settings.start));
    std::optional<QDateTime> end = SharedDateTimeFormat::parse(QString::fromStdString(*settings.end));
    if (start && end) {
      detailsDate->setText(DateHelper::dateText(*start, DateHelper::DateStyle::shortStyle));
      detailsTime->setText(l10n::meetingTimes(false, *start, *end));
    } else {
      logWarning("VIEW", "updateMeetingDetails()", "Meeting times are not in the shared form");
      // Cleared so that the previous meeting's times do not stand beside this one's title.
      detailsDate->clear();
      detailsTime->clear();
    }
  } else {
    detailsDate->setText("it's permanent");
    detailsTime->setText("forever");
  }
  // A copy, because partitioning reorders the list and settings refers to the details the view
  // model holds.
  std::vector<ConferenceParticipant> participants = settings.participants;
  const size_t roomsFrom = partitionMeetingRooms(participants);
  // The rooms have to be copied out before the resize below cuts them off the list.
  std::vector<ConferenceParticipant> rooms(participants.begin() + static_cast<std::ptrdiff_t>(roomsFrom),
                                           participants.end());
  participants.resize(roomsFrom);
  detailsRoomsContainer->setVisible(!rooms.empty());
  if (!rooms.empty()) detailsRooms->setText(meetingRoomsText(rooms));
  ownerController->configure(details.owner);
  // takeAt() returns null once the layout is empty, which ends the loop. It hands over the item
  // but not the widget, so both are disposed of. The old row is hidden at once because
  // deleteLater() leaves it alive until control returns to the event loop, and it would show among
  // the new rows.
  while (QLayoutItem *item = detailsParticipantList->takeAt(0)) {
    if (QWidget *w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (const ConferenceParticipant &person : participants) {
    MeetingsParticipant *row = MeetingsParticipant::make(detailsParticipantsContainer);
    row->configure(person);
    detailsParticipantList->addWidget(row);
  }
  // The organiser has a separate row and is not counted; a meeting whose participants are all
  // rooms hides this part.
  detailsParticipantsContainer->setVisible(detailsParticipantList->count() > 0);
  // Undoes the hiding from the constructor or from an update without details, and comes last so
  // that the pane appears already filled.
  meetingDetailContainer->show();
}
