#pragma once
// The loudspeaker volume, 0 to 10, one for every audio device.

#include <cstdint>

#include "base/qzc/time/qz_time.h"

void controller_volume_increase(uint32_t device, bool save);
void controller_volume_decrease(uint32_t device, bool save);
// The device and time of the last saved change; time -1 when none.
void controller_volume_get_last_change(uint32_t *device, qz_time *time);
void controller_volume_destroy();
