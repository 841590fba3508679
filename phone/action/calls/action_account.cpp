// The user's own avatar: upload a new picture, or delete the uploaded one.

#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/ecapi/ecapi_common.h"
#include "phone/common/model/model.h"
#include "phone/im/im_avatar_controller.h"

namespace {

// The signed-in owner's avatar key; false (error 7, nothing done) before
// the service has named the owner.
bool owner_key(action *a, im_avatar_key *key) {
  const model_owner_t &owner = model_get_phone()->owner;
  if (!owner.uid_valid) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "no signed-in user");
    return false;
  }
  im_avatar_key_from_uid(key, owner.uid);
  return true;
}

error_code action_account_set_avatar(action *a) {
  im_avatar_key key;
  if (owner_key(a, &key)) qz_im_upload_avatar(a, &key);
  return ERROR_SUCCESS;
}

error_code action_account_unset_avatar(action *a) {
  im_avatar_key key;
  if (owner_key(a, &key)) im_avatar_controller_delete(im_avatar_controller_get(), &key);
  return ERROR_SUCCESS;
}

action_handler action_account_handlers[] = {
    {nullptr, "account_set_avatar", action_account_set_avatar, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "account_unset_avatar", action_account_unset_avatar, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

ACTION_REGISTER_FAMILY(account, action_account_handlers)
