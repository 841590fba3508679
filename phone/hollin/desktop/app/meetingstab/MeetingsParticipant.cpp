/*
 * Turns one participant into a row with a name and a reply icon. configure() picks the name, maps
 * the reply text to a Participation and passes it to setStatus(), which changes the icon only for
 * a known reply that differs from the status held before.
 */
#include "phone/hollin/desktop/app/meetingstab/MeetingsParticipant.h"

#include <QHBoxLayout>
#include <QIcon>

#include "phone/hollin/desktop/app/images/NamedImages.h"

std::optional<Participation> participationFrom(const std::string &reply) {
  if (reply == "none") return Participation::none;
  if (reply == "notAttending") return Participation::notAttending;
  if (reply == "maybe") return Participation::maybe;
  if (reply == "attending") return Participation::attending;
  return std::nullopt;
}

QString participationImageName(Participation participation) {
  switch (participation) {
    case Participation::none:
      return QStringLiteral("meetingParticipantsNoResponse");
    case Participation::notAttending:
      return QStringLiteral("meetingParticipantsNotAttending");
    case Participation::maybe:
      return QStringLiteral("meetingParticipantsMaybe");
    case Participation::attending:
      return QStringLiteral("meetingParticipantsAttending");
  }
  // Reached only by a value outside the enumeration; it gives an empty name.
  return {};
}

MeetingsParticipant::MeetingsParticipant(QWidget *parent) : QWidget(parent) {
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 2, 0, 2);
  layout->setSpacing(8);
  participationIcon = new QLabel(this);
  participationIcon->setFixedSize(16, 16);
  nameLabel = new QLabel(this);
  nameLabel->setTextFormat(Qt::PlainText);
  layout->addWidget(participationIcon);
  layout->addWidget(nameLabel, 1);
}

MeetingsParticipant *MeetingsParticipant::make(QWidget *parent) { return new MeetingsParticipant(parent); }

void MeetingsParticipant::configure(const ConferenceParticipant &participant) {
  // Both names are needed: a participant with only a first name is shown by address.
  if (participant.firstName && participant.lastName)
    name = QString::fromStdString(*participant.firstName + " " + *participant.lastName);
  else
    name = QString::fromStdString(participant.email);
  nameLabel->setText(name);
  setStatus(participationFrom(participant.reply));
}

// An unknown reply is stored as no status although the icon stays. Attending, unknown, attending
// therefore sets the image twice: the third call compares against the empty status, not against
// the icon shown.
void MeetingsParticipant::setStatus(std::optional<Participation> status) {
  std::optional<Participation> old = status_;
  status_ = status;
  if (!status || old == status) return;
  iconName_ = participationImageName(*status);
  iconChanges_++;
  participationIcon->setPixmap(namedImage(iconName_, QSize(16, 16)));
  markImageName(participationIcon, iconName_);
}
