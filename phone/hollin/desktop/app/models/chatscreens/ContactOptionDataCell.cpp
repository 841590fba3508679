/*
 * Builds the list of ways to reach a person or a permanent meeting, choosing by the avatar's type
 * and leaving out what is absent.
 */
#include "phone/hollin/desktop/app/models/chatscreens/ContactOptionDataCell.h"

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/logger/Logger.h"

namespace {
constexpr uint32_t entityConference = 10;
}

std::vector<ContactOptionDataCell> contactOptionRecords(const std::optional<std::string> &email,
                                                        const std::optional<std::vector<UserNumber>> &numbers,
                                                        const std::shared_ptr<Avatar> &avatar) {
  std::vector<ContactOptionDataCell> rows;
  // Without an avatar the record is treated as a person. A meeting returns inside this branch, so
  // its e-mail address and further numbers are not shown.
  if (avatar && avatar->type() == entityConference) {
    if (numbers && !numbers->empty()) {
      const UserNumber &first = numbers->front();
      rows.push_back({l10n::localized(QStringLiteral("contact_number_meetingId")),
                      QString::fromStdString(first.displayNumber), first, false});
    } else {
      logError("VIEWMODEL", "reloadContactOptions()", "Expected conference to have at least one number!");
    }
    return rows;
  }
  if (email && !email->empty())
    rows.push_back({l10n::localized(QStringLiteral("contact_number_email")), QString::fromStdString(*email),
                    std::nullopt, true});
  // An address and two numbers give three rows; with neither the result is empty. The whole number
  // is kept beside its display text for dialling.
  if (numbers)
    for (const UserNumber &n : *numbers)
      rows.push_back({l10n::contactNumberLabel(n.type), QString::fromStdString(n.displayNumber), n, false});
  return rows;
}
