#pragma once
// The offline snapshot of account and endpoint data.

bool phone_offline_state_create();
