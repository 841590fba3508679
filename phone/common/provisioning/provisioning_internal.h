#pragma once
// The state machine's module state, shared by its files.

#include <cstdint>

#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzc/wc/qz_wchar.h"
#include "base/qzloop/qzloop_timer.h"
#include "phone/common/provisioning/pasta.h"
#include "phone/common/provisioning/provisioning.h"

enum : size_t {
  LOGIN_NAME_LEN = 255,
  LOGIN_CODE_LEN = 6,
  SUID_MAX = 32,
};

struct login_state_t {
  int32_t locale;
  qz_wchar username[LOGIN_NAME_LEN];
  bool have_username;
  uint8_t auth_token[PASTA_TOKEN_SIZE];
  bool have_auth_token;
  qz_wchar activation_code[LOGIN_CODE_LEN + 1];
  bool have_activation_code;
  bool new_user, new_org, guest;
  pasta_user_detail *user;
  pasta_org_detail *org;
  char *org_name;
  char *config_server_name;
  pasta_connection *connection;
  bool owner_seen;
  pasta_phone_request phone_request;
  int16_t unavailable_count;
  qz_wchar last_username[LOGIN_NAME_LEN];
  bool have_last_username;
  uint8_t last_auth_token[PASTA_TOKEN_SIZE];
  bool have_last_auth_token;
  bool last_new_user, last_new_org, last_guest;
  char *last_config_server_name;
  bool user_created;
};

struct provisioning_module_t {
  int state;
  int quiesced_state;
  int page;
  qz_time state_time;
  int error_reason;
  bool running;
  bool address_changed;
  qz_sock_addr server_address;
  qzloop_timer poll_timer;
  bool poll_timer_made;
  qz_time error_time;
  qz_time backoff_end;
  qz_time short_backoff_end;
  int user_error;
  uint64_t user_error_counter;
  bool listening;
};

extern provisioning_module_t prov;
extern login_state_t login_state;

qz_time provisioning_now();
void next_state(int state);
void provisioning_fail(int reason);
void pasta_reset();
void provisioning_push_states();
void provisioning_set_user_error(int error);
void provisioning_update_timer();
void provisioning_destroy_connection();
// Copies --default_config_server into the login record's name.
void provisioning_default_config_server_name();
const char *provisioning_default_config_server();
// Steps of the STBC and white-label states; false for another state.
bool provisioning_update_stbc(int state);
// The white-label attempt count starts again.
void provisioning_white_label_reset_attempts();
// Small pieces both the state machine and the reply handlers use.
void provisioning_record_success();
void provisioning_set_text(char **field, const char *text);
void provisioning_forget_code();
void provisioning_free_details();

// The configuration server's replies to the sign-up requests (the request's
// callbacks), in provisioning_replies.cpp.
void provisioning_settings_callback(pasta_request *r);
void provisioning_signup_callback(pasta_request *r);
void provisioning_resend_email_callback(pasta_request *r);
void provisioning_check_activation_code_callback(pasta_request *r);
void provisioning_activate_callback(pasta_request *r);
void provisioning_new_user_callback(pasta_request *r);
