#pragma once
// Provisioning and sign-in.

#include "base/qzc/debug/error.h"

void provisioning_sign_out();

#include <cstdint>

#include "base/qzc/time/qz_time.h"
#include "base/qzc/wc/qz_wchar.h"

// The sign-up details entered on the sign-in pages.
struct pasta_user_detail {
  char *first_name;
  char *second_name;
  char *time_zone;
  int32_t locale;
  int32_t conditions_accepted;
  bool has_location;
  double latitude, longitude;
  char *phone_number;  // or null
};
struct pasta_org_detail {
  char *name;
  char *subdomain;  // or null
};

// What the local API's "provisioning" and "setup" states show.
int32_t provisioning_get_status();
int32_t provisioning_get_active_reason();
int32_t provisioning_get_error();
qz_time provisioning_get_error_time();
int32_t provisioning_get_type();
bool provisioning_cached_credentials();
const qz_wchar *provisioning_get_username();
const qz_wchar *provisioning_pasta_get_last_username();
const char *provisioning_get_org_name();
int32_t provisioning_pasta_get_page();
int32_t provisioning_pasta_get_network_status();
int32_t provisioning_pasta_get_error();
int64_t provisioning_pasta_get_error_counter();
bool provisioning_pasta_phone_number_required();
const pasta_user_detail *provisioning_pasta_get_user_detail();
const pasta_org_detail *provisioning_pasta_get_org_detail();
