#pragma once
// The meeting-room picker: a search field over a list of rooms from the
// directory, each a check box that is on for the rooms its owner has
// chosen. Searches run on a worker; only the newest search's reply is
// shown, so a late older reply never replaces a newer list.

#include <QLineEdit>
#include <QListWidget>
#include <QWidget>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/meetingeditor/ParticipantTokens.h"
#include "phone/hollin/desktop/app/replies/NewestReply.h"
#include "phone/hollin/desktop/app/replies/Requests.h"

class MeetingRoomSearchDelegate {
 public:
  virtual ~MeetingRoomSearchDelegate() = default;
  virtual void meetingRoomSelectionChanged(const SearchResults::Global &data, bool state) = 0;
  virtual const MeetingRooms &selectedMeetingRooms() const = 0;
};

class MeetingRoomSearchController : public QWidget {
  Q_OBJECT
 public:
  explicit MeetingRoomSearchController(QWidget *parent = nullptr);
  QLineEdit *searchField = nullptr;
  QListWidget *tableView = nullptr;
  // Not owned; cleared by its owner before it goes.
  MeetingRoomSearchDelegate *delegate = nullptr;
  std::vector<SearchResults::Global> meetingRooms;

  void search(const QString &text);
  void searchCellToggled(uint64_t id, bool state);
  // Fills the rows again from the list and the owner's choice.
  void reloadRows();
  // Searches started so far (for tests that wait for one).
  uint64_t searches() const { return replies_.latest(); }
  uint64_t shownSearch() const { return shown_; }

 protected:
  void showEvent(QShowEvent *event) override;

 private:
  NewestReply<SearchMeetingRoomRequest> replies_{globalQueue(DispatchQos::userInteractive)};
  uint64_t shown_ = 0;
  bool filling_ = false;
};
