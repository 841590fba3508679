#pragma once
// What the model's own files share.

#include "phone/common/model/model.h"

extern const char *opt_mac_address;
extern const char *opt_serial_number;
extern const char *opt_suid;

// Identity: serial number, model, MAC; false for a bad MAC option.
bool model_read_id(model_phone_t *phone);
void model_make_user_agent(const model_phone_t *phone);
// Loads the installation's key and certificate from the data folder, making
// them on first start.
bool model_load_client_identity(model_phone_t *phone);
