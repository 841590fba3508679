#pragma once
// Networking set-up, suspend and resume: waits for a route, declares
// networking configured (loop message 2 with 1) and starts over on a
// restart request or a resume.

#include "base/qzc/debug/error.h"

enum networking_state : int {
  NETWORKING_FIRST_STARTUP = 0,
  NETWORKING_STARTUP = 1,
  NETWORKING_WAIT_FOR_CONNECTIVITY = 2,
  NETWORKING_ENABLE_WATCHDOG = 3,
  NETWORKING_CONFIGURED = 4,
  NETWORKING_RESTART = 5,
};

bool networking_create();
// Restarts networking and with it the connection steps.
void networking_restart();
// How the connection steps start over; they register it when they exist.
void networking_set_connection_restart(void (*restart)());
bool networking_is_configured();
networking_state networking_get_state();
const char *networking_state_to_str(int state);
// The link the route to the internet leaves through; "" when none.
const char *networking_get_interface();
int networking_get_error();
void networking_get_osd_msg();
void networking_opened_settings();
void networking_device_is_restarting();
void networking_handle_system_suspend();
void networking_handle_system_resume();
// For platforms that learn of a suspend on another thread.
void networking_handle_system_suspend_now();
void networking_handle_system_resume_now();
