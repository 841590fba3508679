#pragma once
// Runs one action from a JSON text, as a request from a given source would.

#include <string>

#include "base/json/json.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_error.h"

struct test_action {
  explicit test_action(const std::string &json, int32_t source = ACTION_SOURCE_LOOPBACK, uint64_t source_id = 1) {
    arbitree_init_dynamic(&args, 4096);
    arbitree_init_dynamic(&response, 4096);
    arbitree_from_json(&args, json.c_str());
    action_init(&a, arbitree_get_root(&args), arbitree_get_root(&response));
    a.source = source;
    a.source_id = source_id;
  }
  ~test_action() {
    arbitree_destroy(&args);
    arbitree_destroy(&response);
  }
  test_action(const test_action &) = delete;
  test_action &operator=(const test_action &) = delete;

  // One dispatch step; the reply text once the action is finished.
  error_code step() { return action_dispatch(&a); }
  std::string run() {
    step();
    return reply();
  }
  std::string reply() {
    if (a.error) action_replace_with_error(&a, a.response);
    char *text = nullptr;
    if (arbitree_to_json_dynamic(a.response, &text, 256, 0) != ERROR_SUCCESS) return "<unwritable>";
    std::string s = text;
    small_free(text);
    return s;
  }
  int status() const { return action_error_http_status(a.error); }

  arbitree args{}, response{};
  action a{};
};
