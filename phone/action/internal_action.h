#pragma once
// Actions submitted from inside the core, run without HTTP.

#include "base/json/arbitree.h"
#include "base/qzc/debug/error.h"

typedef void (*internal_action_callback)(void *user, int32_t error, arbitree_node *response);

bool internal_action_create();
// Any thread; the callback runs later on "main_thread".
error_code internal_action_submit(arbitree_node *args, arbitree_node *response, void *user,
                                  internal_action_callback callback);
void internal_action_update();

bool serial_action_create();
void serial_action_update();
void serial_action_handler();
