/*
 * A popup that searches meeting rooms and lists them with check boxes. Opening it, pressing Return
 * or clearing the field sends a request; the reply replaces the room list and the rows are rebuilt
 * from it. The delegate holds the selection: ticks are read from it on each rebuild, and the
 * user's toggles are reported back to it.
 */
#include "phone/hollin/desktop/app/meetingeditor/MeetingRoomSearchController.h"

#include <QVBoxLayout>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

MeetingRoomSearchController::MeetingRoomSearchController(QWidget *parent) : QWidget(parent, Qt::Popup) {
  setObjectName(QStringLiteral("MeetingRoomSearchController"));
  auto *column = new QVBoxLayout(this);
  searchField = new QLineEdit(this);
  searchField->setPlaceholderText(l10n::localized(QStringLiteral("meeting_roomSearch_placeholder")));
  searchField->setClearButtonEnabled(true);
  tableView = new QListWidget(this);
  column->addWidget(searchField);
  column->addWidget(tableView);
  resize(280, 320);
  connect(searchField, &QLineEdit::returnPressed, this, [this] { search(searchField->text()); });
  // Clearing the field ends the search: all rooms again.
  connect(searchField, &QLineEdit::textChanged, this, [this](const QString &text) {
    // Clearing the field while the popup is hidden sends no request.
    if (text.isEmpty() && isVisible()) search(QString());
  });
  connect(tableView, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
    // itemChanged also fires while reloadRows() sets up the items; without this check those ticks
    // would be reported as the user's.
    if (filling_) return;
    searchCellToggled(item->data(Qt::UserRole).toULongLong(), item->checkState() == Qt::Checked);
  });
}

void MeetingRoomSearchController::showEvent(QShowEvent *event) {
  QWidget::showEvent(event);
  {
    // Clearing leftover text would otherwise set off the textChanged handler and a second search
    // beside the one below.
    QSignalBlocker quiet(searchField);
    searchField->clear();
  }
  search(QString());
}

void MeetingRoomSearchController::search(const QString &text) {
  uint64_t number = replies_.latest() + 1;
  replies_.start(SearchMeetingRoomRequest(text.toStdString()), [this, number](std::optional<SearchResults> reply) {
    // A failed reply leaves the previous rooms and rows in place.
    if (!reply) {
      logError("VIEW", "populateMeetingRoomsList(search:)", "Didn't get valid response to search_meeting_rooms");
      return;
    }
    meetingRooms.clear();
    // Only global results with an email are kept; reloadRows() dereferences the email without
    // checking it.
    for (const SearchResults::Result &result : reply->results)
      if (const auto *room = std::get_if<SearchResults::Global>(&result); room && room->email)
        meetingRooms.push_back(*room);
    shown_ = number;
    reloadRows();
  });
}

void MeetingRoomSearchController::reloadRows() {
  filling_ = true;
  tableView->clear();
  for (const SearchResults::Global &room : meetingRooms) {
    auto *item = new QListWidgetItem(QString::fromStdString(room.displayName), tableView);
    // Leaving out the selectable flag means a row can be ticked but not highlighted.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    // The id travels with the row, so a toggle is matched by id and not by row position.
    item->setData(Qt::UserRole, QVariant::fromValue<qulonglong>(room.id));
    bool chosen = delegate && delegate->selectedMeetingRooms().contains(QString::fromStdString(*room.email));
    item->setCheckState(chosen ? Qt::Checked : Qt::Unchecked);
  }
  filling_ = false;
}

// Tells the delegate about the first room with this id. If the current results hold none, the
// toggle is only logged.
void MeetingRoomSearchController::searchCellToggled(uint64_t id, bool state) {
  for (const SearchResults::Global &room : meetingRooms)
    if (room.id == id) {
      if (delegate) delegate->meetingRoomSelectionChanged(room, state);
      return;
    }
  logError("VIEW", "searchCellToggled(id:state:)",
           "Tried to get data for meeting room " + std::to_string(id) + ", but was not found!");
}
