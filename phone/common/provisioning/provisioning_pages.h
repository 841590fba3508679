#pragma once
// The sign-in pages and the provisioning status, as the local API's sign-in
// actions drive them. Main thread only.

#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/wc/qz_wchar.h"

enum provisioning_status : int32_t {
  PROVISIONING_STATUS_ACTIVE = 1,
  PROVISIONING_STATUS_DONE = 3,
  PROVISIONING_STATUS_QUIESCED = 4,
  PROVISIONING_STATUS_WAITING = 5,
};

enum provisioning_pasta_page : int32_t {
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

enum provisioning_pasta_error : int32_t {
  PROVISIONING_PASTA_ERROR_NONE = 0,
  PROVISIONING_PASTA_ERROR_UNAVAILABLE = 7,
};

// A new user's sign-up details; the strings are small_alloc'd and owned by
// the record, which the receiver owns once handed over.
struct pasta_user_detail {
  char *first_name;
  char *second_name;
  char *time_zone;
  int32_t locale;
  int32_t conditions_accepted;
  bool has_location;
  double latitude;
  double longitude;
  char *phone_number;
};

struct pasta_org_detail {
  char *name;
  char *subdomain;  // null: none
};

void pasta_user_detail_free(pasta_user_detail *detail);
void pasta_org_detail_free(pasta_org_detail *detail);

provisioning_status provisioning_get_status();
provisioning_pasta_page provisioning_pasta_get_page();
provisioning_pasta_error provisioning_pasta_get_error();
bool provisioning_cached_credentials();
bool provisioning_pasta_phone_number_required();

void provisioning_pasta_email(const qz_wchar *address, int32_t locale);
void provisioning_pasta_activate(const char *code);
void provisioning_pasta_resend_email();
// Each takes ownership of what it is given.
void provisioning_pasta_new_user(pasta_user_detail *detail);
void provisioning_pasta_set_phone_number(char *text);
void provisioning_pasta_new_org(pasta_org_detail *detail);
// A list of addresses ending with null.
error_code provisioning_pasta_invites(const char *const *addresses);
// Act only when old_page is the current page; false when nothing was done.
bool provisioning_pasta_next_page(int32_t old_page);
bool provisioning_pasta_back(int32_t old_page);
void provisioning_pasta_clear_user_error(bool ok);

void provisioning_quiesce();
void provisioning_dequiesce();
