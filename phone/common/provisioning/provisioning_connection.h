#pragma once
// Provisioning as a step of the connection sequence: it posts loop message
// 1 with its result and 18 with the sign-in state.

bool provisioning_create();
void provisioning_start();
void provisioning_stop();
void provisioning_reset();
// 4 while quiesced, 3 when nearly finished, 1, 3 or 5 on the sign-in pages,
// 1 otherwise.
int provisioning_get_status();
bool provisioning_is_pasta();
