#pragma once
// The configuration server's protocol: JSON bodies POSTed over TLS to
// /pasta/<operation>, answered at once or through a job polled once a
// second at /pasta/<operation>/result. One connection carries one request
// at a time; every request ends in exactly one callback with a result.

#include <cstddef>
#include <cstdint>

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"
#include "base/qzc/os/qz_sock_addr.h"
#include "base/qzloop/qzloop.h"
#include "base/qzloop/qzloop_timer.h"
#include "base/qzurl/data_sors.h"

struct qzurl_client;
struct qzurl_operation;

enum pasta_request_type : int {
  PASTA_SIGNUP = 0,
  PASTA_ACTIVATE = 1,
  PASTA_RESEND_EMAIL = 2,
  PASTA_CHECK_ACTIVATION_CODE = 3,
  PASTA_NEW_USER = 4,
  PASTA_NEW_ORG = 5,
  PASTA_SETTINGS = 6,
};

enum pasta_result : int {
  PASTA_SUCCESS = 0,
  PASTA_FAILED = 1,
  PASTA_CONNECTION_FAILED = 2,
  PASTA_ACTIVATION_CODE_INCORRECT = 3,
  PASTA_VALIDATION_FAILED = 4,
  PASTA_IM_NOT_ENABLED = 5,
  PASTA_DUPLICATE_ORG = 6,
  PASTA_AUTH_TOKEN_EXPIRED = 7,
  PASTA_AUTH_TOKEN_NOT_RECOGNISED = 8,
  PASTA_SERVICE_UNAVAILABLE = 9,
};

enum pasta_user_status : int {
  PASTA_USER_STATUS_NONE = 0,
  PASTA_USER_STATUS_EXISTING = 1,
  PASTA_USER_STATUS_NEW_ORG = 2,
  PASTA_USER_STATUS_NEW_GUEST = 3,
  PASTA_USER_STATUS_NEW_USER = 4,
};

enum pasta_phone_request : int {
  PASTA_NO_PHONE = 0,
  PASTA_PHONE_OPTIONAL = 1,
  PASTA_PHONE_REQUIRED = 2,
};

enum : size_t {
  PASTA_TOKEN_SIZE = 128,
  PASTA_BODY_SIZE = 65536,
  PASTA_JOB_ID_SIZE = 128,
};

struct pasta_user_detail {
  char *first_name;
  char *second_name;
  char *time_zone;
  int32_t locale;
  int32_t conditions_accepted;
  bool has_location;
  double latitude;
  double longitude;
  char *phone_number;  // may be null
};

struct pasta_org_detail {
  char *name;
  char *subdomain;  // may be null
};

struct pasta_connection;
struct pasta_request;
typedef void (*pasta_callback)(pasta_request *request);

struct pasta_request {
  pasta_connection *connection;
  pasta_request_type type;
  pasta_callback callback;
  char *email;
  char *activation_code;
  pasta_user_detail *user;
  pasta_org_detail *org;
  int32_t locale;
  pasta_result result;
  pasta_user_status user_status;
  bool token_valid;
  uint8_t auth_token[PASTA_TOKEN_SIZE];
  char *org_name;
  pasta_phone_request phone_request;
  arbitree tree;
  void *arena;
  char *body;
  size_t body_length;  // of the reply, once received
  data_sors send_body;
  data_sors receive_body;
  qzurl_operation *operation;
  bool sent;
  char job_id[PASTA_JOB_ID_SIZE];
};

struct pasta_connection {
  bool needs_new_client;
  pasta_request *current;
  qzloop *loop;
  qzurl_client *client;
  qz_sock_addr address;
  char *host_name;
  qzloop_timer wait_timer;
  bool destroying;
};

error_code pasta_connection_create(pasta_connection **out, qzloop *loop, const qz_sock_addr *address,
                                   const char *host_name);
void pasta_connection_destroy(pasta_connection *connection);
error_code pasta_request_create(pasta_request **out, pasta_request_type type);
// On failure the request stays the caller's.
error_code pasta_request_start(pasta_connection *connection, pasta_request *request);
void pasta_free_request(pasta_request *request);

pasta_user_detail *pasta_dup_user_detail(const pasta_user_detail *detail);
pasta_org_detail *pasta_dup_org_detail(const pasta_org_detail *detail);
void pasta_free_user_detail(pasta_user_detail *detail);
void pasta_free_org_detail(pasta_org_detail *detail);

const char *pasta_request_type_word(int type);
// The text with the values of "auth_token" and "activation_code" replaced,
// for logs; written into out (always terminated).
void pasta_redact(const char *text, char *out, size_t size);
