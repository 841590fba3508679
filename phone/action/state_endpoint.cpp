// The "endpoint" and "account" parts: the endpoint as the service sees it,
// and who is signed in, from the offline snapshot where the service may not
// have spoken yet.

#include <cstring>

#include "base/json/uri.h"
#include "phone/action/action_state.h"
#include "phone/action/state_offline.h"
#include "phone/action/state_parts.h"
#include "phone/action/state_text.h"
#include "phone/common/controller/controller_device_state.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/model/model.h"
#include "phone/common/provisioning/provisioning.h"

namespace {

// These feature values are tested with state_caller_has while a part is being rendered, so two
// callers can receive different members of the same "endpoint" object. The feature named in a row
// of endpoint_parts belongs to the part as a whole instead.
constexpr int FULL = ACTION_FEATURE_FULL;
constexpr int RAW = ACTION_FEATURE_RAW;
constexpr int HANDSET = ACTION_FEATURE_HANDSET;
constexpr uint32_t FORWARDING_NUMBER = 3;
constexpr int32_t PAGE_DONE = 1;
constexpr int32_t IM_PRESENCE_NONE = 0;
constexpr int32_t IM_PRESENCE_ONLINE = 2;
constexpr int32_t IM_PRESENCE_DND = 4;
// Together with PAGE_DONE this is one of the two provisioning pages on which render_account writes
// its members.
constexpr int32_t PAGE_WELCOME = 8;
constexpr size_t TEXT_SIZE = 1024;
// The service provider's public web site.
constexpr const char *SITE = "https://www.quorvane.com";

// Without a valid uid the member is left out and the call still succeeds, so a reader has to
// accept a missing "user_uid" rather than expect a null. Both parts go through here, which keeps
// the printed form of the uid the same in each.
error_code add_user_uid(arbitree_node *object, const model_owner_t *owner) {
  if (!owner->uid_valid) return ERROR_SUCCESS;
  return arbitree_add_string_to_objectf(object, "user_uid", "%p{qz_user_uid}", owner->uid);
}

error_code render_capabilities(arbitree_node *object) {
  const phone_offline_state_record *s = phone_offline_state();
  // A null says that the capabilities have not been received yet, which differs from an object
  // whose flags are all false.
  if (!s->capabilities_received) return arbitree_add_null_to_object(object, "capabilities");
  arbitree_node *caps = nullptr;
  error_code err = arbitree_add_object_to_object(object, &caps, "capabilities");
  const struct {
    const char *name;
    bool value;
  } flags[] = {{"im", s->im},
               {"attachments", s->attachments},
               {"avatar_upload", s->avatar_upload},
               {"manage_conferences", s->manage_conferences},
               {"timed_dnd", phone_offline_state_timed_dnd()}};
  // Once err is set, the remaining rounds do nothing. That guard also keeps caps from being used
  // when creating the object failed and left it null.
  for (const auto &f : flags) {
    if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(caps, f.name, f.value);
  }
  return err;
}

// Each step runs only while err is still ERROR_SUCCESS, so the first failure stops the writing and
// is what the caller gets back. Members added before the failure stay in the object. Most values
// come from the live phone model, but the user uid and the capabilities come from the offline
// snapshot.
error_code render_endpoint(action *a, arbitree_node *object) {
  const model_phone_t *phone = model_get_phone();
  error_code err = arbitree_add_integer_to_object(object, "id", phone->id);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(object, "serial", phone->serial_number);
  if (err == ERROR_SUCCESS && state_caller_has(a, FULL)) {
    char mac[32];
    model_mac_address_to_str(phone->mac_address, mac, ":", sizeof mac);
    err = arbitree_add_string_to_object_copied(object, "mac_address", mac);
    if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(object, "model", phone->model_text);
    if (err == ERROR_SUCCESS) err = add_user_uid(object, &phone_offline_state()->owner.owner);
  }
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "dnd", phone->dnd != 0);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(object, "forwarding_availability", phone->forwarding_availability);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "forwarding_state", phone->forwarding_state);
  // The number goes with forwarding state 3 alone; in any other state the member is missing, not
  // empty.
  if (err == ERROR_SUCCESS && phone->forwarding_state == FORWARDING_NUMBER)
    err = state_add_plain_text(object, "forwarding_number", phone->forwarding_number);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "missed_calls", phone->missed_calls);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "message_count", phone->message_count);
  if (err == ERROR_SUCCESS && state_caller_has(a, HANDSET)) {
    err = arbitree_add_integer_to_object(object, "offhook_state", phone->offhook_state);
    if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "use_headset", phone->use_headset != 0);
  }
  controller_device_attached device;
  controller_device_get_attached(&device);
  // Type 0 stands for no attached device. Both standby members are then written as false, whatever
  // else the structure holds.
  bool attached = device.type != 0;
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "standby", attached && device.standby);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "tv_standby", attached && device.tv_standby);
  if (err == ERROR_SUCCESS && state_caller_has(a, RAW)) err = render_capabilities(object);
  return err;
}

// A total of 0 is taken as no quota, and the available space is then 0 whatever is used. For
// example, total 100 with 30 used gives 70 and with 130 used gives -30, while total 0 with 30 used
// gives 0 and not -30.
error_code render_quota(arbitree_node *storage, const char *tag, int64_t total, int64_t used) {
  arbitree_node *quota = nullptr;
  error_code err = arbitree_add_object_to_object(storage, &quota, tag);
  // Over quota reads negative: signed arithmetic, never a wrap.
  int64_t available = total == 0 ? 0 : total - used;
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(quota, "total", total);
  return err == ERROR_SUCCESS ? arbitree_add_integer_to_object(quota, "available", available) : err;
}

error_code render_plan(arbitree_node *object) {
  const phone_offline_state_record *s = phone_offline_state();
  const phone_offline_owner *o = &s->owner;
  if (!o->owner.text2_present) return arbitree_add_null_to_object(object, "plan");
  arbitree_node *plan = nullptr, *storage = nullptr;
  error_code err = arbitree_add_object_to_object(object, &plan, "plan");
  // The length is bounded by the size of the array, so a name that fills text2 without a
  // terminator is not read past its end.
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_length(plan, "name", o->owner.text2, strnlen(o->owner.text2, sizeof o->owner.text2));
  if (err != ERROR_SUCCESS) return err;
  // Without the attachments capability the plan keeps its name but its storage is null, and no
  // usage figure is written.
  if (!s->attachments) return arbitree_add_null_to_object(plan, "storage");
  err = arbitree_add_object_to_object(plan, &storage, "storage");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(storage, "user_used", o->user_used);
  if (err != ERROR_SUCCESS) return err;
  // Only one quota is written. The user's own total wins when it is set; otherwise the
  // organisation's figures are used under the tag "org". With user_total 0, org_total 500 and
  // org_used 200, the result is "org" with total 500 and available 300, next to the user's own
  // "user_used".
  if (o->user_total != 0) return render_quota(storage, "user", o->user_total, o->user_used);
  return render_quota(storage, "org", o->org_total, o->org_used);
}

error_code render_org(arbitree_node *object) {
  const model_owner_t *owner = &phone_offline_state()->owner.owner;
  // There are three outcomes: a null when text1 is absent, a guest without a name when it is
  // present but empty, and a named organisation otherwise.
  if (!owner->text1_present) return arbitree_add_null_to_object(object, "org");
  arbitree_node *org = nullptr;
  size_t length = strnlen(owner->text1, sizeof owner->text1);
  error_code err = arbitree_add_object_to_object(object, &org, "org");
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(org, "guest", length == 0);
  if (err == ERROR_SUCCESS && length) err = arbitree_add_string_to_object_length(org, "name", owner->text1, length);
  return err;
}

error_code render_links(arbitree_node *object, const char *username) {
  // This is the same flag that render_plan tests, so "links" and "plan" are null together.
  if (!phone_offline_state()->owner.owner.text2_present) return arbitree_add_null_to_object(object, "links");
  // Percent-encoding can turn one byte into three characters. A username from a TEXT_SIZE buffer
  // has at most 1023 bytes, which gives 3069 characters and a terminator, within these 3072. Keep
  // the factor if TEXT_SIZE changes.
  char email[3 * TEXT_SIZE];
  // A failed encoding does not fail the account part: the upgrade link is still written, with
  // nothing after "email=".
  if (uri_encode(email, username, sizeof email) != ERROR_SUCCESS) email[0] = 0;
  arbitree_node *links = nullptr;
  error_code err = arbitree_add_object_to_object(object, &links, "links");
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_objectf(links, "plans", "%s/app-pricing", SITE);
  // The own contact's mobile number joins once messaging keeps the contact.
  if (err == ERROR_SUCCESS)
    err = arbitree_add_string_to_objectf(links, "upgrade", "%s/app-upgrade?email=%s", SITE, email);
  return err;
}

error_code render_account_dnd(arbitree_node *object) {
  int64_t end = phone_offline_state()->dnd_end_time;
  arbitree_node *dnd = nullptr;
  error_code err = arbitree_add_object_to_object(object, &dnd, "dnd");
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(dnd, "enabled", end > 0);
  // The end time is written only while do-not-disturb is enabled, so "end" never appears beside a
  // false "enabled".
  if (err == ERROR_SUCCESS && end > 0) err = arbitree_add_integer_to_object(dnd, "end", end);
  return err == ERROR_SUCCESS ? arbitree_add_boolean_to_object(dnd, "supported", phone_offline_state_timed_dnd()) : err;
}

// The order of the tests matters: do-not-disturb is reported even while the evsip connection is
// down. After that a missing connection gives none, and only phone status 3 or 4 counts as online.
int32_t im_presence(const model_phone_t *phone) {
  if (phone_offline_state()->dnd_end_time != 0) return IM_PRESENCE_DND;
  if (!controller_evsip_is_connected()) return IM_PRESENCE_NONE;
  return phone->phone_status == 3 || phone->phone_status == 4 ? IM_PRESENCE_ONLINE : IM_PRESENCE_NONE;
}

error_code render_account(action *, arbitree_node *object) {
  int32_t page = provisioning_pasta_get_page();
  // On any other provisioning page this succeeds without adding a member, so being signed out is
  // not treated as an error.
  if (page != PAGE_DONE && page != PAGE_WELCOME) return ERROR_SUCCESS;
  const phone_offline_state_record *s = phone_offline_state();
  const model_owner_t *owner = &s->owner.owner;
  char username[TEXT_SIZE];
  state_signed_in_username(username, sizeof username);
  error_code err = arbitree_add_string_to_object_copied(object, "username", username);
  if (err == ERROR_SUCCESS && owner->avatar_data_present) {
    // UTF-8 needs at most four bytes for a code point, hence the factor of 4.
    char initials[MODEL_TEXT_LEN * 4];
    state_plain_text_utf8(owner->initials, initials, sizeof initials);
    err = state_add_avatar(object, 0, initials, owner->colour, owner->uid_valid ? owner->uid : nullptr);
  }
  static const qz_wchar empty[1] = {0};
  // Without a line the display name is still written, as an empty text, so the member does not
  // come and go with the line.
  if (err == ERROR_SUCCESS) err = state_add_plain_text(object, "display_name", s->line_present ? s->line.name : empty);
  if (err == ERROR_SUCCESS) err = add_user_uid(object, owner);
  // The own contact is not kept until messaging's contact cache is.
  if (err == ERROR_SUCCESS) err = arbitree_add_null_to_object(object, "numbers");
  if (err == ERROR_SUCCESS) err = render_plan(object);
  if (err == ERROR_SUCCESS) err = render_org(object);
  if (err == ERROR_SUCCESS) err = render_links(object, username);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "can_manage_conferences", s->manage_conferences);
  if (err == ERROR_SUCCESS) err = render_account_dnd(object);
  const model_phone_t *phone = model_get_phone();
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "im_presence", im_presence(phone));
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "user_active", phone->user_status);
  return err;
}

// The slot after the render function holds the poll function, as the media parts show. It is null
// for both rows here, so neither part has a check of its own that could report a change.
state_handler endpoint_parts[] = {
    {nullptr, STATE_TYPE_ENDPOINT, "endpoint", ACTION_FEATURE_ENDPOINT, true, render_endpoint, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_ACCOUNT, "account", ACTION_FEATURE_FULL, true, render_account, nullptr, 0, 0, 0, false},
};

}  // namespace

STATE_REGISTER_GROUP(endpoint, endpoint_parts)
