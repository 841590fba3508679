/*
 * Runs the meetings tab: the list of meetings with its buttons on the left, the details pane on
 * the right. A list broadcast rebuilds the rows; a click or the first filling picks a row through
 * setSelectedId(), which writes the selection to the view model. A details broadcast refreshes the
 * pane and then carries out an edit or delete that was waiting for those details. The view model
 * is held weakly, so the methods that use it lock or check it first and do nothing once it is
 * gone.
 */
#include "phone/hollin/desktop/app/meetingstab/MeetingsTabController.h"

#include <QHBoxLayout>
#include <QMenu>

#include "phone/hollin/desktop/app/dispatch/WorkerHop.h"
#include "phone/hollin/desktop/app/ecapi/EcapiStringRequest.h"
#include "phone/hollin/desktop/app/ecapi/commands/MeetingCommands.h"
#include "phone/hollin/desktop/app/helpers/DayHeaders.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/ModalAlert.h"
#include "phone/hollin/desktop/app/helpers/StaticFormatter.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/mainwindow/ViewController.h"
#include "phone/hollin/desktop/app/models/appviews/ApplicationViewModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"

namespace {

// The label with the key is a child of the button, so the text can be localised without the button
// knowing of it.
BoxButton *tabButton(QWidget *parent, const char *text, const char *key) {
  auto *button = new BoxButton(parent);
  button->setFillColor(QColor(0x2f, 0x6f, 0xb5));
  button->setCornerRadius(4);
  auto *layout = new QHBoxLayout(button);
  layout->setContentsMargins(12, 6, 12, 6);
  auto *label = new QLabel(text, button);
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet("color: white;");
  label->setProperty(StaticFormatter::keyProperty, key);
  layout->addWidget(label);
  button->setApplyMaskWhenPressed(true);
  return button;
}

}  // namespace

// Seams left empty fall back to the program's own: the application's call helper and the real
// clock. Widgets are built first, then localised and wired, then the broadcasts are observed, and
// the list is filled last.
MeetingsTabController::MeetingsTabController(std::shared_ptr<ConferencesViewModel> vm, MeetingsTabSeams seams,
                                             QWidget *parent)
    : QWidget(parent), viewModel(vm), calls_(seams.calls ? *seams.calls : MeetingCalls::callHelper()),
      clock_(seams.clock ? std::move(seams.clock) : DateHelper::Clock(DateHelper::now)),
      links_(std::move(seams.links)) {
  joinController = new MeetingsJoinController(calls_, this);
  editController = new MeetingsEditController(this);
  editController->viewModel = vm.get();
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto *column = new QWidget(this);
  column->setMinimumWidth(320);
  buildList(column);
  layout->addWidget(column, 2);
  auto *pane = new QWidget(this);
  buildDetailsPane(pane);
  layout->addWidget(pane, 3);

  // Has to follow both halves of the tab, whose labels carry the keys it works on.
  StaticFormatter(this, links_).localize();
  meetNowButton->hide();
  portalButton->hide();
  // The pane stays hidden until updateMeetingDetails() has something to show.
  meetingDetailContainer->hide();
  detailsEditDropdown->setText(l10n::localized("edit_button"));
  connect(detailsEditButton, &QPushButton::clicked, this, [this] { editButtonClicked(); });
  auto *editMenu = new QMenu(detailsEditDropdown);
  // The menu belongs to the dropdown, which is visible only for a repeating meeting; the plain
  // edit button runs the same handler as the occurrence entry.
  editMenu->addAction(l10n::localized("meetings_edit_occurrence"), this, [this] { editButtonClicked(); });
  editMenu->addAction(l10n::localized("meetings_edit_series"), this, [this] { editAsSeriesClicked(); });
  detailsEditDropdown->setMenu(editMenu);
  joinButton->action = weakAction(this, &MeetingsTabController::joinButtonClicked);
  meetNowButton->action = weakAction(this, &MeetingsTabController::meetNowClicked);
  scheduleButton->action = weakAction(this, &MeetingsTabController::scheduleClicked);
  portalButton->action = weakAction(this, &MeetingsTabController::manageMeetingsClicked);

  // The observers hold a guarded pointer instead of this, since a broadcast can already be on its
  // way to the main thread when the tab is destroyed.
  QPointer<MeetingsTabController> self(this);
  listUpdated_ = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::conferenceListUpdated(), nullptr, [self](const Notification &) {
        runOnMainForOwner(self, [](MeetingsTabController &tab) { tab.respondToListUpdated(); });
      });
  detailsChanged_ = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::conferenceDetailsChanged(), nullptr, [self](const Notification &) {
        runOnMainForOwner(self, [](MeetingsTabController &tab) { tab.respondToDetailsChanged(); });
      });
  // The view model may hold meetings from before the observers were added; without this call the
  // list would stay empty until the next broadcast.
  reloadMeetings();
}

MeetingsTabController::~MeetingsTabController() = default;

// Registers a hook that makes a new tab for the window's current conferences view model each time
// it runs, and retires the tab from the run before.
void MeetingsTabController::install(ViewController &window, UrlOpener links) {
  QPointer<ViewController> owner(&window);
  // Shared, because the hook is stored as a copyable function: every copy must see the same latest
  // tab. The guarded pointer inside turns null if the window deletes the tab first.
  auto current = std::make_shared<QPointer<MeetingsTabController>>();
  ViewController::TabHooks hooks;
  hooks.linked = [owner, current, links = std::move(links)] {
    if (!owner || !owner->applicationViewModel) return;
    std::shared_ptr<ConferencesViewModel> conferences = owner->applicationViewModel->conferencesViewModel;
    if (!conferences) return;
    // Taken before the new tab overwrites it, and deleted only after the new page is in place.
    QPointer<MeetingsTabController> previous = *current;
    MeetingsTabSeams seams;
    // Copied rather than moved, as the hook can run again and needs the opener then too.
    seams.links = links;
    *current = new MeetingsTabController(conferences, std::move(seams));
    owner->setTabPage(ViewController::Tab::meetings, *current);
    // A shown page is kept by the container when replaced; the old tab
    // must not go on following the last sign-in's meetings.
    if (previous) previous->deleteLater();
  };
  window.tabHooks.push_back(std::move(hooks));
}

void MeetingsTabController::buildList(QWidget *column) {
  auto *layout = new QVBoxLayout(column);
  layout->setContentsMargins(12, 12, 12, 0);
  auto *buttons = new QHBoxLayout;
  joinButton = tabButton(column, "Join with ID", "meetings_joinWithID_button");
  meetNowButton = tabButton(column, "Meet now", "meetings_meetNow_button");
  scheduleButton = tabButton(column, "Schedule", "meetings_schedule_button");
  portalButton = tabButton(column, "Manage meetings", "meetings_manage_button");
  joinButton->setObjectName("joinButton");
  meetNowButton->setObjectName("meetNowButton");
  scheduleButton->setObjectName("scheduleButton");
  portalButton->setObjectName("portalButton");
  for (BoxButton *b : {joinButton, meetNowButton, scheduleButton, portalButton}) buttons->addWidget(b);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  conferenceListScroll = new QScrollArea(column);
  conferenceListScroll->setWidgetResizable(true);
  conferenceListScroll->setFrameShape(QFrame::NoFrame);
  conferenceListScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto *inside = new QWidget;
  auto *insideLayout = new QVBoxLayout(inside);
  insideLayout->setContentsMargins(0, 0, 0, 0);
  insideLayout->setSpacing(0);
  // Holds only day headings and meeting rows. The hint and the stretch sit outside it, so
  // rebuilding the list does not touch them.
  conferenceList = new QVBoxLayout;
  conferenceList->setSpacing(0);
  insideLayout->addLayout(conferenceList);
  conferenceListEmptyHint = new QLabel("No upcoming meetings", inside);
  conferenceListEmptyHint->setProperty(StaticFormatter::keyProperty, "meetings_empty_hint");
  // An empty list shows the hint where its first meeting would start, in
  // line with the buttons above it: the list's area has no edge of its own
  // to be centred in.
  conferenceListEmptyHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  conferenceListEmptyHint->setContentsMargins(0, 16, 0, 0);
  QPalette hintColours = conferenceListEmptyHint->palette();
  // A label paints its text with WindowText, so the placeholder colour is copied into that role to
  // make the hint look muted.
  hintColours.setColor(QPalette::WindowText, hintColours.color(QPalette::PlaceholderText));
  conferenceListEmptyHint->setPalette(hintColours);
  insideLayout->addWidget(conferenceListEmptyHint);
  insideLayout->addStretch(1);
  conferenceListScroll->setWidget(inside);
  layout->addWidget(conferenceListScroll, 1);
}

// Returns a fresh vector in the order on screen, which lets a caller remove widgets from the
// layout while going through it.
std::vector<QWidget *> MeetingsTabController::listedViews() const {
  std::vector<QWidget *> views;
  for (int i = 0; i < conferenceList->count(); i++)
    if (QWidget *w = conferenceList->itemAt(i)->widget()) views.push_back(w);
  return views;
}

void MeetingsTabController::respondToListUpdated() { reloadMeetings(); }

// Refreshes the pane first, then settles the waiting edit and the waiting delete. Each ends in one
// of three ways: dropped when the selection changed or the fetch left no details, carried out when
// the details match, or kept waiting while the details held still belong to another meeting.
void MeetingsTabController::respondToDetailsChanged() {
  updateMeetingDetails();
  auto vm = viewModel.lock();
  if (pendingEdit_ && vm) {
    // Copied because pendingEdit_ is reset before the values are used.
    const PendingEdit edit = *pendingEdit_;
    if (vm->current != edit.selection || !vm->meetingData) {
      // The selection moved on or its fetch failed: the edit is dropped,
      // as an edit without details is.
      pendingEdit_.reset();
      if (vm->current == edit.selection)
        logError("VIEW", "showEditSheet(forceSeriesEdit:)",
                 "User clicked edit, but couldn't get conference details object!");
    } else if (vm->detailsMatchSelection()) {
      // Reset before the sheet opens, so that a later details broadcast does not open it a second
      // time.
      pendingEdit_.reset();
      showEditSheet(edit.forceSeriesEdit);
    }
  }
  if (!pendingDelete_ || !vm) return;
  // Compares the whole selection, uid and start, so moving to another occurrence of the same
  // series also drops the delete.
  if (vm->current != pendingDelete_) {
    pendingDelete_.reset();
    return;
  }
  // The fetch the delete waited for failed: it ends as a delete without
  // details does.
  if (!vm->meetingData) {
    pendingDelete_.reset();
    logError("VIEW", "deleteButtonClicked", "Failed to delete conference: couldn't get meeting data!");
    return;
  }
  if (vm->detailsMatchSelection()) {
    // Cleared before asking: a broadcast handled while the question is open would otherwise find
    // the delete still waiting and ask again.
    pendingDelete_.reset();
    deleteButtonClicked();
  }
}

// Throws away all rows and headings and builds them anew, then restores the highlight. When there
// is no selection yet, it selects the first meeting.
void MeetingsTabController::reloadMeetings() {
  auto vm = viewModel.lock();
  if (!vm) return;
  logInfo("VIEW", "reloadMeetings()",
          "Rendering " + std::to_string(vm->renderedConferences.size()) + " conferences in list.");
  for (QWidget *view : listedViews()) {
    // The old view leaves the layout and is hidden at once, but is deleted later, so it cannot
    // show beside the new rows in the meantime.
    conferenceList->removeWidget(view);
    view->hide();
    view->deleteLater();
  }
  meetingsListEntries.clear();
  conferenceListEmptyHint->setVisible(vm->renderedConferences.empty());
  // Carries the previous row's date from one call to the next; empty means that no row has been
  // added yet.
  std::optional<QDateTime> lastDate;
  for (const ConferenceInfo &info : vm->renderedConferences) addMeetingEntry(info, lastDate);
  // The selection outlives the rebuild by its id, and only the new row's highlight is set: the
  // view model's current is not written again. If the selected meeting has left the list, no row
  // is highlighted and no other is chosen.
  if (selectedId_) {
    auto found = meetingsListEntries.find(*selectedId_);
    if (found != meetingsListEntries.end() && found->second) found->second->setSelected(true);
    return;
  }
  if (!vm->renderedConferences.empty()) {
    logInfo("VIEW", "reloadMeetings()", "Selecting first meeting as there is no current selection");
    setSelectedId(vm->renderedConferences.front().id);
  }
}

// Adds one row, preceded by a heading when dayHeader() gives a text for its date. Relies on being
// called in list order, since both the heading and the separator depend on the row before. With
// two meetings today and one tomorrow, the third call sets the second row's indent to 0, then adds
// a heading and the row.
void MeetingsTabController::addMeetingEntry(const ConferenceInfo &info, std::optional<QDateTime> &lastDate) {
  const QDateTime date = info.startDate;
  if (std::optional<QString> heading = l10n::dayHeader(date, lastDate, clock_())) {
    // Read before the heading is added, so the last view is the final row of the day before.
    std::vector<QWidget *> views = listedViews();
    if (!views.empty())
      if (auto *previous = qobject_cast<MeetingsListEntry *>(views.back())) previous->setSpacerIndent(0);
    auto *header = new MeetingsDateHeader;
    addToConferenceList(header);
    header->dateHeaderLabel->setText(*heading);
  }
  lastDate = date;
  auto *entry = new MeetingsListEntry(calls_);
  addToConferenceList(entry);
  // Data must be in place before populate(), which returns without it.
  entry->data = info;
  entry->populate();
  entry->delegate = this;
  // If an id occurs twice, both rows stay in the list but only the later one can be found and
  // highlighted.
  meetingsListEntries[info.id] = entry;
}

void MeetingsTabController::addToConferenceList(QWidget *view) { conferenceList->addWidget(view); }

// Moves the highlight and tells the view model which meeting is current. The old row is cleared
// first even when the id is the same, so clicking the selected row repaints it twice and writes
// current again. An empty id clears only the tab's own selection and leaves the view model's
// current as it was.
void MeetingsTabController::setSelectedId(std::optional<uint32_t> id) {
  std::optional<uint32_t> old = selectedId_;
  selectedId_ = id;
  if (old) {
    auto found = meetingsListEntries.find(*old);
    if (found != meetingsListEntries.end() && found->second) found->second->setSelected(false);
  }
  if (!id) return;
  auto found = meetingsListEntries.find(*id);
  auto vm = viewModel.lock();
  if (found != meetingsListEntries.end() && found->second && found->second->data && vm) {
    found->second->setSelected(true);
    // The view model identifies a meeting by uid and start rather than by the list's id, which
    // tells occurrences of one series apart.
    vm->current = MeetingSelection{found->second->data->uid, found->second->data->start};
    return;
  }
  // No usable row has this id, so nothing counts as selected and the next reload falls back to the
  // first meeting.
  selectedId_.reset();
}

void MeetingsTabController::meetingsListEntryClicked(const ConferenceInfo &info) { setSelectedId(info.id); }

// open() returns at once and blocks only this window; the one sheet made in the constructor is
// used each time.
void MeetingsTabController::joinButtonClicked() { joinController->open(); }

void MeetingsTabController::scheduleClicked() {
  if (viewModel.expired()) return;
  openManageConferences("scheduleClicked()");
}

void MeetingsTabController::manageMeetingsClicked() { openManageConferences("manageMeetingsClicked()"); }

// The request is sent on a worker so that the window does not freeze while it waits. The callback
// takes the caller's name and the opener by value and does not touch the tab, which may be gone by
// then.
void MeetingsTabController::openManageConferences(const std::string &caller) {
  // The desktop is asked from the main thread; only an https address
  // with a host is opened.
  runOnWorkerThenMain(
      globalQueue(DispatchQos::userInitiated), [] { return ManageConferencesRequest().send(); },
      [caller, links = links_](const std::optional<std::string> &text) {
        links.openServiceUrlLogged(text, caller, "Manage Conferences button opened browser successfully",
                                   "Manage Conferences button failed to open browser");
      });
}

// Asks for confirmation and then sends the cancellation without waiting for it. If the details
// held belong to another meeting, it only notes the selection and requests the right ones;
// respondToDetailsChanged() calls it again when they arrive.
void MeetingsTabController::deleteButtonClicked() {
  auto vm = viewModel.lock();
  if (!vm) return;
  if (!vm->current) {
    logError("VIEW", "deleteButtonClicked", "Failed to delete conference: couldn't get meeting uid!");
    return;
  }
  if (!vm->meetingData) {
    logError("VIEW", "deleteButtonClicked", "Failed to delete conference: couldn't get meeting data!");
    return;
  }
  if (!vm->detailsMatchSelection()) {
    // Series or occurrence is decided by this meeting's repetition, not by
    // the one whose details are still held.
    logInfo("VIEW", "deleteButtonClicked", "Waiting for the selected meeting's details before deleting");
    pendingDelete_ = vm->current;
    vm->requestMeetingDetails();
    return;
  }
  // Selection and repetition are read before the question, so the answer applies to the meeting it
  // was asked about even if the selection changes while the alert is open.
  const MeetingSelection selection = *vm->current;
  const bool repeats = vm->meetingData->details.settings.repetition.has_value();
  int answer = runModalAlert(QString(), l10n::localized("meeting_deleteConfirmation_title"),
                             {{l10n::localized("dialog_delete_button")}, {l10n::localized("dialog_cancel")}});
  // Only this answer goes on; with any other, nothing is sent.
  if (answer != 1000) return;
  // A repeating meeting is sent with the start of the selected occurrence, a single one with its
  // uid alone.
  ConferenceCancel(selection.uid, repeats ? std::optional<uint32_t>(selection.start) : std::nullopt)
      .sendAsync(DispatchQos::userInitiated);
}

// Opens the editor once the details belong to the selection; until then the request is kept in
// pendingEdit_ with its series choice, and a later click replaces it.
void MeetingsTabController::showEditSheet(bool forceSeriesEdit) {
  auto vm = viewModel.lock();
  if (!vm) return;
  if (!vm->meetingData) {
    logError("VIEW", "showEditSheet(forceSeriesEdit:)", "User clicked edit, but couldn't get conference details object!");
    return;
  }
  if (!vm->current) {
    logError("VIEW", "showEditSheet(forceSeriesEdit:)", "User clicked edit, but couldn't get conference meeting UID!");
    return;
  }
  if (!vm->detailsMatchSelection()) {
    logInfo("VIEW", "showEditSheet(forceSeriesEdit:)", "Waiting for the selected meeting's details before editing");
    pendingEdit_ = PendingEdit{*vm->current, forceSeriesEdit};
    vm->requestMeetingDetails();
    return;
  }
  const ConferenceSettings &settings = vm->meetingData->details.settings;
  const MeetingSelection selection = *vm->current;
  std::optional<uint32_t> occurrence;
  // A start is passed only to edit one occurrence of a repeating meeting. A single meeting, or a
  // series edited as a whole, leaves it empty.
  if (settings.repetition && !forceSeriesEdit) occurrence = selection.start;
  editController->beginEditing(settings, selection.uid, occurrence, this);
}
