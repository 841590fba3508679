// pasta_* actions: the user's answers on the sign-in pages, each accepted
// only while provisioning waits on its page.

#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_error.h"
#include "phone/action/families/action_pasta.h"
#include "phone/action/action_state.h"
#include "phone/common/provisioning/pasta.h"
#include "phone/common/provisioning/provisioning_pages.h"

namespace {

constexpr int32_t LOCALE_EN_INT = 22;
constexpr size_t MAX_INVITES = 50;
constexpr size_t LONG_TEXT_SIZE = 1024;

const struct {
  const char *language;
  const char *region;
  int32_t number;
} locale_table[] = {
    {"en", "US", 1}, {"en", "CA", 1}, {"en", nullptr, 22}, {"fr", "CA", 3},    {"fr", nullptr, 2},
    {"de", nullptr, 7}, {"es", nullptr, 4}, {"ru", nullptr, 6}, {"ja", nullptr, 5}, {"zh", "CN", 8},
    {"zh", "SG", 8}, {"zh", "Hans", 8}, {"zh", "Hant", 9}, {"zh", nullptr, 9}, {"pl", nullptr, 10},
    {"id", nullptr, 11}, {"it", nullptr, 12}, {"da", nullptr, 13}, {"sv", nullptr, 14}, {"pt", "BR", 15},
    {"cs", nullptr, 16}, {"ro", nullptr, 17}, {"nb", nullptr, 18}, {"nl", nullptr, 19}, {"fi", nullptr, 20},
    {"tr", nullptr, 21}, {"ko", nullptr, 23},
};

// Whether provisioning waits on the page; else error 7 with the text.
bool waiting_on(action *a, provisioning_pasta_page page, const char *text) {
  int status = provisioning_get_status();
  int current = provisioning_pasta_get_page();
  if (status == PROVISIONING_STATUS_INPUT && current == page) return true;
  action_set_error(a, ACTION_ERROR_INVALID_STATE, "%s [status %d, page %d]", text, status, current);
  return false;
}

bool action_get_locale(action *a, int32_t *number) {
  char locale[64];
  if (action_arg_string(a, "locale", locale, sizeof locale) != ERROR_SUCCESS) return false;
  *number = action_locale_number(locale);
  return true;
}

char *copy_string(const char *text) {
  size_t n = strlen(text);
  auto *copy = static_cast<char *>(small_alloc(n + 1));
  if (copy) memcpy(copy, text, n + 1);
  return copy;
}

// A required text of at most 1,023 bytes that must not be empty.
bool non_empty(action *a, const char *name, char *buffer) {
  if (action_arg_string(a, name, buffer, LONG_TEXT_SIZE) != ERROR_SUCCESS) return false;
  if (buffer[0]) return true;
  action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "%s length must be greater than 0", name);
  return false;
}

// A 64-bit page number that no page can have becomes one that matches none.
int32_t page_number(int64_t value) { return value < INT32_MIN || value > INT32_MAX ? -1 : static_cast<int32_t>(value); }

error_code action_pasta_email(action *a) {
  qz_wchar email[255];
  if (action_arg_string32(a, "email", email, 255) != ERROR_SUCCESS) return ERROR_SUCCESS;
  int32_t locale = 0;
  if (!action_get_locale(a, &locale)) return ERROR_SUCCESS;
  if (!waiting_on(a, PROVISIONING_PASTA_PAGE_EMAIL, "provisioning not awaiting email address")) return ERROR_SUCCESS;
  provisioning_pasta_email(email, locale);
  return ERROR_SUCCESS;
}

error_code action_pasta_resend_email(action *a) {
  if (waiting_on(a, PROVISIONING_PASTA_PAGE_ACTIVATION_CODE, "provisioning not awaiting code")) {
    provisioning_pasta_resend_email();
  }
  return ERROR_SUCCESS;
}

error_code action_pasta_activate(action *a) {
  qz_wchar code[16];
  if (action_arg_string32(a, "code", code, 16) != ERROR_SUCCESS) return ERROR_SUCCESS;
  if (waiting_on(a, PROVISIONING_PASTA_PAGE_ACTIVATION_CODE, "provisioning not awaiting code")) {
    provisioning_pasta_activate(code);
  }
  memset(code, 0, sizeof code);
  return ERROR_SUCCESS;
}

error_code action_pasta_new_user(action *a) {
  if (!waiting_on(a, PROVISIONING_PASTA_PAGE_USER_DETAIL, "provisioning not awaiting user details")) {
    return ERROR_SUCCESS;
  }
  char first[LONG_TEXT_SIZE], second[LONG_TEXT_SIZE], zone[LONG_TEXT_SIZE];
  if (!non_empty(a, "firstname", first) || !non_empty(a, "secondname", second)) return ERROR_SUCCESS;
  if (action_arg_string(a, "timezone", zone, sizeof zone) != ERROR_SUCCESS) return ERROR_SUCCESS;
  int32_t locale = 0;
  if (!action_get_locale(a, &locale)) return ERROR_SUCCESS;
  double latitude = 0, longitude = 0;
  bool has_location = true;
  for (auto [name, value] : {std::pair{"latitude", &latitude}, std::pair{"longitude", &longitude}}) {
    error_code err = action_arg_floating(a, name, value);
    if (err == ERROR_NOT_FOUND) {
      action_set_error(a, 0, nullptr);
      has_location = false;
    } else if (err != ERROR_SUCCESS) {
      return ERROR_SUCCESS;
    }
  }
  auto *detail = static_cast<pasta_user_detail *>(small_alloc(sizeof(pasta_user_detail)));
  if (!detail) return ERROR_OUT_OF_MEMORY;
  memset(detail, 0, sizeof *detail);
  detail->first_name = copy_string(first);
  detail->second_name = copy_string(second);
  detail->time_zone = copy_string(zone);
  if (!detail->first_name || !detail->second_name || !detail->time_zone) {
    pasta_free_user_detail(detail);
    return ERROR_OUT_OF_MEMORY;
  }
  detail->locale = locale;
  detail->conditions_accepted = 1;
  detail->has_location = has_location;
  detail->latitude = has_location ? latitude : 0;
  detail->longitude = has_location ? longitude : 0;
  provisioning_pasta_new_user(detail);
  return ERROR_SUCCESS;
}

error_code action_pasta_new_org(action *a) {
  if (!waiting_on(a, PROVISIONING_PASTA_PAGE_ORG_DETAIL, "provisioning not awaiting org details")) {
    return ERROR_SUCCESS;
  }
  char name[LONG_TEXT_SIZE], subdomain[LONG_TEXT_SIZE] = "";
  if (!non_empty(a, "org_name", name)) return ERROR_SUCCESS;
  if (action_arg_string(a, "org_subdomain", subdomain, sizeof subdomain) == ERROR_NOT_FOUND) {
    action_set_error(a, 0, nullptr);
  } else if (a->error) {
    return ERROR_SUCCESS;
  }
  auto *detail = static_cast<pasta_org_detail *>(small_alloc(sizeof(pasta_org_detail)));
  if (!detail) return ERROR_OUT_OF_MEMORY;
  detail->name = copy_string(name);
  detail->subdomain = subdomain[0] ? copy_string(subdomain) : nullptr;
  if (!detail->name || (subdomain[0] && !detail->subdomain)) {
    pasta_free_org_detail(detail);
    return ERROR_OUT_OF_MEMORY;
  }
  provisioning_pasta_new_org(detail);
  return ERROR_SUCCESS;
}

error_code action_pasta_set_phone(action *a) {
  if (!waiting_on(a, PROVISIONING_PASTA_PAGE_PHONE_NUMBER, "provisioning not awaiting phone number")) {
    return ERROR_SUCCESS;
  }
  char number[LONG_TEXT_SIZE];
  if (action_arg_string(a, "phone_number", number, sizeof number) != ERROR_SUCCESS) return ERROR_SUCCESS;
  if (!number[0] && provisioning_pasta_phone_number_required()) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "Phone number is required");
    return ERROR_SUCCESS;
  }
  char *copy = copy_string(number);
  if (!copy) return ERROR_OUT_OF_MEMORY;
  provisioning_pasta_set_phone_number(copy);
  return ERROR_SUCCESS;
}

error_code action_pasta_invite(action *a) {
  int page = provisioning_pasta_get_page();
  if (!provisioning_cached_credentials() && page != PROVISIONING_PASTA_PAGE_INVITES) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "cannot invite (pasta page %d)", page);
    return ERROR_SUCCESS;
  }
  arbitree_node *emails = nullptr;
  if (action_arg_array(a, "emails", &emails) != ERROR_SUCCESS) return ERROR_SUCCESS;
  const char *list[MAX_INVITES + 1] = {};
  size_t n = 0, index = 0;
  arbitree_node *item = nullptr;
  while (arbitree_iterate_array(emails, &item) == ERROR_SUCCESS && item) {
    if (arbitree_get_type(item) != ARBITREE_STRING) {
      action_set_error(a, ACTION_ERROR_WRONG_TYPE, "%s element at index %zu not a string", "emails", index);
      return ERROR_SUCCESS;
    }
    if (n < MAX_INVITES) list[n++] = arbitree_get_string(item);
    index++;
  }
  error_code err = provisioning_pasta_invites(list);
  if (err != ERROR_SUCCESS) return err;
  state_update_push_by_type(STATE_TYPE_PROVISIONING);
  return ERROR_SUCCESS;
}

error_code action_pasta_clear_error(action *a) {
  int64_t old_page = 0, old_error = 0;
  bool ok = false;
  if (action_arg_integer(a, "old_page", &old_page) != ERROR_SUCCESS ||
      action_arg_integer(a, "old_user_error", &old_error) != ERROR_SUCCESS ||
      action_arg_boolean(a, "ok", &ok) != ERROR_SUCCESS) {
    return ERROR_SUCCESS;
  }
  if (page_number(old_page) != provisioning_pasta_get_page()) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "PASTA page has changed");
    return ERROR_SUCCESS;
  }
  int current = provisioning_pasta_get_error();
  if (current == provisioning_pasta_errors::ERROR_SUCCESS || page_number(old_error) != current) {
    QZ_WARN(DEBUG_ACTION, "%s", current == provisioning_pasta_errors::ERROR_SUCCESS ? "No current PASTA error"
                                                                          : "PASTA user error has changed");
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "No PASTA user_error");
    return ERROR_SUCCESS;
  }
  provisioning_pasta_clear_user_error(ok);
  state_update_push_by_type(STATE_TYPE_PROVISIONING);
  return ERROR_SUCCESS;
}

error_code action_pasta_next_page(action *a) {
  int64_t old_page = 0;
  if (action_arg_integer(a, "old_page", &old_page) != ERROR_SUCCESS) return ERROR_SUCCESS;
  if (!provisioning_pasta_next_page(page_number(old_page))) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "PASTA page has changed");
  }
  return ERROR_SUCCESS;
}

error_code action_pasta_back(action *a) {
  int64_t old_page = 0;
  if (action_arg_integer(a, "old_page", &old_page) != ERROR_SUCCESS) return ERROR_SUCCESS;
  if (!provisioning_pasta_back(page_number(old_page))) {
    action_set_error(a, ACTION_ERROR_INVALID_STATE, "PASTA page has changed or not idle");
  }
  return ERROR_SUCCESS;
}

action_handler action_pasta_handlers[] = {
    {nullptr, "pasta_email", action_pasta_email, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pasta_resend_email", action_pasta_resend_email, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pasta_activate", action_pasta_activate, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pasta_new_user", action_pasta_new_user, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pasta_new_org", action_pasta_new_org, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pasta_set_phone", action_pasta_set_phone, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pasta_invite", action_pasta_invite, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pasta_clear_error", action_pasta_clear_error, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pasta_next_page", action_pasta_next_page, ACTION_FEATURE_FULL, nullptr},
    {nullptr, "pasta_back", action_pasta_back, ACTION_FEATURE_FULL, nullptr},
};

}  // namespace

int32_t action_locale_number(const char *locale) {
  size_t length = strlen(locale);
  if (length < 2) {
    QZ_WARN(DEBUG_ACTION, "Unknown locale, using EN_INT");
    return LOCALE_EN_INT;
  }
  const char *separator = strchr(locale, '-');
  if (!separator) separator = strchr(locale, '_');
  const char *region = separator ? separator + 1 : nullptr;
  if (region && !*region) {
    QZ_WARN(DEBUG_ACTION, "Malformed locale region, using EN_INT");
    return LOCALE_EN_INT;
  }
  int32_t number = LOCALE_EN_INT;
  for (const auto &row : locale_table) {
    if (strncmp(row.language, locale, 2) != 0) continue;
    if (!row.region) {
      number = row.number;
    } else if (region && strncmp(region, row.region, strlen(row.region)) == 0) {
      return row.number;
    }
  }
  return number;
}

ACTION_REGISTER_FAMILY(pasta, action_pasta_handlers)
