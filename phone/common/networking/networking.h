#pragma once
// Networking set-up, suspend and resume.

#include "base/qzc/debug/error.h"

bool networking_create();
const char *networking_get_interface();
bool networking_is_configured();
// Restarts networking and with it the connection sequence.
void networking_restart();
// Stand-in only: what a restart runs until networking is built.
void networking_standin_set_restart_hook(void (*hook)());
