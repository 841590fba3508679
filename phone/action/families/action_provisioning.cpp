// Provisioning controls: sign out, quiesce and resume, reconnect, the room
// adapter's MAC address, and the two sign-in forms this build does not have.

#include <cctype>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/action_state.h"
#include "phone/action/families/action_settings.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/provisioning/provisioning.h"
#include "phone/common/provisioning/provisioning_pages.h"

namespace {

// Runs each control in a single step: the handler reads its arguments, checks the current state
// where that matters, and calls the provisioning, model or connection code. Failures are put on
// the action with action_set_error, while the handlers themselves return ERROR_SUCCESS, so the
// return value does not tell whether the control worked. Sign-out also reaches into the settings
// family to delete the stored preferences.
constexpr size_t QCC_DIGITS = 12;

// Gives 0 to 15, or -1 for any other character: 'F' becomes 'f' and then 5 + 10 = 15, while 'g'
// gives -1. The cast to unsigned char is needed because tolower is undefined for negative values
// other than EOF.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

error_code action_provision(action *a) {
  char qcc[QCC_DIGITS + 1];
  if (action_arg_string(a, "qcc", qcc, sizeof qcc) != ERROR_SUCCESS) return ERROR_SUCCESS;
  // The length is tested first, so the loop runs only over a text of exactly 12 characters and
  // stops at the first one that is no digit. A well-formed code still ends in an error, but one
  // about the state and not the argument.
  bool digits = strlen(qcc) == QCC_DIGITS;
  for (size_t i = 0; digits && i < QCC_DIGITS; i++) digits = qcc[i] >= '0' && qcc[i] <= '9';
  if (!digits) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid QCC: must be exactly 12 digits");
  } else {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "provisioning already in progress");
  }
  return ERROR_SUCCESS;
}

error_code action_signin(action *a) {
  qz_wchar user[255], password[255];
  // The password is read only when the user name was accepted. Neither value is used further: two
  // good arguments lead to the state error with the current status.
  if (action_arg_string32(a, "username", user, 255) == ERROR_SUCCESS &&
      action_arg_string32(a, "password", password, 255) == ERROR_SUCCESS) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "provisioning not inactive [status %d]", provisioning_get_status());
  }
  memset(password, 0, sizeof password);
  return ERROR_SUCCESS;
}

error_code action_signout(action *) {
  kv_store_async *store = model_get_phone()->settings_store;
  // A refused deletion is logged by the called function and does not stop the sign-out. Without a
  // store there is nothing to delete.
  if (store) action_settings_clear_all(store);
  provisioning_sign_out();
  // The page is now the e-mail page. A core given its service directly
  // never passes through provisioning again, so without these pushes a
  // client that read the signed-in page just before would keep it.
  state_update_push_by_type(STATE_TYPE_PROVISIONING);
  state_update_push_by_type(STATE_TYPE_ACCOUNT);
  return ERROR_SUCCESS;
}

error_code action_provisioning_quiesce(action *) {
  provisioning_quiesce();
  return ERROR_SUCCESS;
}

error_code action_provisioning_dequiesce(action *a) {
  // Read once, so that the status tested is also the one shown in the message.
  int status = provisioning_get_status();
  if (status != PROVISIONING_STATUS_QUIESCED) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "not quiesced [status %d]", status);
    return ERROR_SUCCESS;
  }
  provisioning_dequiesce();
  return ERROR_SUCCESS;
}

// Stored for the next start only: nothing here reconfigures the network.
error_code action_set_zel_mac_address(action *a) {
  char text[32];
  if (action_arg_string(a, "mac_address", text, sizeof text) != ERROR_SUCCESS) return ERROR_SUCCESS;
  uint8_t mac[6];
  size_t digits = 0;
  bool valid = true;
  // Colons are skipped wherever they stand, so "a1:b2" and "a1b2" read alike. The first digit of a
  // pair sets the high half of the byte and the second adds the low half: 'a' gives 0xA0, then '1'
  // makes it 0xA1. A 13th digit is refused before it could index past mac[5].
  for (const char *p = text; *p && valid; p++) {
    if (*p == ':') continue;
    int v = hex_value(*p);
    valid = v >= 0 && digits < 2 * sizeof mac;
    if (!valid) break;
    if (digits % 2 == 0) {
      mac[digits / 2] = static_cast<uint8_t>(v << 4);
    } else {
      mac[digits / 2] |= static_cast<uint8_t>(v);
    }
    digits++;
  }
  // Fewer than 12 digits would leave part of `mac` unset, so the count must match exactly.
  if (!valid || digits != 2 * sizeof mac) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid MAC address");
    return ERROR_SUCCESS;
  }
  QZ_INFO(DEBUG_ACTION, "Set Zel MAC address to %p{mac_address}.", mac);
  model_local_settings_t &local = model_get_phone()->local;
  local.auto_discovery = 0;
  local.provisioning_ip = 0xFFFFFFFFu;
  memcpy(local.zel_mac, mac, sizeof mac);
  // Saving comes after all three fields are changed, so that they are stored together.
  model_settings_save_to_mmc();
  return ERROR_SUCCESS;
}

error_code action_reconnect(action *) {
  controller_evsip_restart();
  return ERROR_SUCCESS;
}

action_handler action_provisioning_handlers[] = {
    {nullptr, "provision", action_provision, ACTION_FEATURE_PROVISION, nullptr},
    {nullptr, "signin", action_signin, ACTION_FEATURE_SIGN_IN, nullptr},
    {nullptr, "signout", action_signout, ACTION_FEATURE_SIGN_IN, nullptr},
    {nullptr, "provisioning_quiesce", action_provisioning_quiesce, ACTION_FEATURE_SIGN_IN, nullptr},
    {nullptr, "provisioning_dequiesce", action_provisioning_dequiesce, ACTION_FEATURE_SIGN_IN, nullptr},
    {nullptr, "set_zel_mac_address", action_set_zel_mac_address, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "reconnect", action_reconnect, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(provisioning, action_provisioning_handlers)
