#pragma once
// The sign-in pages: which page is shown, what each accepts, the user error
// shown on it, sign-out, and what the "provisioning" state reports.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"
#include "base/qzc/wc/qz_wchar.h"

struct pasta_user_detail;
struct pasta_org_detail;

enum provisioning_pasta_page : int {
  PROVISIONING_PASTA_PAGE_STARTING = 0,
  PROVISIONING_PASTA_PAGE_DONE = 1,
  PROVISIONING_PASTA_PAGE_EMAIL = 2,
  PROVISIONING_PASTA_PAGE_GUEST_WARNING = 3,
  PROVISIONING_PASTA_PAGE_ACTIVATION_CODE = 4,
  PROVISIONING_PASTA_PAGE_USER_DETAIL = 5,
  PROVISIONING_PASTA_PAGE_PHONE_NUMBER = 6,
  PROVISIONING_PASTA_PAGE_ORG_DETAIL = 7,
  PROVISIONING_PASTA_PAGE_WELCOME = 8,
  PROVISIONING_PASTA_PAGE_CONFIRM_NEW_ORG = 9,
  PROVISIONING_PASTA_PAGE_CONFIRM_NEW_USER = 10,
  PROVISIONING_PASTA_PAGE_CONFIRM_GUEST = 11,
  PROVISIONING_PASTA_PAGE_INVITES = 12,
  PROVISIONING_PASTA_PAGE_INCOMPATIBLE = 13,
  PROVISIONING_PASTA_PAGE_PERMISSIONS = 14,
};

// The runtime's error codes own the bare name ERROR_SUCCESS, so the user
// errors keep their names inside a namespace of their own.
namespace provisioning_pasta_errors {
enum provisioning_pasta_error : int {
  ERROR_SUCCESS = 0,
  ERROR_INTERNAL = 1,
  ERROR_HOLLIN_DISABLED = 2,
  ERROR_AUTH_TIMEOUT = 3,
  ERROR_INCORRECT_CODE = 4,
  ERROR_INVALID_USER_DETAILS = 5,
  ERROR_DUPLICATE_ORG_NAME = 6,
  PROVISIONING_PASTA_ERROR_UNAVAILABLE = 7,
};
}  // namespace provisioning_pasta_errors
using provisioning_pasta_errors::provisioning_pasta_error;

enum provisioning_status : int {
  PROVISIONING_STATUS_ACTIVE = 1,
  PROVISIONING_STATUS_DONE = 3,
  PROVISIONING_STATUS_QUIESCED = 4,
  PROVISIONING_STATUS_INPUT = 5,
};

enum provisioning_pasta_network_status : int {
  PROVISIONING_PASTA_NETWORK_OK = 0,
  PROVISIONING_PASTA_NETWORK_WORKING = 1,
  PROVISIONING_PASTA_NETWORK_ERROR = 2,
};

// Queries.
int provisioning_get_status();
int provisioning_get_active_reason();
int provisioning_get_error();
qz_time provisioning_get_error_time();
int provisioning_pasta_get_page();
int provisioning_pasta_get_network_status();
int provisioning_pasta_get_error();
uint64_t provisioning_pasta_get_error_counter();
bool provisioning_cached_credentials();
const qz_wchar *provisioning_get_username();
const qz_wchar *provisioning_pasta_get_last_username();
const char *provisioning_get_org_name();
bool provisioning_pasta_phone_number_required();
const pasta_user_detail *provisioning_pasta_get_user_detail();
const pasta_org_detail *provisioning_pasta_get_org_detail();

// Operations: each checks state and page first; in the wrong ones it only logs.
void provisioning_pasta_email(const qz_wchar *address, int32_t locale);
void provisioning_pasta_activate(const qz_wchar *code);
void provisioning_pasta_resend_email();
// Take ownership of what they are given.
void provisioning_pasta_new_user(pasta_user_detail *detail);
void provisioning_pasta_set_phone_number(char *text);
void provisioning_pasta_new_org(pasta_org_detail *detail);
// A list of addresses ending with null.
error_code provisioning_pasta_invites(const char *const *addresses);
bool provisioning_pasta_next_page(int old_page);
bool provisioning_pasta_back(int old_page);
void provisioning_pasta_clear_user_error(bool ok);
void provisioning_sign_out();
// Not available with this provisioning type.
void provisioning_sign_in_with_username_password();
void provisioning_sign_in_with_quick_connect_code();
void provisioning_cancel_autologin();
