/*
 * Drives sign-in as a state machine. A 10 ms timer tick runs update, which performs the step for
 * prov.state, and next_state moves to the next one. The path runs from looking up the config
 * server, through a connection and one request at a time, to the STBC and white label steps and
 * finally FINISHED. Request callbacks, loop messages and the sign-in pages change login_state and
 * prov, and pasta_start reads those to choose the next request or page. Failures go through
 * provisioning_fail, which waits and then starts again from the lookup. Call provisioning_create
 * before provisioning_start, since without the timer no step runs.
 */
#include "phone/common/provisioning/provisioning.h"

#include <cstring>

#include "base/cmdline/cmdline.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/wc/qz_wcs.h"
#include "phone/action/action_state.h"
#include "phone/common/model/model.h"
#include "phone/common/model/model_settings.h"
#include "phone/common/ploop/ploop.h"
#include "phone/common/provisioning/options/provisioning_options.h"
#include "phone/common/provisioning/provisioning_internal.h"
#include "phone/common/provisioning/provisioning_neighbours.h"
#include "phone/common/provisioning/provisioning_parse.h"
#include "phone/common/provisioning/provisioning_servers.h"
#include "phone/common/provisioning/provisioning_text.h"

namespace pe = provisioning_pasta_errors;

// prov holds the machine itself: state, page, timer, backoff times and server address. login_state
// holds what the user entered, the tokens and the connection. Both have external linkage, and
// provisioning_destroy zeroes them apart from the error counter and the listening flag.
provisioning_module_t prov;
login_state_t login_state;

namespace {


// Indexed directly by state number, so the order must match the state values, with QUIESCED last
// because provisioning_state_name uses it as the upper bound. A state added in the middle needs
// its name at the same position.
const char *const state_names[] = {"STARTUP",
                                   "RESOLVE_CONFIG_SERVER",
                                   "RESOLVING_CONFIG_SERVER",
                                   "PASTA_START",
                                   "PASTA_SETTINGS",
                                   "PASTA_SIGNUP",
                                   "PASTA_INPUT_NEEDED",
                                   "PASTA_RESEND_EMAIL",
                                   "PASTA_CHECK_ACTIVATION_CODE",
                                   "PASTA_ACTIVATE",
                                   "PASTA_NEW_USER",
                                   "PASTA_NEW_ORG",
                                   "PASTA_WAITING",
                                   "PASTA_SHORT_BACKOFF",
                                   "PASTA_FINISHED",
                                   "RESOLVE_STBC",
                                   "RESOLVING_STBC",
                                   "START_WHITE_LABEL_DOWNLOAD",
                                   "HANDLE_WHITE_LABEL_DOWNLOAD",
                                   "SAVE_WHITE_LABEL_DATA",
                                   "SAVING_WHITE_LABEL_DATA",
                                   "NEARLY_FINISHED",
                                   "FINISHED",
                                   "ERROR_BACKOFF",
                                   "QUIESCED"};

// Indexed by page number in the same way, with PERMISSIONS as the last valid index.
const char *const page_names[] = {"STARTING",        "DONE",         "EMAIL",         "GUEST_WARNING",
                                  "ACTIVATION_CODE", "USER_DETAIL",  "PHONE_NUMBER",  "ORG_DETAIL",
                                  "WELCOME",         "CONFIRM_NEW_ORG", "CONFIRM_NEW_USER", "CONFIRM_GUEST",
                                  "INVITES",         "INCOMPATIBLE", "PERMISSIONS"};

model_phone_t *phone() { return model_get_phone(); }

// Set when next_state reaches FINISHED and saves the token; says nothing about whether a later
// EVSIP connection accepted it.
bool stored_credentials() { return phone()->local.token_present != 0; }
// Set by on_evsip_connected once a connection has succeeded with a token held, so it is the
// stronger of the two flags. INPUT_NEEDED, a rejected token and pasta_reset clear it.
bool credentials_confirmed() { return phone()->local.cached_credentials != 0; }

// Clears the flags and wipes the token and code, but leaves the username text in place:
// have_username alone decides whether it counts. The user and org details are not touched, so
// callers free those separately.
void clear_login_flags() {
  login_state.have_username = false;
  login_state.have_auth_token = false;
  memset(login_state.auth_token, 0, sizeof(login_state.auth_token));
  provisioning_forget_code();
  login_state.new_user = login_state.new_org = login_state.guest = false;
}

void poll_tick(qzloop_timer *, void *);

// A negative count from the conversion means failure; callers then leave the request field unset.
bool to_utf8(const qz_wchar *wide, char *out, size_t size) { return qz_wcstombs(out, wide, size - 1) >= 0; }

// --- update tick

void startup() {
  // Everything is cleared before the stored settings are read, so nothing from an earlier sign-in
  // mixes with the stored account.
  clear_login_flags();
  provisioning_free_details();
  provisioning_set_text(&login_state.org_name, nullptr);
  provisioning_default_config_server_name();
  prov.page = PROVISIONING_PASTA_PAGE_EMAIL;
  // The suggestion goes only into last_username. have_username stays as it was, so a suggestion
  // alone still leads to the email page and not to a signup request.
  if (provisioning_opt_suggested_username && provisioning_opt_suggested_username[0]) {
    QZ_INFO(DEBUG_PASTA, "Suggested username from cmdline: %s", provisioning_opt_suggested_username);
    if (qz_mbstowcs(login_state.last_username, provisioning_opt_suggested_username, LOGIN_NAME_LEN - 1) >= 0)
      login_state.have_last_username = true;
  }
  model_local_settings_t &l = phone()->local;
  if (l.user_name[0]) {
    qz_wcsncpy(login_state.username, l.user_name, LOGIN_NAME_LEN - 1);
    login_state.username[LOGIN_NAME_LEN - 1] = 0;
    login_state.have_username = true;
    // The token bytes are used only while token_present is set. Clearing that flag leaves the old
    // bytes in the settings, and this test keeps them from being loaded again.
    if (stored_credentials()) {
      memcpy(login_state.auth_token, l.token, PASTA_TOKEN_SIZE);
      login_state.have_auth_token = true;
    }
  }
  next_state(PROVISIONING_RESOLVE_CONFIG_SERVER);
}

void resolve_config_server() {
  model_phone_t *p = phone();
  // With this setting the stored address is used directly on port 443 and no lookup is started.
  if (p->provisioning_value == 2 && p->local.provisioning_ip != 0xFFFFFFFFu) {
    qz_sock_addr_construct_addr4_port(&prov.server_address, p->local.provisioning_ip, 443);
    next_state(PROVISIONING_PASTA_START);
    return;
  }
  QZ_INFO(DEBUG_PASTA, "Resolving \"%s\"", login_state.config_server_name);
  provisioning_resolver_clear();
  // Passing the name starts the lookup; resolving_config_server then polls it by passing null. Any
  // earlier lookup is cleared first.
  if (resolve_url(login_state.config_server_name, 0, &prov.server_address) < 0) {
    provisioning_fail(PROVISIONING_ERROR_RESOLVE);
    return;
  }
  next_state(PROVISIONING_RESOLVING_CONFIG_SERVER);
}

void resolving_config_server() {
  // The result is 0 while the lookup is pending, negative on failure and positive once the address
  // is filled in. The deadline counts from entry to this state: entered at 100 s, it is 110 s
  // however many ticks pass in between.
  int r = resolve_url(nullptr, prov.state_time + qz_dur_from_secs(10), &prov.server_address);
  if (r == 0) return;
  if (r < 0) {
    provisioning_fail(PROVISIONING_ERROR_RESOLVE);
    return;
  }
  QZ_INFO(DEBUG_PASTA, "Resolved config server to %p{qz_sock_addr:ip}", &prov.server_address);
  // Makes ensure_connection drop a connection that was opened to the previous address.
  prov.address_changed = true;
  next_state(PROVISIONING_PASTA_START);
}

// Leaves login_state.connection usable or returns false with it null. An existing connection is
// reused unless the address has changed since it was made.
bool ensure_connection() {
  if (login_state.connection && prov.address_changed) {
    provisioning_destroy_connection();
    prov.address_changed = false;
  }
  if (login_state.connection) return true;
  // Also cleared when there was no connection to drop. Otherwise the flag would outlive the new
  // connection's creation and the next call would tear it down for nothing.
  prov.address_changed = false;
  if (pasta_connection_create(&login_state.connection, ploop_get(), &prov.server_address,
                              provisioning_default_config_server()) != ERROR_SUCCESS) {
    login_state.connection = nullptr;
    return false;
  }
  return true;
}

// Chooses the next step purely from what login_state and the settings hold, so any code can change
// those and return here. The order of the tests matters: entered details come first, then a
// missing username, a missing token, stored credentials, an activation code and last the current
// page.
void pasta_start() {
  if (!ensure_connection()) {
    provisioning_fail(PROVISIONING_ERROR_REQUEST);
    return;
  }
  // Both details mean a new organisation. This has to be tested before the user detail alone,
  // which would also match and send NEW_USER without the organisation.
  if (login_state.user && login_state.org) {
    controller_connection_timer_invalidate();
    next_state(PROVISIONING_PASTA_NEW_ORG);
    return;
  }
  if (login_state.user) {
    controller_connection_timer_invalidate();
    next_state(PROVISIONING_PASTA_NEW_USER);
    return;
  }
  if (!login_state.have_username) {
    prov.page = PROVISIONING_PASTA_PAGE_EMAIL;
    next_state(PROVISIONING_PASTA_INPUT_NEEDED);
    return;
  }
  if (!login_state.have_auth_token) {
    // Signup sends the locale, so while it is still zero the machine waits on the email page.
    if (login_state.locale) {
      next_state(PROVISIONING_PASTA_SIGNUP);
    } else {
      prov.page = PROVISIONING_PASTA_PAGE_EMAIL;
      next_state(PROVISIONING_PASTA_INPUT_NEEDED);
    }
    return;
  }
  // Stored credentials win over an activation code: a saved token is tried with a settings request
  // even if no connection has confirmed it yet.
  if (stored_credentials()) {
    if (!credentials_confirmed()) QZ_INFO(DEBUG_PASTA, "PASTA completed but not logged in, trying settings...");
    next_state(PROVISIONING_PASTA_SETTINGS);
    return;
  }
  if (login_state.have_activation_code) {
    // A new user's code is only checked at this point, while the account details are still to
    // come; otherwise the code activates directly.
    next_state(login_state.new_user ? PROVISIONING_PASTA_CHECK_ACTIVATION_CODE : PROVISIONING_PASTA_ACTIVATE);
    return;
  }
  int page = prov.page;
  switch (page) {
    case PROVISIONING_PASTA_PAGE_STARTING:
    case PROVISIONING_PASTA_PAGE_DONE:
      QZ_WARN(DEBUG_PASTA, "On page %s but no valid credentials", provisioning_page_name(page));
      pasta_reset();
      return;
    case PROVISIONING_PASTA_PAGE_EMAIL:
      // The email is resent only if a last token is held and its server name equals the current
      // one. With a different name, or none, the machine waits for input instead.
      if (login_state.have_last_auth_token && login_state.last_config_server_name &&
          strcmp(login_state.last_config_server_name, login_state.config_server_name) == 0)
        next_state(PROVISIONING_PASTA_RESEND_EMAIL);
      else
        next_state(PROVISIONING_PASTA_INPUT_NEEDED);
      return;
    case PROVISIONING_PASTA_PAGE_GUEST_WARNING:
    case PROVISIONING_PASTA_PAGE_ACTIVATION_CODE:
    case PROVISIONING_PASTA_PAGE_USER_DETAIL:
    case PROVISIONING_PASTA_PAGE_PHONE_NUMBER:
    case PROVISIONING_PASTA_PAGE_ORG_DETAIL:
      QZ_INFO(DEBUG_PASTA, "Restart going to input needed on page %s", provisioning_page_name(page));
      next_state(PROVISIONING_PASTA_INPUT_NEEDED);
      return;
    // Goes on to a settings request although no credentials are stored yet, so the invites page
    // survives a restart of the sequence.
    case PROVISIONING_PASTA_PAGE_INVITES:
      QZ_INFO(DEBUG_PASTA, "Resuming on invites page");
      next_state(PROVISIONING_PASTA_SETTINGS);
      return;
    case PROVISIONING_PASTA_PAGE_INCOMPATIBLE:
      // The state stays PASTA_START, but with running false the provisioning_update_timer call at
      // the end of the tick cancels the timer. Nothing more happens until provisioning_start sets
      // running again.
      prov.running = false;
      provisioning_destroy_connection();
      return;
    default:
      QZ_WARN(DEBUG_PASTA, "On a post-EVSIP page but don't have credentials: %s", provisioning_page_name(page));
      pasta_reset();
      return;
  }
}

// Builds a request from login_state, starts it and enters WAITING, where update does nothing: the
// callback has to move the machine on. Needs the connection that pasta_start ensured. Failure to
// create or start the request ends in error backoff.
void send_state_request(pasta_request_type type, pasta_callback callback) {
  if (type == PASTA_NEW_USER || type == PASTA_NEW_ORG) login_state.user_created = true;
  pasta_request *r = nullptr;
  if (pasta_request_create(&r, type) != ERROR_SUCCESS) {
    QZ_ASSERT(type != PASTA_SETTINGS, "false");
    provisioning_fail(PROVISIONING_ERROR_RETRY);
    return;
  }
  r->callback = callback;
  // Allows four UTF-8 bytes for each character plus the terminator; a limit of 100 characters
  // would give 401 bytes.
  char email[LOGIN_NAME_LEN * 4 + 1];
  if (to_utf8(login_state.username, email, sizeof(email))) r->email = provisioning_strdup(email);
  if (type == PASTA_SIGNUP || type == PASTA_RESEND_EMAIL) r->locale = login_state.locale;
  // Signup is the one request sent before a token exists; the others carry the current one.
  if (type != PASTA_SIGNUP) memcpy(r->auth_token, login_state.auth_token, PASTA_TOKEN_SIZE);
  if (type == PASTA_ACTIVATE || type == PASTA_CHECK_ACTIVATION_CODE) {
    char code[LOGIN_CODE_LEN * 4 + 1];
    if (to_utf8(login_state.activation_code, code, sizeof(code))) r->activation_code = provisioning_strdup(code);
    memset(code, 0, sizeof(code));
  }
  if (type == PASTA_NEW_USER || type == PASTA_NEW_ORG) {
    // The request gets its own copies, so provisioning_free_details can release the ones in
    // login_state while it is under way.
    r->user = pasta_dup_user_detail(login_state.user);
    QZ_ASSERT(r->user, "req->user");
  }
  if (type == PASTA_NEW_ORG) {
    r->org = pasta_dup_org_detail(login_state.org);
    QZ_ASSERT(r->org, "req->org");
  }
  if (pasta_request_start(login_state.connection, r) != ERROR_SUCCESS) {
    QZ_ASSERT(type != PASTA_SETTINGS, "false");
    // A failed start leaves ownership here. After a successful start this function must not free
    // the request.
    pasta_free_request(r);
    provisioning_fail(PROVISIONING_ERROR_REQUEST);
    return;
  }
  next_state(PROVISIONING_PASTA_WAITING);
}

// Runs one step per tick. A step that calls next_state does not run the new state at once; the
// following tick does.
void update() {
  qz_time now = provisioning_now();
  switch (prov.state) {
    case PROVISIONING_STARTUP:
      startup();
      break;
    case PROVISIONING_RESOLVE_CONFIG_SERVER:
      resolve_config_server();
      break;
    case PROVISIONING_RESOLVING_CONFIG_SERVER:
      resolving_config_server();
      break;
    case PROVISIONING_PASTA_START:
      pasta_start();
      break;
    case PROVISIONING_PASTA_SETTINGS:
      send_state_request(PASTA_SETTINGS, provisioning_settings_callback);
      break;
    case PROVISIONING_PASTA_SIGNUP:
      send_state_request(PASTA_SIGNUP, provisioning_signup_callback);
      break;
    case PROVISIONING_PASTA_RESEND_EMAIL:
      send_state_request(PASTA_RESEND_EMAIL, provisioning_resend_email_callback);
      break;
    case PROVISIONING_PASTA_CHECK_ACTIVATION_CODE:
      send_state_request(PASTA_CHECK_ACTIVATION_CODE, provisioning_check_activation_code_callback);
      break;
    case PROVISIONING_PASTA_ACTIVATE:
      send_state_request(PASTA_ACTIVATE, provisioning_activate_callback);
      break;
    case PROVISIONING_PASTA_NEW_USER:
      send_state_request(PASTA_NEW_USER, provisioning_new_user_callback);
      break;
    case PROVISIONING_PASTA_NEW_ORG:
      send_state_request(PASTA_NEW_ORG, provisioning_new_user_callback);
      break;
    case PROVISIONING_PASTA_INPUT_NEEDED:
      // This state keeps ticking while the user types. Clearing the flag makes the branch run
      // once, so the settings are not written every 10 ms.
      if (credentials_confirmed()) {
        phone()->local.cached_credentials = 0;
        model_settings_save_to_mmc();
        provisioning_push_states();
      }
      break;
    case PROVISIONING_PASTA_SHORT_BACKOFF:
      // Resumes at PASTA_START and so keeps the resolved address, whereas ERROR_BACKOFF repeats
      // the lookup.
      if (now >= prov.short_backoff_end) {
        QZ_INFO(DEBUG_PASTA, "Restarting after a short backoff");
        next_state(PROVISIONING_PASTA_START);
      }
      break;
    case PROVISIONING_PASTA_FINISHED:
      // The config server is no longer needed once its requests are done, so the connection closes
      // before the STBC steps begin.
      provisioning_destroy_connection();
      login_state.unavailable_count = 0;
      next_state(PROVISIONING_RESOLVE_STBC);
      break;
    case PROVISIONING_ERROR_BACKOFF:
      if (now >= prov.backoff_end) {
        QZ_INFO(DEBUG_PASTA, "Restarting after an error");
        next_state(PROVISIONING_RESOLVE_CONFIG_SERVER);
      }
      break;
    case PROVISIONING_PASTA_WAITING:
    case PROVISIONING_NEARLY_FINISHED:
    case PROVISIONING_FINISHED:
    case PROVISIONING_QUIESCED:
      break;
    default:
      // The STBC and white label states are handled by provisioning_update_stbc; false means it
      // does not know the state either.
      if (!provisioning_update_stbc(prov.state)) QZ_WARN(DEBUG_PASTA, "Unhandled provisioning state (%i)", prov.state);
  }
}

// The timer is brought up to date after the step, because the step may have reached FINISHED or
// cleared running.
void poll_tick(qzloop_timer *, void *) {
  update();
  provisioning_update_timer();
}

// --- loop messages

void on_auth_failure(qzloop_message *message, void *) {
  auto status = static_cast<int>(message->word1);
  // Both statuses mean the token was refused. Requiring a held token makes repeated failures
  // harmless: the first drops the token, and later ones raise no further user error.
  if ((status == 6 || status == 21) && login_state.have_auth_token) {
    QZ_WARN(DEBUG_PASTA, "Invalidating auth token due to %s", status == 6 ? "MISSING_AUTH_ID" : "BAD_TOKEN");
    login_state.have_auth_token = false;
    memset(login_state.auth_token, 0, sizeof(login_state.auth_token));
    provisioning_set_user_error(pe::ERROR_INTERNAL);
    // The stored flags are cleared and saved too; otherwise startup would load the refused token
    // again after a reboot.
    if (stored_credentials()) {
      phone()->local.token_present = 0;
      phone()->local.cached_credentials = 0;
      model_settings_save_to_mmc();
      provisioning_push_states();
    }
    provisioning_record_success();
  } else if (status == 15 || status == 16) {
    // The incompatible page is shown only if upgrades are enabled.
    if (!controller_upgrade_disabled()) {
      QZ_WARN(DEBUG_PASTA, "Firmware out of date");
      prov.page = PROVISIONING_PASTA_PAGE_INCOMPATIBLE;
      provisioning_push_states();
    }
    provisioning_record_success();
  }
}

// Confirms the stored credentials, since a connection made with the token proves it works. A zero
// word1 is ignored.
void on_evsip_connected(qzloop_message *message, void *) {
  if (!message->word1) return;
  QZ_INFO(DEBUG_PASTA, "EVSIP success, recording delayed connection success");
  provisioning_record_success();
  // A connection without a token says nothing about the account, so it must not mark credentials
  // as confirmed.
  if (!login_state.have_auth_token) return;
  // Lets the owner message be handled once more for this new connection.
  login_state.owner_seen = false;
  // Only the first confirmation is saved and announced; reconnecting with confirmed credentials
  // changes nothing.
  if (!credentials_confirmed()) {
    phone()->local.cached_credentials = 1;
    model_settings_save_to_mmc();
    ploop_message_post_i(PMSG_PROVISIONING_AUTH_STATE, 1);
    provisioning_push_states();
  }
}

void on_owner_received(qzloop_message *, void *) {
  // A given PBX address signs nobody in here (the connection steps skip
  // provisioning): the owner it names moves no sign-in page.
  if (controller_connection_skips_provisioning()) return;
  if (!credentials_confirmed()) {
    QZ_WARN(DEBUG_PASTA, "Got EVSIP PHONE_OWNER callback when not connected?!");
    return;
  }
  // owner_seen limits this to the first owner message of a connection, so later ones cannot pull
  // the user back to the permissions page.
  if (!login_state.have_auth_token || login_state.owner_seen) return;
  login_state.owner_seen = true;
  // Pages from the sign-in sequence move on to PERMISSIONS. STARTING and DONE stay as they are,
  // and other pages are only logged.
  switch (prov.page) {
    case PROVISIONING_PASTA_PAGE_ACTIVATION_CODE:
    case PROVISIONING_PASTA_PAGE_USER_DETAIL:
    case PROVISIONING_PASTA_PAGE_PHONE_NUMBER:
    case PROVISIONING_PASTA_PAGE_INVITES:
    case PROVISIONING_PASTA_PAGE_INCOMPATIBLE:
      prov.page = PROVISIONING_PASTA_PAGE_PERMISSIONS;
      provisioning_push_states();
      break;
    case PROVISIONING_PASTA_PAGE_STARTING:
    case PROVISIONING_PASTA_PAGE_DONE:
      break;
    default:
      QZ_INFO(DEBUG_PASTA, "Got EVSIP PHONE_OWNER callback in state %s with page %s",
              provisioning_state_name(prov.state), provisioning_page_name(prov.page));
  }
}

void on_firmware_out_of_date(qzloop_message *, void *) {
  // While the upgrade is downloading in the background, the current page is left alone.
  if (controller_upgrade_is_backgrounded()) {
    QZ_INFO(DEBUG_PASTA, "Firmware is downloading in background");
    return;
  }
  QZ_WARN(DEBUG_PASTA, "Firmware out of date - pushing PAGE_INCOMPATIBLE");
  prov.page = PROVISIONING_PASTA_PAGE_INCOMPATIBLE;
  provisioning_push_states();
}

void on_upgrade_finished(qzloop_message *, void *) { QZ_TRACE(DEBUG_PASTA, "Firmware compatible"); }

void cancel_lookups_and_connection() {
  provisioning_resolver_clear();
  provisioning_destroy_connection();
}

}  // namespace

// Counterpart of the error recorded in provisioning_fail: both use the same table and address, and
// that table determines the next backoff.
void provisioning_record_success() {
  provisioning_record_connection_success(provisioning_config_server_table(), CONFIG_SERVER_TABLE_SIZE,
                                         &prov.server_address);
}

// Replaces an owned string; null clears it. The old text is freed before the new one is copied, so
// text must not point into the field's current value.
void provisioning_set_text(char **field, const char *text) {
  small_free(*field);
  *field = provisioning_strdup(text);
}

void provisioning_forget_code() {
  memset(login_state.activation_code, 0, sizeof(login_state.activation_code));
  login_state.have_activation_code = false;
}

// The pointers must become null as well as freed: pasta_start takes non-null details as the order
// to create a user or organisation.
void provisioning_free_details() {
  pasta_free_user_detail(login_state.user);
  login_state.user = nullptr;
  pasta_free_org_detail(login_state.org);
  login_state.org = nullptr;
}

const char *provisioning_default_config_server() { return provisioning_opt_default_config_server; }

void provisioning_default_config_server_name() {
  small_free(login_state.config_server_name);
  login_state.config_server_name = provisioning_strdup(provisioning_opt_default_config_server);
}

// Takes effect at the next lookup, so the machine has to pass through RESOLVE_CONFIG_SERVER again.
void provisioning_redirect_to_name(const char *name) { provisioning_set_text(&login_state.config_server_name, name); }

// Takes effect when PASTA_START next calls ensure_connection. Passing through
// RESOLVE_CONFIG_SERVER first would overwrite the address.
void provisioning_redirect_to_address(const qz_sock_addr *address) {
  prov.server_address = *address;
  prov.address_changed = true;
}

qz_time provisioning_now() { return qzloop_now(ploop_get()); }

const char *provisioning_state_name(int state) {
  return state >= 0 && state <= PROVISIONING_QUIESCED ? state_names[state] : "UNKNOWN";
}

const char *provisioning_page_name(int page) {
  return page >= 0 && page <= PROVISIONING_PASTA_PAGE_PERMISSIONS ? page_names[page] : "UNKNOWN";
}

int provisioning_get_state() { return prov.state; }

void provisioning_push_states() {
  state_update_push_by_type(STATE_TYPE_PROVISIONING);
  state_update_push_by_type(STATE_TYPE_SETUP);
  state_update_push_by_type(STATE_TYPE_ACCOUNT);
}

// The counter makes a repeated error visible. The same error set twice leaves user_error unchanged
// but raises the counter by two.
void provisioning_set_user_error(int error) {
  prov.user_error = error;
  prov.user_error_counter++;
}

void provisioning_destroy_connection() {
  if (!login_state.connection) return;
  pasta_connection_destroy(login_state.connection);
  login_state.connection = nullptr;
}

// Performs the side effects that belong to a transition and restarts the state's clock, so state
// changes should come through here. Set prov.page first, because several branches depend on it.
// The state entered can differ from the one asked for.
void next_state(int state) {
  int old = prov.state;
  if (state == PROVISIONING_STARTUP || state == PROVISIONING_PASTA_INPUT_NEEDED || state == PROVISIONING_FINISHED)
    prov.error_reason = PROVISIONING_ERROR_NONE;
  // NEARLY_FINISHED holds only on the invites and org detail pages. On another page, such as
  // WELCOME, it turns into FINISHED, and this must happen before the FINISHED block below so that
  // the credentials are saved.
  if (state == PROVISIONING_NEARLY_FINISHED) {
    if (prov.page == PROVISIONING_PASTA_PAGE_INVITES || prov.page == PROVISIONING_PASTA_PAGE_ORG_DETAIL)
      QZ_INFO(DEBUG_PASTA, "Waiting until invites finish before connecting (page %s)", provisioning_page_name(prov.page));
    else
      state = PROVISIONING_FINISHED;
  }
  // Makes the sign-in permanent: the name and token go to the settings that startup reads. The
  // last username and token are dropped because they served only the unfinished attempt.
  // cached_credentials is left for on_evsip_connected to set.
  if (state == PROVISIONING_FINISHED) {
    model_local_settings_t &l = phone()->local;
    qz_wcsncpy(l.user_name, login_state.username, MODEL_USER_NAME_LEN - 1);
    l.user_name[MODEL_USER_NAME_LEN - 1] = 0;
    l.auto_login = 1;
    l.second_login = 0;
    l.token_present = 1;
    memcpy(l.token, login_state.auth_token, PASTA_TOKEN_SIZE);
    login_state.have_last_username = false;
    login_state.have_last_auth_token = false;
    memset(login_state.last_auth_token, 0, sizeof(login_state.last_auth_token));
    login_state.user_created = false;
    model_settings_save_to_mmc();
    QZ_INFO(DEBUG_TAG, "hollin_username: %ls", reinterpret_cast<const wchar_t *>(login_state.username));
  }
  // Attempts are reset only on arrival from the STBC lookup. A return to this state from the
  // download steps keeps the count, so retries add up.
  if (state == PROVISIONING_START_WHITE_LABEL_DOWNLOAD &&
      (old == PROVISIONING_RESOLVE_STBC || old == PROVISIONING_RESOLVING_STBC))
    provisioning_white_label_reset_attempts();
  provisioning_push_states();
  // The message is posted only on crossing the FINISHED boundary: FINISHED to ERROR_BACKOFF posts
  // 0, while FINISHED to FINISHED posts nothing.
  if (state == PROVISIONING_FINISHED || old == PROVISIONING_FINISHED) {
    int value = state == PROVISIONING_FINISHED ? 1 : 0;
    if (state != old) {
      QZ_TRACE(DEBUG_PASTA, "Post msg: PMSG_PROVISIONING_FINISHED_STATE = %d", value);
      ploop_message_post_i(PMSG_PROVISIONING_FINISHED_STATE, value);
    }
  }
  if (state == PROVISIONING_PASTA_INPUT_NEEDED) {
    controller_connection_timer_invalidate();
    // Auth state 0 announces that nobody is signed in; on_evsip_connected posts 1 when credentials
    // are confirmed.
    if (prov.page == PROVISIONING_PASTA_PAGE_EMAIL) ploop_message_post_i(PMSG_PROVISIONING_AUTH_STATE, 0);
  }
  QZ_INFO(DEBUG_PASTA, "PROVISIONING: %s -> %s (%s)", provisioning_state_name(old), provisioning_state_name(state),
          provisioning_page_name(prov.page));
  prov.state = state;
  // Deadlines such as the 10 second lookup limit count from here, so re-entering the same state
  // restarts them.
  prov.state_time = provisioning_now();
}

// Records the reason and picks the wait. RESTART goes straight back to PASTA_START, a failed
// lookup waits a fixed 10 seconds, and other reasons take their wait from the server table.
void provisioning_fail(int reason) {
  prov.error_reason = reason;
  prov.error_time = provisioning_now();
  if (reason == PROVISIONING_ERROR_RESTART) {
    next_state(PROVISIONING_PASTA_START);
    return;
  }
  qz_dur wait;
  if (reason == PROVISIONING_ERROR_RESOLVE) {
    wait = qz_dur_from_secs(10);
  } else {
    // Recorded before the wait is read, so the table already contains this failure. A failed
    // lookup is not recorded, as it yielded no address to hold it against.
    provisioning_record_connection_error(provisioning_config_server_table(), CONFIG_SERVER_TABLE_SIZE,
                                         &prov.server_address);
    wait = provisioning_get_backoff(provisioning_config_server_table(), CONFIG_SERVER_TABLE_SIZE);
  }
  QZ_INFO(DEBUG_PASTA, "Waiting %p{qz_dur_pretty} before reconnect", &wait);
  // A lookup failing at 100 s gives an end of 110 s, and the first tick at or after that repeats
  // the lookup.
  prov.backoff_end = provisioning_now() + wait;
  next_state(PROVISIONING_ERROR_BACKOFF);
}

// Signs out completely, in memory and in the saved settings. The restart must come last: with
// have_username now false, the next tick's pasta_start ends in INPUT_NEEDED on the email page.
// Unlike startup, the stored username is not read back.
void pasta_reset() {
  QZ_INFO(DEBUG_PASTA, "pasta_reset()");
  clear_login_flags();
  provisioning_free_details();
  provisioning_set_text(&login_state.org_name, nullptr);
  provisioning_default_config_server_name();
  prov.page = PROVISIONING_PASTA_PAGE_EMAIL;
  phone()->local.token_present = 0;
  phone()->local.cached_credentials = 0;
  model_settings_save_to_mmc();
  controller_connection_invalidate_fast_sign_in();
  controller_invites_invalidate();
  provisioning_fail(PROVISIONING_ERROR_RESTART);
}

// Matches the timer to the current state and can be called at any time; before the timer exists it
// does nothing. Call it after changing running, or after a state change made outside the tick.
void provisioning_update_timer() {
  if (!prov.poll_timer_made) return;
  bool active = prov.running && prov.state != PROVISIONING_FINISHED && prov.state != PROVISIONING_QUIESCED;
  bool scheduled = qzloop_timer_is_scheduled(&prov.poll_timer);
  if (active && !scheduled) {
    QZ_TRACE(DEBUG_PLOOP, "Schedule provisioning poll timer (10ms)");
    qzloop_timer_schedule_interval(&prov.poll_timer, qz_dur_from_ms(10), poll_tick, nullptr);
  } else if (!active) {
    // Also from inside its own tick, where it does not count as scheduled
    // but would be armed again.
    if (scheduled) QZ_TRACE(DEBUG_PLOOP, "Cancel provisioning poll timer");
    qzloop_timer_cancel(&prov.poll_timer);
  }
}

void provisioning_create() {
  // The flag survives provisioning_destroy, since the listeners are not removed there. Creating
  // again would otherwise register each handler twice and run it twice per message.
  if (!prov.listening) {
    ploop_message_listen_simple(PMSG_EVSIP_AUTH_FAILURE, on_auth_failure, nullptr);
    ploop_message_listen_simple(PMSG_EVSIP_CONNECTED, on_evsip_connected, nullptr);
    ploop_message_listen_simple(PMSG_EVSIP_OWNER_RECEIVED, on_owner_received, nullptr);
    ploop_message_listen_simple(PMSG_FIRMWARE_OUT_OF_DATE, on_firmware_out_of_date, nullptr);
    ploop_message_listen_simple(PMSG_UPGRADE_FINISHED_STATE, on_upgrade_finished, nullptr);
    prov.listening = true;
  }
  // If creation fails the flag stays false, so a later call tries again.
  if (!prov.poll_timer_made)
    prov.poll_timer_made = qzloop_timer_create(ploop_get(), "provisioning", &prov.poll_timer) == ERROR_SUCCESS;
  provisioning_update_timer();
}

void provisioning_start() {
  // Must be set before the reset, whose final timer update arms the timer only while running.
  prov.running = true;
  provisioning_reset();
}

void provisioning_stop() {
  prov.running = false;
  provisioning_destroy_connection();
  provisioning_update_timer();
}

// Restarts the sequence according to how far it got. STARTUP and QUIESCED keep their state, but
// lookups and the connection are dropped in every case.
void provisioning_reset() {
  if (prov.state != PROVISIONING_STARTUP && prov.state != PROVISIONING_QUIESCED) {
    // With stored credentials the wait is kept, so repeated resets cannot shorten the backoff.
    // Without them the lookup begins at once.
    if (prov.state == PROVISIONING_ERROR_BACKOFF && stored_credentials()) {
      QZ_INFO(DEBUG_PASTA, "Staying in error backoff during reset");
    } else if (prov.state == PROVISIONING_FINISHED && stored_credentials()) {
      QZ_INFO(DEBUG_PASTA, "Retrying provisioning after later failure, backing off...");
      // A reset after FINISHED means something later failed, so it counts as a connection error
      // and waits before trying the saved account again.
      provisioning_fail(PROVISIONING_ERROR_RETRY);
    } else {
      QZ_INFO(DEBUG_PASTA, "Restarting in provisioning_reset()");
      next_state(PROVISIONING_RESOLVE_CONFIG_SERVER);
    }
  }
  cancel_lookups_and_connection();
  stbc_state.count = 0;
  provisioning_update_timer();
}

void provisioning_quiesce() {
  // A second call would overwrite quiesced_state with QUIESCED and lose the place to resume from.
  if (prov.state == PROVISIONING_QUIESCED) {
    QZ_WARN(DEBUG_PASTA, "Attempted to quiesce in state %s", provisioning_state_name(prov.state));
    return;
  }
  // Saved before next_state replaces prov.state.
  prov.quiesced_state = prov.state;
  cancel_lookups_and_connection();
  next_state(PROVISIONING_QUIESCED);
  controller_connection_quiesce();
  provisioning_update_timer();
}

void provisioning_dequiesce() {
  if (prov.state != PROVISIONING_QUIESCED) {
    QZ_WARN(DEBUG_PASTA, "Attempted to dequiesce in state %s", provisioning_state_name(prov.state));
    return;
  }
  controller_connection_dequiesce();
  // Only STARTUP and INPUT_NEEDED resume where they were. Quiescing destroyed the connection and
  // with it any request, so a machine stopped in PASTA_WAITING, for example, starts again from the
  // lookup.
  if (prov.quiesced_state == PROVISIONING_STARTUP) {
    next_state(PROVISIONING_STARTUP);
  } else if (prov.quiesced_state == PROVISIONING_PASTA_INPUT_NEEDED) {
    // The page the user was on will need a connection for its next request, so it is rebuilt from
    // the address still held in prov.
    if (ensure_connection())
      next_state(PROVISIONING_PASTA_INPUT_NEEDED);
    else
      provisioning_fail(PROVISIONING_ERROR_REQUEST);
  } else {
    next_state(PROVISIONING_RESOLVE_CONFIG_SERVER);
  }
  provisioning_update_timer();
}

// Releases the owned strings, details, connection and timer before the structures are zeroed, as
// their pointers are lost after that.
void provisioning_destroy() {
  provisioning_destroy_connection();
  small_free(login_state.org_name);
  small_free(login_state.config_server_name);
  small_free(login_state.last_config_server_name);
  provisioning_free_details();
  // The counter is raised and then carried over the memset, so anyone comparing it with an earlier
  // value sees a change and never a return to zero.
  prov.user_error_counter++;
  uint64_t counter = prov.user_error_counter;
  bool listening = prov.listening;
  if (prov.poll_timer_made) qzloop_timer_destroy(&prov.poll_timer);
  provisioning_resolver_clear();
  memset(&prov, 0, sizeof(prov));
  memset(&login_state, 0, sizeof(login_state));
  prov.user_error_counter = counter;
  prov.listening = listening;
  memset(&recovery_state, 0, sizeof(recovery_state));
  memset(&white_label_state, 0, sizeof(white_label_state));
  stbc_state.count = 0;
  provisioning_clear_config_server_table();
}

// The order matters: stop clears running, so the reset that follows cannot arm the timer again
// before destroy removes it.
void provisioning_pasta_test_shutdown() {
  provisioning_stop();
  provisioning_reset();
  provisioning_destroy();
  prov.state = PROVISIONING_STARTUP;
}

// Outside ERROR_BACKOFF it returns false and leaves out untouched.
bool provisioning_pasta_test_get_backoff_remaining(qz_dur *out) {
  if (prov.state != PROVISIONING_ERROR_BACKOFF) return false;
  *out = prov.backoff_end - provisioning_now();
  QZ_INFO(DEBUG_PASTA, "Remaining time is %p{qz_dur_pretty}", out);
  return true;
}

bool provisioning_is_pasta() { return true; }
int provisioning_get_type() { return PROVISIONING_TYPE_PASTA; }
int provisioning_get_http_error() { return 0; }
