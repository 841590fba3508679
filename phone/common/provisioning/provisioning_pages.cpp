/*
 * Runs the sign-in pages on top of the provisioning state machine. An input operation first checks
 * that the machine is waiting on its page, stores what was entered in login_state, and then either
 * requests a new state with next_state() or changes prov.page. Operations that change just the
 * page call provisioning_push_states() themselves. The queries turn the state and page into the
 * coarser values a caller sees. Signing out clears the login record but may set the username and
 * token aside, and giving the same address again then resumes with that token instead of a new
 * sign-up.
 */
#include "phone/common/provisioning/provisioning_pages.h"

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/networking/networking.h"
#include "phone/common/provisioning/provisioning_internal.h"
#include "phone/common/provisioning/provisioning_neighbours.h"
#include "phone/common/provisioning/provisioning_text.h"

namespace pe = provisioning_pasta_errors;

namespace {

// Addresses beyond this many in one call are dropped without an error.
constexpr int MAX_INVITES = 50;

// Looks at the token flag in the saved settings, not at login_state.auth_token, so a token from a
// sign-up still in progress does not count.
bool stored_credentials() { return model_get_phone()->local.token_present != 0; }

// Both halves matter: the page number keeps its value while the machine works in another state,
// and input must be refused then.
bool input_on(int page) { return prov.state == PROVISIONING_PASTA_INPUT_NEEDED && prov.page == page; }

// True when waiting for input on one of the pages; else logs what was tried.
bool accepts(int page, int other_page, const char *what) {
  if (input_on(page) || input_on(other_page)) return true;
  // The text in what is used as the format, so it must hold exactly two %s: the state name first,
  // then the page name.
  QZ_WARN(DEBUG_PASTA, what, provisioning_state_name(prov.state), provisioning_page_name(prov.page));
  return false;
}

// Drops the token and server name set aside by a sign-out but leaves last_username alone. The
// last_new_user, last_new_org and last_guest flags may stay stale because they are read only while
// have_last_auth_token is set.
void forget_last_token() {
  login_state.have_last_auth_token = false;
  memset(login_state.last_auth_token, 0, sizeof(login_state.last_auth_token));
  small_free(login_state.last_config_server_name);
  login_state.last_config_server_name = nullptr;
}

// Leaves a confirmation page for DONE and releases the organisation name that was kept for
// display. The caller has to push the states afterwards.
void finish_confirm() {
  QZ_INFO(DEBUG_PASTA, "finish_confirm(), page %s -> %s", provisioning_page_name(prov.page), "DONE");
  prov.page = PROVISIONING_PASTA_PAGE_DONE;
  small_free(login_state.org_name);
  login_state.org_name = nullptr;
}

// Relies on the page numbers being consecutive: 8 to 11 are confirmations, while INVITES (12) is
// outside the range and is handled separately.
bool is_confirmation(int page) { return page >= PROVISIONING_PASTA_PAGE_WELCOME && page <= PROVISIONING_PASTA_PAGE_CONFIRM_GUEST; }

void resend_email() { next_state(PROVISIONING_PASTA_RESEND_EMAIL); }

void sign_out_here() {
  QZ_INFO(DEBUG_PASTA, "Signing out from provisioning_pasta_clear_user_error() page=%d error=%d", prov.page,
          prov.user_error);
  prov.page = PROVISIONING_PASTA_PAGE_EMAIL;
  provisioning_sign_out();
}

// Last step after the user's details are complete. Someone founding an organisation still has to
// describe it, so the machine waits on the ORG_DETAIL page; otherwise the user can be created at
// once.
void show_org_or_create_user() {
  if (login_state.new_org) {
    prov.page = PROVISIONING_PASTA_PAGE_ORG_DETAIL;
    next_state(PROVISIONING_PASTA_INPUT_NEEDED);
  } else {
    next_state(PROVISIONING_PASTA_NEW_USER);
  }
}

}  // namespace

// --- queries

int provisioning_get_status() {
  // While waiting for input the page decides: 2 to 7 and 14 need the user, 8 to 13 count as done
  // because sign-in itself is over, and 0 and 1 still count as active. The range tests depend on
  // the page enum's order.
  switch (prov.state) {
    case PROVISIONING_QUIESCED:
      return PROVISIONING_STATUS_QUIESCED;
    case PROVISIONING_NEARLY_FINISHED:
    case PROVISIONING_FINISHED:
      return PROVISIONING_STATUS_DONE;
    case PROVISIONING_PASTA_INPUT_NEEDED:
      if (prov.page >= PROVISIONING_PASTA_PAGE_EMAIL && prov.page <= PROVISIONING_PASTA_PAGE_ORG_DETAIL)
        return PROVISIONING_STATUS_INPUT;
      if (prov.page >= PROVISIONING_PASTA_PAGE_WELCOME && prov.page <= PROVISIONING_PASTA_PAGE_INCOMPATIBLE)
        return PROVISIONING_STATUS_DONE;
      if (prov.page == PROVISIONING_PASTA_PAGE_PERMISSIONS) return PROVISIONING_STATUS_INPUT;
      return PROVISIONING_STATUS_ACTIVE;
    default:
      return PROVISIONING_STATUS_ACTIVE;
  }
}

// Single states are compared before the ranges, so a state that also lies inside a range keeps the
// reason given by the earlier test. Keep this order when adding states.
int provisioning_get_active_reason() {
  int s = prov.state;
  if (s == PROVISIONING_STARTUP) return 8;
  if (s == PROVISIONING_RESOLVE_CONFIG_SERVER || s == PROVISIONING_RESOLVING_CONFIG_SERVER) return 1;
  if (s == PROVISIONING_PASTA_INPUT_NEEDED || s == PROVISIONING_NEARLY_FINISHED || s == PROVISIONING_FINISHED ||
      s == PROVISIONING_QUIESCED)
    return 7;
  if (s >= PROVISIONING_PASTA_START && s <= PROVISIONING_PASTA_SHORT_BACKOFF) return 10;
  if (s >= PROVISIONING_PASTA_FINISHED && s <= PROVISIONING_RESOLVING_STBC) return 3;
  if (s == PROVISIONING_START_WHITE_LABEL_DOWNLOAD || s == PROVISIONING_HANDLE_WHITE_LABEL_DOWNLOAD) return 4;
  if (s == PROVISIONING_SAVE_WHITE_LABEL_DATA || s == PROVISIONING_SAVING_WHITE_LABEL_DATA) return 9;
  return 6;
}

int provisioning_get_error() {
  if (prov.state == PROVISIONING_NEARLY_FINISHED || prov.state == PROVISIONING_FINISHED ||
      prov.state == PROVISIONING_QUIESCED)
    return PROVISIONING_ERROR_NONE;
  // From the EMAIL page on, an old error reason is hidden while the user is being asked for input.
  // On STARTING and DONE it still shows.
  if (prov.state == PROVISIONING_PASTA_INPUT_NEEDED && prov.page >= PROVISIONING_PASTA_PAGE_EMAIL) return 0;
  return prov.error_reason;
}

qz_time provisioning_get_error_time() { return prov.error_time; }

// Not a pure getter: if credentials are stored while the page is STARTING or EMAIL, it moves the
// module's page to DONE, so the user is not asked to sign in again. STARTING is reported as EMAIL
// without changing prov.page.
int provisioning_pasta_get_page() {
  if ((prov.page == PROVISIONING_PASTA_PAGE_STARTING || prov.page == PROVISIONING_PASTA_PAGE_EMAIL) &&
      stored_credentials()) {
    QZ_INFO(DEBUG_PASTA, "Cached credentials, page %s -> %s", provisioning_page_name(prov.page), "DONE");
    prov.page = PROVISIONING_PASTA_PAGE_DONE;
  }
  return prov.page == PROVISIONING_PASTA_PAGE_STARTING ? PROVISIONING_PASTA_PAGE_EMAIL : prov.page;
}

int provisioning_pasta_get_network_status() {
  switch (prov.state) {
    case PROVISIONING_STARTUP:
      return prov.running ? PROVISIONING_PASTA_NETWORK_WORKING : PROVISIONING_PASTA_NETWORK_ERROR;
    case PROVISIONING_PASTA_INPUT_NEEDED:
    case PROVISIONING_NEARLY_FINISHED:
    case PROVISIONING_QUIESCED:
      return PROVISIONING_PASTA_NETWORK_OK;
    case PROVISIONING_FINISHED:
      // Being finished is not enough: the network is shown as working until the owner has been
      // seen and the credentials are cached.
      return model_get_phone()->local.cached_credentials && login_state.owner_seen ? PROVISIONING_PASTA_NETWORK_OK
                                                                                   : PROVISIONING_PASTA_NETWORK_WORKING;
    default:
      // A restart is recorded as an error reason but is not a failure to show, so it is reported
      // as working.
      return prov.error_reason != PROVISIONING_ERROR_NONE && prov.error_reason != PROVISIONING_ERROR_RESTART
                 ? PROVISIONING_PASTA_NETWORK_ERROR
                 : PROVISIONING_PASTA_NETWORK_WORKING;
  }
}

int provisioning_pasta_get_error() { return prov.user_error; }
uint64_t provisioning_pasta_get_error_counter() { return prov.user_error_counter; }

bool provisioning_cached_credentials() {
  // Cached credentials do not count while the machine waits for input, since the user is then in
  // the middle of signing in.
  return model_get_phone()->local.cached_credentials && prov.state != PROVISIONING_PASTA_INPUT_NEEDED;
}

const qz_wchar *provisioning_get_username() { return login_state.have_username ? login_state.username : nullptr; }

const qz_wchar *provisioning_pasta_get_last_username() {
  return login_state.have_last_username ? login_state.last_username : nullptr;
}

// Gives the name only on the pages that show it, and null elsewhere even if one is still held. The
// pointer belongs to login_state and dies with finish_confirm() or a sign-out, so callers must not
// keep it.
const char *provisioning_get_org_name() {
  int p = prov.page;
  bool shown = p == PROVISIONING_PASTA_PAGE_CONFIRM_NEW_ORG || p == PROVISIONING_PASTA_PAGE_CONFIRM_NEW_USER ||
               p == PROVISIONING_PASTA_PAGE_INVITES;
  return shown ? login_state.org_name : nullptr;
}

bool provisioning_pasta_phone_number_required() { return login_state.phone_request == PASTA_PHONE_REQUIRED; }
const pasta_user_detail *provisioning_pasta_get_user_detail() { return login_state.user; }
const pasta_org_detail *provisioning_pasta_get_org_detail() { return login_state.org; }

// --- operations

void provisioning_pasta_email(const qz_wchar *address, int32_t locale) {
  // No page has the number -1, so it stands for no second page.
  if (!accepts(PROVISIONING_PASTA_PAGE_EMAIL, -1, "Attempted to supply email in state %s and page %s.")) return;
  QZ_INFO(DEBUG_PASTA, "Logging in with user provided email \"%ls\" and locale %d",
          reinterpret_cast<const wchar_t *>(address), locale);
  if (login_state.have_last_auth_token) {
    // The comparison is exact, so the same address in different letter case counts as a different
    // user and loses the token.
    if (!login_state.have_last_username || qz_wcscmp(login_state.last_username, address) != 0) {
      QZ_INFO(DEBUG_PASTA, "Clearing old (different) username and auth token");
      login_state.have_last_username = false;
      forget_last_token();
    }
  } else {
    // With no token kept, this is a fresh attempt, so the mark that a user was already created
    // must not carry over. That mark would stop a later sign-out from keeping the token.
    login_state.user_created = false;
  }
  // Copies at most 254 characters and sets the last one to zero, so the name is terminated even
  // when the address is too long and gets cut.
  qz_wcsncpy(login_state.username, address, LOGIN_NAME_LEN - 1);
  login_state.username[LOGIN_NAME_LEN - 1] = 0;
  login_state.have_username = true;
  login_state.locale = locale;
  // Tested again because the block above may just have discarded the token.
  if (login_state.have_last_auth_token) {
    QZ_INFO(DEBUG_PASTA, "Old username and auth token are still valid");
    memcpy(login_state.auth_token, login_state.last_auth_token, PASTA_TOKEN_SIZE);
    login_state.have_auth_token = true;
    login_state.new_user = login_state.last_new_user;
    login_state.new_org = login_state.last_new_org;
    login_state.guest = login_state.last_guest;
    const char *kept = login_state.last_config_server_name;
    // The token came from the server in use at sign-out, and the sign-out has since put the
    // default name back. If the two differ, the old server must be resolved first; if either name
    // is missing or they match, the email can be resent directly.
    if (kept && login_state.config_server_name && strcmp(kept, login_state.config_server_name) != 0) {
      QZ_INFO(DEBUG_PASTA, "Changing provisioning server redirect to \"%s\" after reusing old token", kept);
      small_free(login_state.config_server_name);
      login_state.config_server_name = provisioning_strdup(kept);
      model_get_phone()->provisioning_value = 0;
      next_state(PROVISIONING_RESOLVE_CONFIG_SERVER);
    } else {
      next_state(PROVISIONING_PASTA_RESEND_EMAIL);
    }
    return;
  }
  next_state(PROVISIONING_PASTA_SIGNUP);
}

void provisioning_pasta_activate(const qz_wchar *code) {
  if (!accepts(PROVISIONING_PASTA_PAGE_ACTIVATION_CODE, -1, "Attempted to activate in state %s and page %s.")) return;
  // Clears the remains of an earlier code before copying. At most 6 characters are kept, so an
  // entry of 7 loses its last one.
  memset(login_state.activation_code, 0, sizeof(login_state.activation_code));
  qz_wcsncpy(login_state.activation_code, code, LOGIN_CODE_LEN);
  login_state.activation_code[LOGIN_CODE_LEN] = 0;
  login_state.have_activation_code = true;
  // A new user's code is only checked at this point, as the account does not exist yet; an
  // existing user is activated with it directly.
  next_state(login_state.new_user ? PROVISIONING_PASTA_CHECK_ACTIVATION_CODE : PROVISIONING_PASTA_ACTIVATE);
}

void provisioning_pasta_resend_email() {
  if (!accepts(PROVISIONING_PASTA_PAGE_GUEST_WARNING, PROVISIONING_PASTA_PAGE_ACTIVATION_CODE,
               "Attempted to resend email in state %s and page %s."))
    return;
  resend_email();
}

void provisioning_pasta_new_user(pasta_user_detail *detail) {
  // The record was handed over with the call, so a refusal must free it too or it leaks.
  if (!accepts(PROVISIONING_PASTA_PAGE_USER_DETAIL, -1, "Attempted to create new user in state %s and page %s.")) {
    pasta_free_user_detail(detail);
    return;
  }
  if (login_state.user && detail) {
    // The number entered on the phone page before going back stays.
    if (!detail->phone_number) {
      // The number is moved, not shared: clearing the old pointer keeps the free below from
      // releasing a string the new record now holds.
      detail->phone_number = login_state.user->phone_number;
      login_state.user->phone_number = nullptr;
    }
  }
  pasta_free_user_detail(login_state.user);
  login_state.user = detail;
  // If a phone number is wanted, even an optional one, only the page changes and the state still
  // waits for input. Otherwise the step goes straight on to the organisation or to creating the
  // user.
  if (login_state.phone_request == PASTA_PHONE_OPTIONAL || login_state.phone_request == PASTA_PHONE_REQUIRED) {
    prov.page = PROVISIONING_PASTA_PAGE_PHONE_NUMBER;
    provisioning_push_states();
    return;
  }
  show_org_or_create_user();
}

void provisioning_pasta_set_phone_number(char *text) {
  // Without a user record there is nowhere to put the number, so that case is refused and the text
  // freed like any other refusal.
  if (!accepts(PROVISIONING_PASTA_PAGE_PHONE_NUMBER, -1, "Attempted to set phone number in state %s and page %s.") ||
      !login_state.user) {
    small_free(text);
    return;
  }
  small_free(login_state.user->phone_number);
  login_state.user->phone_number = text;
  show_org_or_create_user();
}

void provisioning_pasta_new_org(pasta_org_detail *detail) {
  if (!accepts(PROVISIONING_PASTA_PAGE_ORG_DETAIL, -1, "Attempted to create new org in state %s and page %s.")) {
    pasta_free_org_detail(detail);
    return;
  }
  pasta_free_org_detail(login_state.org);
  login_state.org = detail;
  next_state(PROVISIONING_PASTA_NEW_ORG);
}

error_code provisioning_pasta_invites(const char *const *addresses) {
  QZ_INFO(DEBUG_PASTA, "provisioning_pasta_invites()");
  // A null list is allowed and invites nobody. The loop stops at the first failure; invitations
  // made before it stand, and the page does not advance.
  for (int i = 0; addresses && addresses[i] && i < MAX_INVITES; i++) {
    error_code err = controller_invites_invite(addresses[i]);
    if (err) return err;
  }
  // Finishing is held back at NEARLY_FINISHED while the invites page is open. Invitations sent at
  // another time must not touch the state, so both page and state are checked.
  if (prov.page == PROVISIONING_PASTA_PAGE_INVITES && prov.state == PROVISIONING_NEARLY_FINISHED) {
    QZ_INFO(DEBUG_PASTA, "Invites done, can now connect to EVSIP");
    next_state(PROVISIONING_FINISHED);
  }
  return ERROR_SUCCESS;
}

bool provisioning_pasta_next_page(int old_page) {
  // A caller acting on a page that has since changed is turned away, so a repeated tap cannot skip
  // the page after it.
  if (old_page != prov.page) return false;
  if (is_confirmation(prov.page)) {
    finish_confirm();
  } else if (prov.page == PROVISIONING_PASTA_PAGE_GUEST_WARNING) {
    QZ_INFO(DEBUG_PASTA, "Resending email after guest warning");
    resend_email();
  } else if (prov.page == PROVISIONING_PASTA_PAGE_PERMISSIONS) {
    // The order settles overlapping flags: someone who is both a new user and founding an
    // organisation gets CONFIRM_NEW_ORG, and CONFIRM_NEW_USER is chosen only when the other two
    // flags are clear.
    prov.page = login_state.new_org  ? PROVISIONING_PASTA_PAGE_CONFIRM_NEW_ORG
                : login_state.guest  ? PROVISIONING_PASTA_PAGE_CONFIRM_GUEST
                : login_state.new_user ? PROVISIONING_PASTA_PAGE_CONFIRM_NEW_USER
                                       : PROVISIONING_PASTA_PAGE_WELCOME;
  } else {
    return false;
  }
  provisioning_push_states();
  return true;
}

bool provisioning_pasta_back(int old_page) {
  if (old_page != prov.page) return false;
  int s = prov.state;
  if (s != PROVISIONING_PASTA_INPUT_NEEDED && s != PROVISIONING_NEARLY_FINISHED && s != PROVISIONING_FINISHED)
    return false;
  int page = prov.page;
  // Until the user's details are accepted there is no earlier page to return to except the email,
  // so the first three pages sign out. Later pages step back one and keep the details already
  // entered in login_state.
  switch (page) {
    case PROVISIONING_PASTA_PAGE_GUEST_WARNING:
    case PROVISIONING_PASTA_PAGE_ACTIVATION_CODE:
    case PROVISIONING_PASTA_PAGE_USER_DETAIL:
      provisioning_sign_out();
      break;
    case PROVISIONING_PASTA_PAGE_PHONE_NUMBER:
      prov.page = PROVISIONING_PASTA_PAGE_USER_DETAIL;
      break;
    case PROVISIONING_PASTA_PAGE_ORG_DETAIL:
      // Skips the phone page when no number was asked for, mirroring the path taken forward in
      // provisioning_pasta_new_user().
      prov.page = login_state.phone_request != PASTA_NO_PHONE ? PROVISIONING_PASTA_PAGE_PHONE_NUMBER
                                                              : PROVISIONING_PASTA_PAGE_USER_DETAIL;
      break;
    case PROVISIONING_PASTA_PAGE_INVITES:
      // Going back from the invites means skipping them: the null list invites nobody, but still
      // lets the machine finish.
      provisioning_pasta_invites(nullptr);
      break;
    case PROVISIONING_PASTA_PAGE_STARTING:
    case PROVISIONING_PASTA_PAGE_DONE:
    case PROVISIONING_PASTA_PAGE_EMAIL:
    case PROVISIONING_PASTA_PAGE_INCOMPATIBLE:
      QZ_WARN(DEBUG_PASTA, "pasta_back not valid on page %s state %s", provisioning_page_name(page),
              provisioning_state_name(s));
      return false;
    default:
      if (is_confirmation(page)) {
        finish_confirm();
        break;
      }
      QZ_WARN(DEBUG_PASTA, "pasta_back on unknown page, current state %s page %s", provisioning_state_name(s),
              provisioning_page_name(page));
      return false;
  }
  provisioning_push_states();
  return true;
}

// Dismisses the error shown to the user; ok tells whether they chose to carry on or to give up.
// Giving up generally signs out, while carrying on depends on the error.
void provisioning_pasta_clear_user_error(bool ok) {
  int error = prov.user_error;
  QZ_INFO(DEBUG_PASTA, "provisioning_pasta_clear_user_error() with ok=%d, page=%d, error=%d", ok ? 1 : 0, prov.page,
          error);
  if (error == pe::ERROR_SUCCESS) {
    QZ_WARN(DEBUG_PASTA, "Should not call pasta_clear_user_error() with no error");
    return;
  }
  if (error < 0 || error > pe::PROVISIONING_PASTA_ERROR_UNAVAILABLE) {
    QZ_WARN(DEBUG_PASTA, "Unknown user error %d", error);
    return;
  }
  // The error is cleared before acting on it, which is why the switch works on the copy taken at
  // the top.
  provisioning_set_user_error(pe::ERROR_SUCCESS);
  switch (error) {
    case pe::ERROR_INTERNAL:
    case pe::ERROR_HOLLIN_DISABLED:
      sign_out_here();
      break;
    case pe::ERROR_AUTH_TIMEOUT:
      if (ok) {
        QZ_INFO(DEBUG_PASTA, "Resending email from provisioning_pasta_clear_user_error()");
        resend_email();
      } else {
        sign_out_here();
      }
      break;
    case pe::ERROR_INVALID_USER_DETAILS:
      // The user details are entered on an earlier page than the one where the server refused
      // them, so carrying on returns there. On other pages, carrying on stays put and giving up
      // signs out, as for a wrong code.
      if (ok && prov.page == PROVISIONING_PASTA_PAGE_ORG_DETAIL) {
        prov.page = PROVISIONING_PASTA_PAGE_USER_DETAIL;
        break;
      }
      [[fallthrough]];
    case pe::ERROR_INCORRECT_CODE:
    case pe::ERROR_DUPLICATE_ORG_NAME:
      if (!ok) sign_out_here();
      break;
    case pe::PROVISIONING_PASTA_ERROR_UNAVAILABLE:
      if (ok) {
        QZ_INFO(DEBUG_PASTA, "Retrying after PROVISIONING_PASTA_ERROR_UNAVAILABLE");
        next_state(PROVISIONING_PASTA_START);
      } else {
        pasta_reset();
        sign_out_here();
      }
      break;
    default:
      break;
  }
  provisioning_push_states();
}

// Ends the sign-in and returns to the EMAIL page. What may be needed to resume is copied to the
// last_ fields first, then the login record and the saved credentials are cleared, so the copying
// must stay ahead of the clearing.
void provisioning_sign_out() {
  QZ_INFO(DEBUG_PASTA, "Signing out");
  networking_restart();
  if (login_state.have_username) {
    qz_wcscpy(login_state.last_username, login_state.username);
    login_state.have_last_username = true;
    // The token is worth keeping only for an unfinished sign-up: once a user was created or
    // credentials are stored, just the name is remembered.
    if (login_state.have_auth_token && !login_state.user_created && !stored_credentials()) {
      QZ_INFO(DEBUG_PASTA, "Saving old auth token and username");
      memcpy(login_state.last_auth_token, login_state.auth_token, PASTA_TOKEN_SIZE);
      login_state.have_last_auth_token = true;
      login_state.last_new_user = login_state.new_user;
      login_state.last_new_org = login_state.new_org;
      login_state.last_guest = login_state.guest;
      small_free(login_state.last_config_server_name);
      login_state.last_config_server_name = provisioning_strdup(login_state.config_server_name);
    } else {
      QZ_INFO(DEBUG_PASTA, "Saving old username");
      forget_last_token();
    }
  } else {
    login_state.have_last_username = false;
    forget_last_token();
    login_state.user_created = false;
  }
  login_state.have_username = false;
  login_state.have_auth_token = false;
  memset(login_state.auth_token, 0, sizeof(login_state.auth_token));
  login_state.have_activation_code = false;
  memset(login_state.activation_code, 0, sizeof(login_state.activation_code));
  login_state.new_user = login_state.new_org = login_state.guest = false;
  pasta_free_user_detail(login_state.user);
  login_state.user = nullptr;
  pasta_free_org_detail(login_state.org);
  login_state.org = nullptr;
  small_free(login_state.org_name);
  login_state.org_name = nullptr;
  // Puts the default server back, undoing any redirect. It must come after the redirected name was
  // saved above.
  provisioning_default_config_server_name();
  prov.page = PROVISIONING_PASTA_PAGE_EMAIL;
  login_state.owner_seen = false;
  model_phone_t *p = model_get_phone();
  memset(p->local.user_name, 0, sizeof(p->local.user_name));
  p->local.second_login = 0;
  p->local.token_present = 0;
  p->local.cached_credentials = 0;
  controller_connection_invalidate_fast_sign_in();
  controller_invites_invalidate();
  // Written after the fields above are cleared, so the stored settings no longer hold the
  // credentials.
  model_settings_save_to_mmc();
  // The activity mode the connection controller's quiesce sets.
  p->activity_mode = 1;
}

// These three ways in are not supported here, and calling one trips an assertion.
void provisioning_sign_in_with_username_password() { QZ_ASSERT(false, "%s", ""); }
void provisioning_sign_in_with_quick_connect_code() { QZ_ASSERT(false, "%s", ""); }
void provisioning_cancel_autologin() { QZ_ASSERT(false, "%s", ""); }
