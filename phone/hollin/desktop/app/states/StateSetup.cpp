// The "setup", "version" and "provisioning" parts.
#include "phone/hollin/desktop/app/states/State.h"
#include "phone/hollin/desktop/app/states/StateDecode.h"

namespace {

// A refusal here refuses the whole provisioning part, since its caller treats the "pasta" object
// as required.
std::optional<State::Provisioning::Pasta> decodePasta(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  State::Provisioning::Pasta p;
  p.page = r.uint32("page");
  p.networkStatus = r.uint32("network_status");
  // e is built before it is known whether "user_error" is an object, so nothing is read through it
  // until r has been checked. Its own failure must be handed to r, because finishRecord looks at r
  // alone.
  JsonViewReader e(r.object("user_error"));
  if (r.ok()) {
    p.userError.counter = e.int64("counter");
    p.userError.error = e.uint32("error");
    if (!e.ok()) r.failNested("user_error", e.failure());
  }
  // 1 and true are taken as true, while an unusable value such as 2 falls back to false without
  // refusing the part.
  p.phoneNumberRequired = r.optionalTruth("phone_number_required").value_or(false);
  p.oldFirstName = r.optionalText("old_first_name");
  p.oldSecondName = r.optionalText("old_second_name");
  p.oldPhoneNumber = r.optionalText("old_phone_number");
  p.oldOrgName = r.optionalText("old_org_name");
  return finishRecord(r, std::move(p), why);
}

}  // namespace

std::optional<State::Setup> State::Setup::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Setup s;
  s.counter = r.int64("counter");
  // The default applies when the key is absent or unreadable; a status of 0 in the document stays
  // 0.
  s.status = r.optionalUInt32("status").value_or(1);
  s.evsipConnected = r.truth("evsip_connected");
  s.dictionaryEntry = r.int64("dictionary_entry");
  s.networkUp = r.truth("network_up");
  s.outOfDate = r.truth("out_of_date");
  s.provisioned = r.truth("provisioned");
  s.upgraded = r.truth("upgraded");
  // Left as none when absent, so that no progress can be told from a progress of 0.
  s.upgradeProgress = r.optionalInt64("upgrade_progress");
  s.upgrade = r.optionalUInt32("upgrade").value_or(0);
  s.upgradeStatus = r.optionalUInt32("upgrade_status").value_or(0);
  return finishRecord(r, std::move(s), why);
}

std::optional<State::Version> State::Version::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Version v;
  v.counter = r.int64("counter");
  v.version = r.int64("version");
  v.versionString = r.text("version_string");
  v.revision = r.int64("revision");
  v.buildStamp = r.text("build_stamp");
  return finishRecord(r, std::move(v), why);
}

std::optional<State::Provisioning> State::Provisioning::decode(const JsonObjectView &json, std::string *why) {
  JsonViewReader r(json);
  Provisioning p;
  p.counter = r.int64("counter");
  p.status = r.uint32("status");
  p.error = r.uint32("error");
  p.type = r.uint32("type");
  p.errorTime = r.int64("error_time");
  p.username = r.optionalText("username");
  p.usernameAutofill = r.optionalText("old_username");
  p.passwordResetLink = r.text("password_reset_link");
  p.cachedCredentials = r.truth("cached_credentials");
  p.organisation = r.optionalText("org_name");
  JsonObjectView pasta = r.object("pasta");
  if (r.ok()) {
    std::string inner;
    // Failures gain one name for each level, so a missing error number reads: in "pasta": in
    // "user_error": missing "error".
    if (std::optional<Pasta> decoded = decodePasta(pasta, &inner)) p.pasta = std::move(*decoded);
    else r.failNested("pasta", inner);
  }
  return finishRecord(r, std::move(p), why);
}
