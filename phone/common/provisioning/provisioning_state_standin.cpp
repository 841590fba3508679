/*
 * Answers the provisioning queries with constants, so the getters hold no state, can be called in
 * any order and give the same answer each time. The text and detail getters return null rather
 * than empty objects, so a caller has to test the pointer before it reads through it.
 */
#include "phone/common/provisioning/provisioning.h"

// Stand-ins until the provisioning state machine is built: it reports
// itself done on page DONE with nothing entered.

int32_t provisioning_get_status() { return 3; }

int32_t provisioning_get_active_reason() { return 0; }

int32_t provisioning_get_error() { return 0; }

qz_time provisioning_get_error_time() { return 0; }

int32_t provisioning_get_type() { return 2; }

bool provisioning_cached_credentials() { return false; }

// Null stands for no name entered, which differs from an empty string.
const qz_wchar *provisioning_get_username() { return nullptr; }

const qz_wchar *provisioning_pasta_get_last_username() { return nullptr; }

const char *provisioning_get_org_name() { return nullptr; }

int32_t provisioning_pasta_get_page() { return 1; }

int32_t provisioning_pasta_get_network_status() { return 0; }

int32_t provisioning_pasta_get_error() { return 0; }

int64_t provisioning_pasta_get_error_counter() { return 0; }

bool provisioning_pasta_phone_number_required() { return false; }

const pasta_user_detail *provisioning_pasta_get_user_detail() { return nullptr; }

const pasta_org_detail *provisioning_pasta_get_org_detail() { return nullptr; }
