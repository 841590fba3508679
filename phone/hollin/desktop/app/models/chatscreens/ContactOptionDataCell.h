#pragma once
// One row of contact options and the rows of a person's details: the label
// of the kind of address (already in the user's language), the address as
// shown, and the number to dial. The rows never read the record; whoever
// handles a click does.

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/UserNumber.h"
#include "phone/hollin/desktop/app/models/Avatar.h"

struct ContactOptionDataCell {
  QString method;
  QString content;
  std::optional<UserNumber> number;  // absent for an e-mail address
  std::optional<bool> isEmail;
};

// The rows of a person as the calls tab's detail pane and the duologue
// sidebar list them: a permanent meeting (avatar kind 10) shows only its
// first number, as its meeting id (none and an error line without
// numbers); anyone else the e-mail address first, when not empty, then
// every number in order, labelled by its type.
std::vector<ContactOptionDataCell> contactOptionRecords(const std::optional<std::string> &email,
                                                        const std::optional<std::vector<UserNumber>> &numbers,
                                                        const std::shared_ptr<Avatar> &avatar);
