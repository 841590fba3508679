#pragma once
// One entry of a calls list: the party's avatar (never with a presence
// badge), the name with the number of calls folded into the entry, a line
// naming the kind of number, the direction and outcome icon, the day and
// the time. Every field is set again for each entry, so a reused cell keeps
// nothing of the one before.

#include <QLabel>
#include <QString>
#include <QWidget>

class AvatarView;
class CallListEntry;
class ListEntry;

class CallListCell : public QWidget {
  Q_OBJECT

 public:
  explicit CallListCell(QWidget *parent = nullptr);

  // A filled cell for a call entry, made in the list's view; none for an
  // entry of another kind.
  static CallListCell *make(QWidget *table, const ListEntry *entry);
  void configure(const CallListEntry &entry);

  QLabel *title() const { return title_; }
  QLabel *mutedButton() const { return mutedButton_; }
  AvatarView *avatarBox() const { return avatarBox_; }
  QLabel *previewText() const { return previewText_; }
  QLabel *date() const { return date_; }
  QLabel *outcomeImage() const { return outcomeImage_; }
  QLabel *duration() const { return duration_; }
  // The asset the outcome icon shows.
  const QString &outcomeImageName() const { return outcomeImageName_; }

  // The icon of a call's outcome (RECENT_CALL_OUTCOME) and kind.
  static QString outcomeImageFor(uint32_t outcome, bool video);
  // The kind-of-number line of an entry.
  static QString previewFor(const CallListEntry &entry);

 private:
  QLabel *title_, *mutedButton_, *previewText_, *date_, *outcomeImage_, *duration_;
  AvatarView *avatarBox_;
  QString outcomeImageName_;
};
