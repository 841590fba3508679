// Stand-in until the provisioning state machine is built: provisioning is
// active and waits on no page, so every page operation is refused by its
// caller's checks; what reaches here anyway is logged and dropped.

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/common/provisioning/provisioning_pages.h"

// Frees the strings before the record that holds their pointers; a null record is accepted.
void pasta_user_detail_free(pasta_user_detail *detail) {
  if (!detail) return;
  small_free(detail->first_name);
  small_free(detail->second_name);
  small_free(detail->time_zone);
  small_free(detail->phone_number);
  small_free(detail);
}

// Works like the user version. The subdomain may be null, which means that none was given.
void pasta_org_detail_free(pasta_org_detail *detail) {
  if (!detail) return;
  small_free(detail->name);
  small_free(detail->subdomain);
  small_free(detail);
}

// Status and page are constants, so a caller sees provisioning at work and the EMAIL page,
// whatever was called before.
provisioning_status provisioning_get_status() { return PROVISIONING_STATUS_ACTIVE; }

provisioning_pasta_page provisioning_pasta_get_page() { return PROVISIONING_PASTA_PAGE_EMAIL; }

provisioning_pasta_error provisioning_pasta_get_error() { return PROVISIONING_PASTA_ERROR_NONE; }

bool provisioning_cached_credentials() { return false; }

bool provisioning_pasta_phone_number_required() { return false; }

void provisioning_pasta_email(const qz_wchar *, int32_t) { QZ_WARN(DEBUG_PASTA, "Attempted to supply email"); }

void provisioning_pasta_activate(const char *) { QZ_WARN(DEBUG_PASTA, "Attempted to activate"); }

void provisioning_pasta_resend_email() { QZ_WARN(DEBUG_PASTA, "Attempted to resend email"); }

// Nothing is created, but the record now belongs to this function, so it is freed here.
void provisioning_pasta_new_user(pasta_user_detail *detail) {
  QZ_WARN(DEBUG_PASTA, "Attempted to create new user");
  pasta_user_detail_free(detail);
}

// The text was handed over as well and is a single string, so it is released directly.
void provisioning_pasta_set_phone_number(char *text) {
  QZ_WARN(DEBUG_PASTA, "Attempted to set phone number");
  small_free(text);
}

void provisioning_pasta_new_org(pasta_org_detail *detail) {
  QZ_WARN(DEBUG_PASTA, "Attempted to create new org");
  pasta_org_detail_free(detail);
}

// Reports success although nobody is invited. The list stays the caller's and is not freed.
error_code provisioning_pasta_invites(const char *const *) {
  QZ_INFO(DEBUG_PASTA, "provisioning_pasta_invites()");
  return ERROR_SUCCESS;
}

// False tells the caller that nothing was done and the page is unchanged, for whichever page it
// passes.
bool provisioning_pasta_next_page(int32_t) { return false; }

bool provisioning_pasta_back(int32_t) { return false; }

void provisioning_pasta_clear_user_error(bool) {
  QZ_WARN(DEBUG_PASTA, "Should not call pasta_clear_user_error() with no error");
}

void provisioning_quiesce() { QZ_INFO(DEBUG_PASTA, "provisioning_quiesce()"); }

void provisioning_dequiesce() { QZ_WARN(DEBUG_PASTA, "Attempted to dequiesce"); }
