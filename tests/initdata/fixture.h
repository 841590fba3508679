/*
 * Shares the recorded run order and count of initdata entries.
 */
#pragma once
#include "base/qzc/os/initdata.h"

extern int initdata_fixture_order[8];
extern int initdata_fixture_count;
