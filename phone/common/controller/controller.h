#pragma once
// The controllers of each phone-loop step.

#include "base/qzc/debug/error.h"

bool controller_create();
void controller_update();
bool controller_received_reboot();
