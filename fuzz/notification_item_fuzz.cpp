// Any NOTIFICATION item value, through the parser into the kept list and
// out through the "notifications" action. Beyond not crashing or reading
// outside the value (it lies in a buffer of exactly its size): a value the
// parser refuses leaves the list and its counter as they were, and every
// reply is a rendered list.
#include <cstring>
#include <vector>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "fuzz/fuzz_support.h"
#include "phone/action/action.h"
#include "phone/action/action_state.h"
#include "phone/action/notification.h"

// Each rejected input logs a line: to the console that was hundreds of
// megabytes a minute.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> value(data, data + size);
  uint64_t before = notification_change_sequence();
  notification *n = notification_create();
  if (!n) return 0;
  error_code err = notification_parse(n, value.data(), static_cast<uint32_t>(value.size()));
  notification_free(n);
  state_update_push_notification(5632, value.data(), static_cast<uint32_t>(value.size()));
  uint64_t after = notification_change_sequence();
  FUZZ_CHECK(after == before + (err == ERROR_SUCCESS ? 1 : 0), "sequence %llu after %llu, parse %d",
             static_cast<unsigned long long>(after), static_cast<unsigned long long>(before), static_cast<int>(err));
  arbitree args, response;
  arbitree_init_dynamic(&args, 256);
  arbitree_init_dynamic(&response, 4096);
  arbitree_from_json(&args, R"({"action":"notifications","count":1})");
  action a = {};
  action_init(&a, arbitree_get_root(&args), arbitree_get_root(&response));
  a.source = ACTION_SOURCE_LOOPBACK;
  action_dispatch(&a);
  char *text = nullptr;
  FUZZ_CHECK(arbitree_to_json_dynamic(a.response, &text, 256, 0) == ERROR_SUCCESS, "reply not written");
  FUZZ_CHECK(strstr(text, "\"change_seq\":") != nullptr, "not a list: %s", text);
  small_free(text);
  arbitree_destroy(&args);
  arbitree_destroy(&response);
  return 0;
}
