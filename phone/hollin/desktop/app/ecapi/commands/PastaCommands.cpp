/*
 * Builds the sign-in flow's dictionaries and reads the system's locale and time zone for them. The
 * email record looks up the locale as its dictionary is built. The new-user record carries values
 * fixed at construction.
 */
#include "phone/hollin/desktop/app/ecapi/commands/PastaCommands.h"

#include <QLocale>
#include <QTimeZone>

std::string currentLocaleIdentifier() {
  // Under LANG=C the locale has no language the service knows.
  QString name = QLocale::system().name();
  // The || binds tighter than the ?:, so both "C" and an empty name give "en", while "en_GB"
  // passes through.
  return name == "C" || name.isEmpty() ? "en" : name.toStdString();
}

std::string currentTimeZoneIdentifier() { return QTimeZone::systemTimeZoneId().toStdString(); }

JsonBuilder PastaEmailCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName, "email", email);
  dict.set("locale", currentLocaleIdentifier());
  return dict;
}

// Reads zone and locale once, so a later system change doesn't alter this record.
PastaNewUserCommand PastaNewUserCommand::withSystemZone(std::string firstName, std::string secondName) {
  return PastaNewUserCommand(std::move(firstName), std::move(secondName), currentTimeZoneIdentifier(),
                             currentLocaleIdentifier());
}

JsonBuilder PastaNewUserCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName, "firstname", firstName);
  dict.set("secondname", secondName);
  dict.set("timezone", timeZone);
  dict.set("locale", locale);
  return dict;
}

// Passes the page being left, not the one wanted next.
PastaNextPageCommand permissionsDecided() { return PastaNextPageCommand(PROVISIONING_PASTA_PAGE_PERMISSIONS); }

JsonBuilder PastaClearErrorCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName, "old_page", oldPage);
  dict.set("old_user_error", oldUserError);
  dict.set("ok", ok);
  return dict;
}

JsonBuilder PastaInviteCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName);
  JsonArrayWriter list = dict.array("emails");
  // Addresses keep the caller's order, and duplicates are not removed.
  for (const std::string &email : emails) list.add(email);
  return dict;
}

JsonBuilder SignInCommand::toDict() const {
  JsonBuilder dict = actionDict(actionName, "username", username);
  dict.set("password", password);
  return dict;
}
