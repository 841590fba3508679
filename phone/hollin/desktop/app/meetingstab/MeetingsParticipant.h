#pragma once
// One person of a meeting in the details pane: the name (both names, else
// the address) and an icon for the reply to the invitation. An unknown
// reply leaves the icon as it was.

#include <QLabel>
#include <QString>
#include <QWidget>
#include <optional>

#include "phone/hollin/desktop/app/replies/ConferenceDetails.h"

enum class Participation { none, notAttending, maybe, attending };

// Exact, case-sensitive: "none", "notAttending", "maybe", "attending".
std::optional<Participation> participationFrom(const std::string &reply);
QString participationImageName(Participation participation);

class MeetingsParticipant : public QWidget {
  Q_OBJECT

 public:
  explicit MeetingsParticipant(QWidget *parent = nullptr);
  static MeetingsParticipant *make(QWidget *parent = nullptr);

  void configure(const ConferenceParticipant &participant);
  std::optional<Participation> status() const { return status_; }
  void setStatus(std::optional<Participation> status);

  QLabel *participationIcon = nullptr;
  QLabel *nameLabel = nullptr;
  QString name;
  // The image the icon shows (empty before the first) and how often it was set.
  const QString &iconName() const { return iconName_; }
  int iconChanges() const { return iconChanges_; }

 private:
  std::optional<Participation> status_;
  QString iconName_;
  int iconChanges_ = 0;
};
