// The actions of the local API's own spine: help, state and auth.

#include <cstring>

#include "phone/action/action.h"
#include "phone/action/action_auth.h"
#include "phone/action/action_error.h"
#include "phone/action/action_state.h"

namespace {

action_handler action_help_handlers[] = {{nullptr, "help", action_help, ACTION_FEATURE_BASIC, nullptr}};
// The two rows differ in access: a client with only the basic bit finds "state" in the help list,
// but not "state_update".
action_handler action_state_handlers[] = {
    {nullptr, "state", action_state, ACTION_FEATURE_BASIC, nullptr},
    {nullptr, "state_update", action_state_force_update, ACTION_FEATURE_FULL, nullptr},
};
action_handler action_auth_handlers[] = {{nullptr, "auth", action_auth, ACTION_FEATURE_BASIC, nullptr}};

}  // namespace

ACTION_REGISTER_FAMILY(help, action_help_handlers)
ACTION_REGISTER_FAMILY(state, action_state_handlers)
ACTION_REGISTER_FAMILY(auth, action_auth_handlers)

error_code action_help(action *a) {
  error_code err = arbitree_make_array(a->response);
  for (size_t i = 0, n = action_handler_count(); err == ERROR_SUCCESS && i < n; i++) {
    const action_handler *row = action_handler_at(i);
    // Lists a name only if the client's feature mask has the row's bit: feature_bit is a bit
    // number, so 17 tests 0x20000. The 64-bit constant keeps shifts of 32 and more valid.
    if (a->features & (1ull << row->feature_bit)) err = arbitree_add_string_to_array(a->response, row->name);
  }
  // Rows come in the table's order, so sorting makes the answer independent of it.
  if (err == ERROR_SUCCESS) err = arbitree_sort(a->response, arbitree_compare_string);
  return err;
}

