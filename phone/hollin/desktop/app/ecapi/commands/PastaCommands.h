#pragma once
// The sign-in flow the core runs ("pasta"): each record reports what the
// user did on the page shown; the core decides the next page. The page
// records carry the page being left so the core can refuse a stale one.

#include <cstdint>
#include <string>
#include <vector>

#include "phone/hollin/desktop/app/ecapi/commands/CommandShapes.h"

// provisioning_pasta_page values the screens send as constants.
enum : uint32_t {
  PROVISIONING_PASTA_PAGE_EMAIL = 2,
  PROVISIONING_PASTA_PAGE_WELCOME = 8,
  PROVISIONING_PASTA_PAGE_PERMISSIONS = 14,
};

// The identifiers the core is given: the system locale ("en_GB"; "en" when
// none is set, as under LANG=C) and the system time zone ("Europe/London").
std::string currentLocaleIdentifier();
std::string currentTimeZoneIdentifier();

// "locale" is read when the dictionary is built, not kept in the record.
class PastaEmailCommand : public EcapiCommandRecord<PastaEmailCommand> {
 public:
  explicit PastaEmailCommand(std::string email, std::string action = "pasta_email")
      : actionName(std::move(action)), email(std::move(email)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string email;
};

// The code never reaches the log (the send path withholds "code").
class PastaActivateCommand : public EcapiCommandRecord<PastaActivateCommand> {
 public:
  explicit PastaActivateCommand(std::string code, std::string action = "pasta_activate")
      : actionName(std::move(action)), code(std::move(code)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "code", code); }
  std::string actionName;
  std::string code;
};

class PastaResendEmailCommand : public ActionOnlyCommand<PastaResendEmailCommand> {
 public:
  explicit PastaResendEmailCommand(std::string action = "pasta_resend_email") : ActionOnlyCommand(std::move(action)) {}
};

class PastaNewUserCommand : public EcapiCommandRecord<PastaNewUserCommand> {
 public:
  PastaNewUserCommand(std::string firstName, std::string secondName, std::string timeZone, std::string locale,
                      std::string action = "pasta_new_user")
      : actionName(std::move(action)), firstName(std::move(firstName)), secondName(std::move(secondName)),
        timeZone(std::move(timeZone)), locale(std::move(locale)) {}
  // As the user-details page makes it: this system's time zone and locale.
  static PastaNewUserCommand withSystemZone(std::string firstName, std::string secondName);
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string firstName, secondName, timeZone, locale;
};

class PastaNewOrgCommand : public EcapiCommandRecord<PastaNewOrgCommand> {
 public:
  explicit PastaNewOrgCommand(std::string name, std::string action = "pasta_new_org")
      : actionName(std::move(action)), name(std::move(name)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "org_name", name); }
  std::string actionName;
  std::string name;
};

template <class Self>
class PastaPageCommand : public EcapiCommandRecord<Self> {
 public:
  PastaPageCommand(uint32_t oldPage, std::string action) : actionName(std::move(action)), oldPage(oldPage) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "old_page", oldPage); }
  std::string actionName;
  uint32_t oldPage;  // provisioning_pasta_page
};

class PastaNextPageCommand : public PastaPageCommand<PastaNextPageCommand> {
 public:
  explicit PastaNextPageCommand(uint32_t oldPage, std::string action = "pasta_next_page")
      : PastaPageCommand(oldPage, std::move(action)) {}
};

class PastaPreviousPageCommand : public PastaPageCommand<PastaPreviousPageCommand> {
 public:
  explicit PastaPreviousPageCommand(uint32_t oldPage, std::string action = "pasta_back")
      : PastaPageCommand(oldPage, std::move(action)) {}
};

// The page's camera and microphone permissions: this platform asks for
// none, so they count as decided and the sign-in window moves past the
// permissions page at once.
PastaNextPageCommand permissionsDecided();

class PastaClearErrorCommand : public EcapiCommandRecord<PastaClearErrorCommand> {
 public:
  PastaClearErrorCommand(uint32_t oldPage, uint32_t oldUserError, bool ok, std::string action = "pasta_clear_error")
      : actionName(std::move(action)), oldPage(oldPage), oldUserError(oldUserError), ok(ok) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  uint32_t oldPage;       // provisioning_pasta_page
  uint32_t oldUserError;  // provisioning_pasta_error
  bool ok;
};

class PastaSignOutCommand : public ActionOnlyCommand<PastaSignOutCommand> {
 public:
  explicit PastaSignOutCommand(std::string action = "signout") : ActionOnlyCommand(std::move(action)) {}
};

class PastaInviteCommand : public EcapiCommandRecord<PastaInviteCommand> {
 public:
  explicit PastaInviteCommand(std::vector<std::string> emails, std::string action = "pasta_invite")
      : actionName(std::move(action)), emails(std::move(emails)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::vector<std::string> emails;
};

class PastaSetPhoneCommand : public EcapiCommandRecord<PastaSetPhoneCommand> {
 public:
  explicit PastaSetPhoneCommand(std::string phone, std::string action = "pasta_set_phone")
      : actionName(std::move(action)), phone(std::move(phone)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "phone_number", phone); }
  std::string actionName;
  std::string phone;
};

// Signing in by user name and password, for a provisioning kind that
// takes them; the core's "signin". No screen builds it. The password
// never reaches the log (the send path withholds "password").
class SignInCommand : public EcapiCommandRecord<SignInCommand> {
 public:
  SignInCommand(std::string username, std::string password, std::string action = "signin")
      : actionName(std::move(action)), username(std::move(username)), password(std::move(password)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override;
  std::string actionName;
  std::string username;
  std::string password;
};

// A colleague invited from the account screen.
class InviteCommand : public EcapiCommandRecord<InviteCommand> {
 public:
  explicit InviteCommand(std::string email, std::string action = "invite")
      : actionName(std::move(action)), email(std::move(email)) {}
  const std::string &action() const override { return actionName; }
  JsonBuilder toDict() const override { return actionDict(actionName, "email", email); }
  std::string actionName;
  std::string email;
};
