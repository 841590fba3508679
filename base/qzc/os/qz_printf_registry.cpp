// The named-conversion registry: filled by start-up registrations, read by
// every formatting call. Constant-initialised, because registrations may run
// before this file's static initialisers.
#include <cstring>

#include "base/qzc/os/qz_printf_internal.h"
#include "base/qzc/sync/os_lock.h"

using namespace qz_printf_detail;

namespace {

struct conversion_specifier {
  char name[MAX_CS_NAME_LEN];  // empty: a free slot
  qz_printf_conversion_callback callback;
};

conversion_specifier conversion_specifiers[CS_SLOTS];
// Taken without lock logging: logging formats through this registry.
os_lock cs_lock;

}  // namespace

error_code qz_printf_add_conversion_specifier(const char *name, qz_printf_conversion_callback callback) {
  if (!name || !callback) return ERROR_INVALID_ARGUMENT;
  size_t len = strnlen(name, MAX_CS_NAME_LEN);
  if (len == 0 || len >= MAX_CS_NAME_LEN) return ERROR_INVALID_ARGUMENT;
  error_code result = ERROR_OUT_OF_MEMORY;
  os_lock_obtain_no_debug(&cs_lock);
  for (conversion_specifier &slot : conversion_specifiers) {
    if (slot.name[0]) continue;
    std::memcpy(slot.name, name, len + 1);
    slot.callback = callback;
    result = ERROR_SUCCESS;
    break;
  }
  os_lock_release_no_debug(&cs_lock);
  return result;
}

namespace qz_printf_detail {

int find_conversion_specifier(const char *name, size_t length, qz_printf_conversion_callback *callback) {
  // An empty name must not match a free slot.
  if (length == 0 || length >= MAX_CS_NAME_LEN) return -1;
  int found = -1;
  os_lock_obtain_no_debug(&cs_lock);
  for (int i = 0; i < CS_SLOTS; i++) {
    const conversion_specifier &slot = conversion_specifiers[i];
    if (std::memcmp(slot.name, name, length) == 0 && slot.name[length] == 0) {
      found = i;
      *callback = slot.callback;
      break;
    }
  }
  os_lock_release_no_debug(&cs_lock);
  return found;
}

}  // namespace qz_printf_detail
