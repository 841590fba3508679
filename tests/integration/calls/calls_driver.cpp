// Linked into a core of its own: local API actions that call the calls
// controller's own functions, so that a test can hang up, reject, ignore
// and read the local states of the calls over HTTP.
#include <cstdint>

#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/common/controller/controller_calls.h"
#include "phone/common/model/model.h"

namespace {

error_code local_id_of(action *a, uint32_t *local_id) {
  int64_t value = 0;
  error_code err = action_arg_integer(a, "local_id", &value);
  *local_id = static_cast<uint32_t>(value);
  return err;
}

// {"calls": [{"id", "local_id", "local_state", "state", "ignored"}, ...]}
error_code test_calls(action *a) {
  arbitree_node *list;
  error_code err = arbitree_make_object(a->response);
  if (!err) err = arbitree_add_array_to_object(a->response, &list, "calls");
  for (model_call_t *c = model_get_first_call(); !err && c; c = model_get_next_call(c)) {
    arbitree_node *o;
    err = arbitree_add_object_to_array(list, &o);
    if (!err) err = arbitree_add_integer_to_object(o, "id", c->evsip_id);
    if (!err) err = arbitree_add_integer_to_object(o, "local_id", c->local_id);
    if (!err) err = arbitree_add_string_to_object(o, "local_state", controller_calls_local_state_name(c->local_state));
    if (!err) err = arbitree_add_integer_to_object(o, "state", c->evsip_state);
    if (!err) err = arbitree_add_boolean_to_object(o, "ignored", c->ignored != 0);
  }
  return err;
}

// {"result": the controller's error code}
template <error_code (*operation)(uint32_t)>
error_code on_call(action *a) {
  uint32_t local_id;
  error_code err = local_id_of(a, &local_id);
  if (err) return err;
  err = arbitree_make_object(a->response);
  return err ? err : arbitree_add_integer_to_object(a->response, "result", operation(local_id));
}

error_code hangup(uint32_t local_id) { return controller_calls_hangup(local_id, false); }

error_code test_dial(action *a) {
  const char *uri = nullptr;
  error_code err = action_arg_string_ref(a, "uri", &uri);
  uint32_t local_id = 0;
  if (!err) err = controller_calls_dial_uri(uri, 0, &local_id);
  if (!err) err = arbitree_make_object(a->response);
  if (!err) err = arbitree_add_integer_to_object(a->response, "local_id", local_id);
  return err;
}

action_handler test_calls_handlers[] = {
    {nullptr, "test_calls", test_calls, 0, nullptr},
    {nullptr, "test_dial", test_dial, 0, nullptr},
    {nullptr, "test_hangup", on_call<hangup>, 0, nullptr},
    {nullptr, "test_reject", on_call<controller_calls_reject>, 0, nullptr},
    {nullptr, "test_ignore", on_call<controller_calls_ignore>, 0, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(test_calls, test_calls_handlers)
