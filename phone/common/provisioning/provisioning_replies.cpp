// The configuration server's replies to the sign-up requests: each moves the
// state machine on by the reply's result and keeps what the reply carried.
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/common/logging/logging.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/provisioning/provisioning_internal.h"
#include "phone/common/provisioning/provisioning_parse.h"

namespace pe = provisioning_pasta_errors;

namespace {

// The first and second 503 in a row each set short_backoff_end 200 ms ahead and enter the short
// backoff state; the third shows the unavailable error and goes to the input state. common_results
// clears the count on a reply that is neither a 503 nor a failed connection, so a failed
// connection between two 503s does not restart the count.
void handle_service_unavailable() {
  QZ_WARN(DEBUG_PASTA, "PASTA: service unavailable");
  login_state.unavailable_count++;
  if (login_state.unavailable_count <= 2) {
    QZ_INFO(DEBUG_PASTA, "Short-term backoff %d/%d after PASTA 503 service unavailable", login_state.unavailable_count,
            2);
    prov.short_backoff_end = provisioning_now() + qz_dur_from_ms(200);
    next_state(PROVISIONING_PASTA_SHORT_BACKOFF);
    return;
  }
  QZ_WARN(DEBUG_PASTA, "Too many 503 retries");
  provisioning_set_user_error(pe::PROVISIONING_PASTA_ERROR_UNAVAILABLE);
  next_state(PROVISIONING_PASTA_INPUT_NEEDED);
}

void destroy_connection_later(void *connection) {
  pasta_connection_destroy(static_cast<pasta_connection *>(connection));
}

// The two results every callback handles alike; true when handled.
bool common_results(pasta_request *r) {
  if (r->result == PASTA_SERVICE_UNAVAILABLE) {
    handle_service_unavailable();
    return true;
  }
  if (r->result == PASTA_CONNECTION_FAILED) {
    if (login_state.connection) {
      // The pointer is moved out and cleared before the destruction is scheduled, so login_state
      // holds no connection that is due to go. The destruction itself runs from the loop, not
      // inside this reply callback.
      pasta_connection *c = login_state.connection;
      login_state.connection = nullptr;
      if (qzloop_callback_schedule(ploop_get(), destroy_connection_later, c) != ERROR_SUCCESS)
        QZ_ERROR(DEBUG_PASTA, "Cannot defer the connection's destruction");
    }
    prov.address_changed = false;
    provisioning_fail(PROVISIONING_ERROR_REQUEST);
    return true;
  }
  // Reached by successes and ordinary refusals alike: either shows the service answered, so a
  // later 503 gets its two short retries again.
  login_state.unavailable_count = 0;
  return false;
}

// A redirect of the reply, if any: true when it moved the state.
bool follow_redirect(pasta_request *r) {
  // Starts as failed, so a reply that leaves the result unset is not taken for a redirect.
  provisioning_reply result = PROVISIONING_REPLY_FAILED;
  arbitree_node *root = r->arena ? arbitree_get_root(&r->tree) : nullptr;
  if (!root || arbitree_get_type(root) != ARBITREE_OBJECT || !redirection_response(root, &result)) return false;
  // An address can be contacted at once, so sign-up restarts directly; a name has to go through
  // the resolving state first.
  if (result == PROVISIONING_REPLY_REDIRECT_ADDRESS) {
    next_state(PROVISIONING_PASTA_START);
    return true;
  }
  if (result == PROVISIONING_REPLY_REDIRECT_NAME) {
    next_state(PROVISIONING_RESOLVE_CONFIG_SERVER);
    return true;
  }
  return false;
}

// Finishes a successful activation or new-user request by reading the configuration out of the
// same reply. The settings are saved and the success recorded before parsing, so both stand even
// if the configuration is then refused.
void request_success_finish(pasta_request *r) {
  model_settings_save_to_mmc();
  provisioning_record_success();
  provisioning_reply result = parse_response(r->arena ? arbitree_get_root(&r->tree) : nullptr);
  // Only OK is accepted here: a redirect result ends in the failure below, unlike in
  // provisioning_settings_callback, which follows it.
  if (result == PROVISIONING_REPLY_OK) {
    next_state(PROVISIONING_PASTA_FINISHED);
    return;
  }
  QZ_WARN(DEBUG_PASTA, "Unexpected response to activate request: %d.", result);
  // Replaces the ERROR_SUCCESS that the callers set just before calling, which is why they must
  // set it before this method and not after.
  provisioning_set_user_error(pe::ERROR_INTERNAL);
  pasta_reset();
  provisioning_fail(PROVISIONING_ERROR_RESPONSE);
}

// The sign-up fields; false when a sign-up reply lacks its user status.
bool handle_signup_common_fields(pasta_request *r, bool signup) {
  // Each known status sets all three flags, so nothing is left over from an earlier reply. For
  // example, a new guest after a new org turns guest on and new_org off, while new_user stays
  // true.
  switch (r->user_status) {
    case PASTA_USER_STATUS_EXISTING:
      QZ_INFO(DEBUG_PASTA, "Pasta signup matched existing user.");
      login_state.new_user = login_state.new_org = login_state.guest = false;
      break;
    case PASTA_USER_STATUS_NEW_ORG:
      QZ_INFO(DEBUG_PASTA, "Pasta signup needs new org.");
      login_state.new_user = login_state.new_org = true;
      login_state.guest = false;
      break;
    case PASTA_USER_STATUS_NEW_GUEST:
      QZ_INFO(DEBUG_PASTA, "Pasta signup needs new guest.");
      login_state.new_user = login_state.guest = true;
      login_state.new_org = false;
      break;
    case PASTA_USER_STATUS_NEW_USER:
      QZ_INFO(DEBUG_PASTA, "Pasta signup needs new user.");
      login_state.new_user = true;
      login_state.new_org = login_state.guest = false;
      break;
    // Without a status the flags keep their earlier values. A sign-up cannot go on like that, as
    // the flags choose its next page, and it returns before the token and organisation name are
    // touched; other replies carry on.
    case PASTA_USER_STATUS_NONE:
      if (signup) {
        QZ_WARN(DEBUG_PASTA, "Pasta signup response does not include user_status");
        return false;
      }
      QZ_INFO(DEBUG_PASTA, "Pasta response does not include user_status");
      break;
  }
  // The stored token is replaced only when the reply brought a valid one, so a reply without a
  // token keeps the earlier one usable.
  if (r->token_valid) {
    memcpy(login_state.auth_token, r->auth_token, PASTA_TOKEN_SIZE);
    login_state.have_auth_token = true;
  }
  provisioning_set_text(&login_state.org_name, r->org_name);
  return true;
}

// The reply's "suid": false when the phone is left without one.
bool take_suid(pasta_request *r) {
  arbitree_node *root = r->arena ? arbitree_get_root(&r->tree) : nullptr;
  arbitree_node *n = nullptr;
  const char *suid = nullptr;
  // The root must be an object before it is searched; a missing "suid", or one that is not a
  // string, leaves the pointer null and is handled below as no SUID.
  if (root && arbitree_get_type(root) == ARBITREE_OBJECT &&
      arbitree_find_in_object_with_type(root, &n, "suid", ARBITREE_STRING) == ERROR_SUCCESS)
    suid = arbitree_get_string(n);
  if (suid && strlen(suid) > SUID_MAX) {
    // The model keeps 32 characters; a longer one would be cut into another SUID.
    QZ_WARN(DEBUG_PASTA, "SUID in pasta signup response is too long (%zu); ignored", strlen(suid));
    // From here a too long SUID counts as absent, so the stored one stays in use.
    suid = nullptr;
  }
  model_local_settings_t &l = model_get_phone()->local;
  if (!suid) {
    QZ_WARN(DEBUG_PASTA, "No SUID in pasta signup response?");
    // A reply without a usable SUID is acceptable as long as the phone already holds one; only an
    // empty stored SUID makes the sign-up fail.
    return l.suid[0] != '\0';
  }
  // An unchanged SUID needs neither another write of the settings nor an update of the remote
  // logging.
  if (strcmp(suid, l.suid) == 0) {
    QZ_INFO(DEBUG_PASTA, "SUID matches.");
    return true;
  }
  // A credential of the storage hosts: never in the log.
  QZ_INFO(DEBUG_PASTA, "Received new SUID from pasta signup: %s.", "[redacted]");
  QZ_INFO(DEBUG_TAG, "new_suid: %s", "[redacted]");
  // The model is changed first, because both the save and the logging call that follow work from
  // the new value.
  qz_sprintf(l.suid, sizeof(l.suid), "%s", suid);
  model_settings_save_to_mmc();
  logging_remote_set_suid(l.suid);
  return true;
}

}  // namespace

// Takes the reply to the settings request and chooses the next state from what parse_response
// finds. Redirects are followed here through its result, without follow_redirect.
void provisioning_settings_callback(pasta_request *r) {
  if (common_results(r)) return;
  // Clears any earlier error first; of the failures below, only the disabled case sets a new one.
  provisioning_set_user_error(pe::ERROR_SUCCESS);
  if (r->result == PASTA_IM_NOT_ENABLED) {
    QZ_WARN(DEBUG_PASTA, "Pasta settings failed: IM disabled");
    provisioning_set_user_error(pe::ERROR_HOLLIN_DISABLED);
    pasta_reset();
    return;
  }
  if (r->result != PASTA_SUCCESS) {
    QZ_WARN(DEBUG_PASTA, "Pasta settings failed: %d.", r->result);
    pasta_reset();
    return;
  }
  QZ_INFO(DEBUG_PASTA, "Pasta settings succeeded.");
  provisioning_reply result = parse_response(r->arena ? arbitree_get_root(&r->tree) : nullptr);
  if (result == PROVISIONING_REPLY_OK) {
    next_state(PROVISIONING_PASTA_FINISHED);
  } else if (result == PROVISIONING_REPLY_REDIRECT_NAME) {
    next_state(PROVISIONING_RESOLVE_CONFIG_SERVER);
  } else if (result == PROVISIONING_REPLY_REDIRECT_ADDRESS) {
    next_state(PROVISIONING_PASTA_START);
  } else {
    QZ_WARN(DEBUG_PASTA, "Unexpected response to settings: %d.", result);
    pasta_reset();
    provisioning_fail(PROVISIONING_ERROR_RESPONSE);
  }
}

// Handles the first sign-up reply: a redirect moves to another server, a refusal resets the
// sign-up, and a success stores the user flags, token and SUID before asking the user for more
// input.
void provisioning_signup_callback(pasta_request *r) {
  if (common_results(r)) return;
  // Comes before the result checks, so a redirect is followed even when the reply's result is not
  // a success.
  if (follow_redirect(r)) return;
  if (r->result == PASTA_IM_NOT_ENABLED) {
    QZ_WARN(DEBUG_PASTA, "Pasta signup returned IM disabled");
    provisioning_set_user_error(pe::ERROR_HOLLIN_DISABLED);
    pasta_reset();
    return;
  }
  if (r->result != PASTA_SUCCESS) {
    QZ_WARN(DEBUG_PASTA, "Pasta signup failed: %d.", r->result);
    provisioning_set_user_error(pe::ERROR_INTERNAL);
    pasta_reset();
    return;
  }
  // The order matters: the SUID is stored only after the user status was accepted, so a reply
  // without a status leaves the phone's SUID as it was.
  if (!handle_signup_common_fields(r, true) || !take_suid(r)) {
    provisioning_set_user_error(pe::ERROR_INTERNAL);
    pasta_reset();
    return;
  }
  provisioning_set_user_error(pe::ERROR_SUCCESS);
  // Relies on the guest flag that handle_signup_common_fields has just set. A guest sees the
  // warning before the code page.
  prov.page = login_state.guest ? PROVISIONING_PASTA_PAGE_GUEST_WARNING : PROVISIONING_PASTA_PAGE_ACTIVATION_CODE;
  next_state(PROVISIONING_PASTA_INPUT_NEEDED);
}

void provisioning_resend_email_callback(pasta_request *r) {
  if (common_results(r)) return;
  if (r->result != PASTA_SUCCESS) {
    QZ_WARN(DEBUG_PASTA, "Pasta resend email failed: %d.", r->result);
    provisioning_set_user_error(pe::ERROR_INTERNAL);
    pasta_reset();
    return;
  }
  QZ_INFO(DEBUG_PASTA, "Pasta resend email succeeded.");
  provisioning_set_user_error(pe::ERROR_SUCCESS);
  // The return value can be ignored: with signup false the method has no path that returns false.
  handle_signup_common_fields(r, false);
  // Only the two pages that come before the code page move on to it; a resend asked for on another
  // page leaves the user there.
  if (prov.page == PROVISIONING_PASTA_PAGE_EMAIL || prov.page == PROVISIONING_PASTA_PAGE_GUEST_WARNING)
    prov.page = PROVISIONING_PASTA_PAGE_ACTIVATION_CODE;
  next_state(PROVISIONING_PASTA_INPUT_NEEDED);
}

// An expired token or a wrong code forgets the code and returns to the input state without
// pasta_reset, so the user can try again. Other failures reset the sign-up.
void provisioning_activate_callback(pasta_request *r) {
  if (common_results(r)) return;
  if (r->result == PASTA_AUTH_TOKEN_EXPIRED) {
    QZ_WARN(DEBUG_PASTA, "Pasta activate failed: auth token expired.");
    provisioning_set_user_error(pe::ERROR_AUTH_TIMEOUT);
    provisioning_forget_code();
    next_state(PROVISIONING_PASTA_INPUT_NEEDED);
  } else if (r->result == PASTA_ACTIVATION_CODE_INCORRECT) {
    QZ_WARN(DEBUG_PASTA, "Pasta activate failed: activation code incorrect.");
    provisioning_set_user_error(pe::ERROR_INCORRECT_CODE);
    provisioning_forget_code();
    next_state(PROVISIONING_PASTA_INPUT_NEEDED);
  } else if (r->result != PASTA_SUCCESS) {
    QZ_WARN(DEBUG_PASTA, "Activate failed: %d.", r->result);
    provisioning_set_user_error(pe::ERROR_INTERNAL);
    pasta_reset();
  } else {
    QZ_INFO(DEBUG_PASTA, "Pasta activate succeeded.");
    provisioning_set_user_error(pe::ERROR_SUCCESS);
    request_success_finish(r);
    // Runs after request_success_finish whatever its outcome, so a used code is dropped even when
    // the configuration in the reply was refused.
    provisioning_forget_code();
  }
}

// Checks the code before the user's details are asked for. A correct code only leads to the
// details page; unlike activation, it does not read a configuration from the reply.
void provisioning_check_activation_code_callback(pasta_request *r) {
  if (common_results(r)) return;
  if (r->result == PASTA_ACTIVATION_CODE_INCORRECT) {
    QZ_WARN(DEBUG_PASTA, "Pasta check code failed: activation code incorrect.");
    provisioning_set_user_error(pe::ERROR_INCORRECT_CODE);
    provisioning_forget_code();
    next_state(PROVISIONING_PASTA_INPUT_NEEDED);
  } else if (r->result == PASTA_SUCCESS) {
    QZ_INFO(DEBUG_PASTA, "Pasta activation code correct.");
    provisioning_set_user_error(pe::ERROR_SUCCESS);
    prov.page = PROVISIONING_PASTA_PAGE_USER_DETAIL;
    login_state.phone_request = r->phone_request;
    provisioning_forget_code();
    next_state(PROVISIONING_PASTA_INPUT_NEEDED);
  } else {
    QZ_WARN(DEBUG_PASTA, "Pasta check code failed: %d.", r->result);
    provisioning_set_user_error(pe::ERROR_INTERNAL);
    pasta_reset();
  }
}

// Handles the replies to both the new-user and the new-organisation request, telling them apart by
// r->type. Success ends in request_success_finish; a duplicate name or failed validation returns
// to the input state for correction.
void provisioning_new_user_callback(pasta_request *r) {
  if (common_results(r)) return;
  if (r->result == PASTA_SUCCESS) {
    QZ_INFO(DEBUG_PASTA, "Pasta new user succeeded.");
    provisioning_set_user_error(pe::ERROR_SUCCESS);
    // The name is taken from login_state.org before provisioning_free_details is called, since the
    // details are not to be used after that.
    if (r->type == PASTA_NEW_ORG && login_state.org) provisioning_set_text(&login_state.org_name, login_state.org->name);
    provisioning_free_details();
    // The page moves to the invites only if the user is still on the organisation page. The new
    // page is set before the states are pushed, so the push carries it.
    if (r->type == PASTA_NEW_ORG && prov.page == PROVISIONING_PASTA_PAGE_ORG_DETAIL) {
      prov.page = PROVISIONING_PASTA_PAGE_INVITES;
      provisioning_push_states();
    }
    request_success_finish(r);
  } else if (r->result == PASTA_DUPLICATE_ORG) {
    QZ_WARN(DEBUG_PASTA, "Pasta signup returned duplicate org name");
    provisioning_set_user_error(pe::ERROR_DUPLICATE_ORG_NAME);
    // Only the organisation's details are given up here, and the pointer is cleared so that the
    // freed block is not used again; the other details are not released on this path.
    pasta_free_org_detail(login_state.org);
    login_state.org = nullptr;
    next_state(PROVISIONING_PASTA_INPUT_NEEDED);
  } else if (r->result == PASTA_VALIDATION_FAILED) {
    QZ_WARN(DEBUG_PASTA, "Pasta new user failed: details failed validation");
    provisioning_set_user_error(pe::ERROR_INVALID_USER_DETAILS);
    provisioning_free_details();
    prov.page = PROVISIONING_PASTA_PAGE_USER_DETAIL;
    next_state(PROVISIONING_PASTA_INPUT_NEEDED);
  } else {
    QZ_WARN(DEBUG_PASTA, "Pasta new user failed: %d.", r->result);
    provisioning_set_user_error(pe::ERROR_INTERNAL);
    provisioning_free_details();
    pasta_reset();
  }
}
