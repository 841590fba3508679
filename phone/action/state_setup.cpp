// The "setup", "network" and "provisioning" parts: how far the core is from
// being ready, and the sign-in pages.

#include <cstring>

#include "phone/action/action_state.h"
#include "phone/action/state_offline.h"
#include "phone/action/state_parts.h"
#include "phone/action/state_setup.h"
#include "phone/action/state_text.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/model/model.h"
#include "phone/common/networking/networking.h"
#include "phone/common/provisioning/pasta.h"
#include "phone/common/provisioning/provisioning.h"
#include "phone/common/desktop/white_label.h"
#include "phone/common/upgrade/controller_upgrade.h"
#include "phone/dictionary/dictionary.h"

namespace {

// Goes out as the dictionary entry while provisioning is busy. Through state_setup_status it gives
// 342 - 310 = 32, the same 32 that state_setup_render sets by hand for that case, so the two have
// to change together.
constexpr uint32_t ENTRY_STARTING = 342;
constexpr uint32_t ENTRY_OUT_OF_DATE = 370;
constexpr int32_t PROVISIONING_BUSY = 1;
constexpr int32_t PROVISIONING_DONE = 3;
constexpr int32_t PAGE_EMAIL = 2;
constexpr int32_t PAGE_USER_DETAIL = 5;
constexpr int32_t PAGE_PHONE_NUMBER = 6;
constexpr int32_t PAGE_ORG_DETAIL = 7;
constexpr int32_t PAGE_INCOMPATIBLE = 13;
constexpr size_t TEXT_SIZE = 1024;

// Takes one snapshot of the live modules for state_setup_render. The memset comes first because
// several fields are filled only under a condition; the skipped ones must read as entry 0, empty
// argument and progress 0.
void gather_setup(state_setup_inputs *in) {
  memset(in, 0, sizeof *in);
  in->network_up = networking_is_configured();
  in->provisioning_status = provisioning_get_status();
  in->upgraded = controller_upgrade_finished();
  in->evsip_connected = controller_evsip_is_connected();
  // Networking here has neither an error nor a status line: its entry stays 0.
  if (in->network_up && in->provisioning_status == PROVISIONING_DONE) {
    // Only the first unmet step is asked for its message: the upgrade, then evsip once the upgrade
    // is finished. state_setup_render picks its entry in the same order, so a change to one order
    // needs the same change in the other.
    if (!in->upgraded) {
      controller_upgrade_get_osd_msg(1, sizeof in->upgrade_argument, &in->upgrade_entry, in->upgrade_argument);
    } else if (!in->evsip_connected) {
      // The call needs somewhere to put its arguments, but they are dropped: for an evsip entry
      // the rendered argument stays empty.
      const void *args = nullptr;
      controller_evsip_get_osd_msg(1, 0, &in->evsip_entry, &args);
    }
  }
  in->upgrading = controller_upgrade_is_upgrading();
  if (in->upgrading) in->upgrade_progress = controller_upgrade_get_progress();
  // Zero means no upgrade error to state_setup_render, and it has to hold if the call below leaves
  // the entry untouched. The result of that call is not looked at.
  in->upgrade_error_entry = 0;
  controller_upgrade_get_error_msg(&in->upgrade_error_entry);
}

error_code render_setup(action *, arbitree_node *object) {
  state_setup_inputs in;
  gather_setup(&in);
  return state_setup_render(&in, object);
}

error_code render_network(action *, arbitree_node *object) {
  const model_phone_t *phone = model_get_phone();
  // A room system's adapter owns the network port: its address is ours.
  if (phone->room_system_steps[0] != UINT32_MAX)
    return arbitree_add_string_to_objectf(object, "ip", "%p{ip}", &phone->room_system_steps[0]);
  return arbitree_add_string_to_objectf(object, "ip", "%p{qz_sock_addr:ip}", &phone->network_connection.source);
}

// A null or empty text counts as success and adds nothing, so callers can chain it and readers see
// the member missing instead of blank.
error_code add_if_not_empty(arbitree_node *object, const char *tag, const char *text) {
  return text && text[0] ? arbitree_add_string_to_object_copied(object, tag, text) : ERROR_SUCCESS;
}

// Adds the "pasta" object: the members common to every page first, then the values entered earlier
// that the current page can prefill. The first failure ends the chain and is returned; members
// added before it are not taken back here.
error_code render_pasta(arbitree_node *provisioning) {
  int32_t page = provisioning_pasta_get_page();
  // A required firmware upgrade that has not finished overrides the module's own page. The switch
  // below uses the overridden value, so page 13 falls to the default case and carries no prefilled
  // values.
  if (!controller_upgrade_finished() && controller_upgrade_fw_upgrade_required()) page = PAGE_INCOMPATIBLE;
  arbitree_node *pasta = nullptr, *user_error = nullptr;
  error_code err = arbitree_add_object_to_object(provisioning, &pasta, "pasta");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(pasta, "page", page);
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(pasta, "network_status", provisioning_pasta_get_network_status());
  if (err == ERROR_SUCCESS) err = arbitree_add_object_to_object(pasta, &user_error, "user_error");
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(user_error, "error", provisioning_pasta_get_error());
  if (err == ERROR_SUCCESS)
    err = arbitree_add_integer_to_object(user_error, "counter", provisioning_pasta_get_error_counter());
  if (err != ERROR_SUCCESS) return err;
  const pasta_user_detail *user = provisioning_pasta_get_user_detail();
  switch (page) {
    case PAGE_EMAIL: {
      const qz_wchar *last = provisioning_pasta_get_last_username();
      // Having no earlier username is normal, so the member is left out and the call still
      // succeeds.
      if (!last) return ERROR_SUCCESS;
      char text[TEXT_SIZE];
      state_plain_text_utf8(last, text, sizeof text);
      // The text lives in a local buffer that is gone after the return, hence the copying variant.
      // Unlike the values of the other pages, this one is added to the provisioning object and not
      // to pasta.
      return arbitree_add_string_to_object_copied(provisioning, "old_username", text);
    }
    case PAGE_USER_DETAIL:
      if (!user) return ERROR_SUCCESS;
      err = add_if_not_empty(pasta, "old_first_name", user->first_name);
      return err == ERROR_SUCCESS ? add_if_not_empty(pasta, "old_second_name", user->second_name) : err;
    case PAGE_PHONE_NUMBER:
      err = arbitree_add_boolean_to_object(pasta, "phone_number_required", provisioning_pasta_phone_number_required());
      // Without user details the condition is false and err is returned, which is then success or
      // the failure of the line above.
      return err == ERROR_SUCCESS && user ? add_if_not_empty(pasta, "old_phone_number", user->phone_number) : err;
    case PAGE_ORG_DETAIL: {
      const pasta_org_detail *org = provisioning_pasta_get_org_detail();
      return org ? add_if_not_empty(pasta, "old_org_name", org->name) : ERROR_SUCCESS;
    }
    default:
      return ERROR_SUCCESS;
  }
}

error_code render_provisioning(action *, arbitree_node *object) {
  // Read once, so that the published status and the later test for "active_reason" cannot disagree
  // within one rendering.
  int32_t status = provisioning_get_status();
  // The duration is turned into seconds before the subtraction, so clock_offset has to be in
  // seconds too.
  int64_t error_time =
      qz_dur_to_secs(provisioning_get_error_time()) - phone_offline_state()->clock_offset;
  error_code err = arbitree_add_integer_to_object(object, "status", status);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "error", provisioning_get_error());
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "type", provisioning_get_type());
  if (err == ERROR_SUCCESS)
    err = arbitree_add_boolean_to_object(object, "cached_credentials", provisioning_cached_credentials());
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "error_time", error_time);
  if (err == ERROR_SUCCESS && status == PROVISIONING_BUSY)
    err = arbitree_add_integer_to_object(object, "active_reason", provisioning_get_active_reason());
  char username[TEXT_SIZE];
  state_signed_in_username(username, sizeof username);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(object, "username", username);
  // The reset page is served over https only.
  const char *locale = dictionary_get_locale();
  // A missing portal or locale is replaced by an empty string below, because a null pointer must
  // not reach %s.
  const char *portal = evsip_option_text("portal_url");
  if (err == ERROR_SUCCESS)
    err = arbitree_add_string_to_objectf(object, "password_reset_link",
                                         "https://%s/hollinlinks/resetpassword?lang=%s&wl=%s",
                                         portal ? portal : "", locale ? locale : "",
                                         white_label_get_identifier());
  if (err == ERROR_SUCCESS) err = add_if_not_empty(object, "org_name", provisioning_get_org_name());
  return err == ERROR_SUCCESS ? render_pasta(object) : err;
}

state_handler setup_parts[] = {
    {nullptr, STATE_TYPE_SETUP, "setup", ACTION_FEATURE_FULL, true, render_setup, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_NETWORK, "network", ACTION_FEATURE_BASIC, true, render_network, nullptr, 0, 0, 0, false},
    {nullptr, STATE_TYPE_PROVISIONING, "provisioning", ACTION_FEATURE_SIGN_IN, true, render_provisioning,
     nullptr, 0, 0, 0, false},
};

}  // namespace

void state_signed_in_username(char *out, size_t size) {
  const qz_wchar *name = provisioning_get_username();
  // Falls back to the model's local user name when provisioning has none, whether that shows as a
  // null pointer or as an empty string.
  if (!name || !name[0]) name = model_get_phone()->local.user_name;
  state_plain_text_utf8(name, out, size);
}

// Maps a dictionary entry to a status number in bands: 312 to 398 give 2 to 88, 399 gives 90, and
// 400 to 406 give 92 to 98, so 89 and 91 are never produced. Entry 0 means no message and keeps
// the caller's default; any other entry gives 1.
int32_t state_setup_status(uint32_t entry, int32_t default_status) {
  if (entry == 0) return default_status;
  if (entry >= 312 && entry <= 398) return static_cast<int32_t>(entry) - 310;
  if (entry == 399) return 90;
  if (entry >= 400 && entry <= 406) return static_cast<int32_t>(entry) - 308;
  return 1;
}

// Works from the snapshot alone and asks no live module, so equal inputs give equal members. The
// chain below finds the first unmet step in the order network, provisioning, upgrade, evsip, and
// only that step supplies the entry.
error_code state_setup_render(const state_setup_inputs *in, arbitree_node *object) {
  uint32_t entry = 0;
  const char *argument = "";
  int32_t status = 1;
  bool provisioned = in->provisioning_status == PROVISIONING_DONE;
  if (!in->network_up) {
    entry = in->network_entry;
  } else if (!provisioned) {
    bool busy = in->provisioning_status == PROVISIONING_BUSY;
    entry = busy ? ENTRY_STARTING : 0;
    status = busy ? 32 : 1;
  } else if (!in->upgraded) {
    entry = in->upgrade_entry;
    argument = in->upgrade_argument;
  } else if (!in->evsip_connected) {
    entry = in->evsip_entry;
  } else {
    // Everything is ready: entry stays 0, so the mapping below hands this 0 back unchanged. An
    // unmet step without a message also has entry 0 but keeps the default status 1.
    status = 0;
  }
  // The provisioning branch has already chosen its status together with its entry, so it is left
  // out of the mapping.
  if (!in->network_up || provisioned) status = state_setup_status(entry, status);

  error_code err = arbitree_add_boolean_to_object(object, "network_up", in->network_up);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "provisioned", provisioned);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "upgraded", in->upgraded);
  if (err == ERROR_SUCCESS) err = arbitree_add_boolean_to_object(object, "evsip_connected", in->evsip_connected);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "status", status);
  if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(object, "dictionary_entry", entry);
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(object, "dictionary_entry_arg", argument);
  if (err == ERROR_SUCCESS && in->upgrading)
    err = arbitree_add_integer_to_object(object, "upgrade_progress", in->upgrade_progress);
  if (err != ERROR_SUCCESS) return err;
  // With no upgrade error, "upgrade_error" is left out, while "out_of_date" is still written as
  // false.
  if (in->upgrade_error_entry == 0) return arbitree_add_boolean_to_object(object, "out_of_date", false);
  // Entry 370 gives "hollin_out_of_date" and true; any other nonzero entry gives "unknown" and
  // false.
  bool out_of_date = in->upgrade_error_entry == ENTRY_OUT_OF_DATE;
  err = arbitree_add_string_to_object(object, "upgrade_error", out_of_date ? "hollin_out_of_date" : "unknown");
  return err == ERROR_SUCCESS ? arbitree_add_boolean_to_object(object, "out_of_date", out_of_date) : err;
}

STATE_REGISTER_GROUP(setup, setup_parts)
