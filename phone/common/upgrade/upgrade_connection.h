#pragma once
// The upgrade controller as a step of the connection sequence: it posts
// loop message 5 with its result and 4 when the build is out of date.

void controller_upgrade_start();
void controller_upgrade_stop();
void controller_upgrade_reset();
