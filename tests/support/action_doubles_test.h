#pragma once
// Test doubles behind the actions that drive the phone's modules: what they
// were asked, and the answers the tests choose. One process-wide phone loop
// and a private home folder for every test of the program.

#include <cstdint>
#include <string>
#include <vector>

#include "base/qzc/time/qz_time.h"

struct action_doubles {
  std::vector<std::string> calls;
  bool pbx_sends = true;        // every controller_pbx_* request
  bool camera_selects = true;
  bool preset_valid = true;
  int32_t provisioning_status = 1;
  int32_t pasta_page = 2;
  int32_t pasta_error = 0;
  bool cached_credentials = false;
  bool phone_required = false;
  bool next_page_ok = false;
  bool back_ok = false;
  int invites_result = 0;
  uint32_t screens = 1;
  std::vector<int> pushes;  // state types pushed, in order

  void reset();
  // The calls made so far, then forgotten.
  std::vector<std::string> take();
  // Counts state pushes (after a state poll).
  void poll_pushes();
  int pushed(int type) const;
};

action_doubles &doubles();
// Runs an action's first pass; its reply, and its HTTP status when asked.
std::string run_action(const std::string &json, int *status = nullptr);
// Runs the phone loop until the condition holds or the time is up.
bool run_loop_until(bool (*condition)(void *), void *argument, qz_dur limit);
