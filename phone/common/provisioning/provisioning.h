#pragma once
// Provisioning: the PROVISIONING step of the connection sequence. Signs the
// user in or up at the configuration server, keeps the auth token, applies
// the configuration reply, resolves the tunnel server and refreshes white
// labelling; posts PMSG_PROVISIONING_FINISHED_STATE with the outcome.

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "phone/common/provisioning/provisioning_pages.h"

enum provisioning_state : int {
  PROVISIONING_STARTUP = 0,
  PROVISIONING_RESOLVE_CONFIG_SERVER = 1,
  PROVISIONING_RESOLVING_CONFIG_SERVER = 2,
  PROVISIONING_PASTA_START = 3,
  PROVISIONING_PASTA_SETTINGS = 4,
  PROVISIONING_PASTA_SIGNUP = 5,
  PROVISIONING_PASTA_INPUT_NEEDED = 6,
  PROVISIONING_PASTA_RESEND_EMAIL = 7,
  PROVISIONING_PASTA_CHECK_ACTIVATION_CODE = 8,
  PROVISIONING_PASTA_ACTIVATE = 9,
  PROVISIONING_PASTA_NEW_USER = 10,
  PROVISIONING_PASTA_NEW_ORG = 11,
  PROVISIONING_PASTA_WAITING = 12,
  PROVISIONING_PASTA_SHORT_BACKOFF = 13,
  PROVISIONING_PASTA_FINISHED = 14,
  PROVISIONING_RESOLVE_STBC = 15,
  PROVISIONING_RESOLVING_STBC = 16,
  PROVISIONING_START_WHITE_LABEL_DOWNLOAD = 17,
  PROVISIONING_HANDLE_WHITE_LABEL_DOWNLOAD = 18,
  PROVISIONING_SAVE_WHITE_LABEL_DATA = 19,
  PROVISIONING_SAVING_WHITE_LABEL_DATA = 20,
  PROVISIONING_NEARLY_FINISHED = 21,
  PROVISIONING_FINISHED = 22,
  PROVISIONING_ERROR_BACKOFF = 23,
  PROVISIONING_QUIESCED = 24,
};

enum provisioning_error : int {
  PROVISIONING_ERROR_NONE = 0,
  PROVISIONING_ERROR_RESOLVE = 2,
  PROVISIONING_ERROR_REQUEST = 3,
  PROVISIONING_ERROR_RESPONSE = 4,
  PROVISIONING_ERROR_RESTART = 5,
  PROVISIONING_ERROR_NO_STBC = 6,
  PROVISIONING_ERROR_RETRY = 7,
};

enum provisioning_type : int {
  PROVISIONING_TYPE_PASTA = 2,
};

void provisioning_create();
void provisioning_start();
void provisioning_stop();
void provisioning_reset();
void provisioning_quiesce();
void provisioning_dequiesce();
void provisioning_destroy();
void provisioning_pasta_test_shutdown();
bool provisioning_pasta_test_get_backoff_remaining(qz_dur *out);
bool provisioning_is_pasta();
int provisioning_get_type();
int provisioning_get_http_error();

// For logs and tests.
int provisioning_get_state();
const char *provisioning_state_name(int state);
const char *provisioning_page_name(int page);
