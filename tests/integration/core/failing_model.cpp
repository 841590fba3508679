// A phone model that cannot be created: the core built with it shows the
// start-up failure path.
#include "phone/common/model/model.h"
#include "phone/common/model/model_http_user_agent.h"

bool model_create() { return false; }
error_code model_open_settings_store(qzloop *) { return ERROR_SUCCESS; }
void model_set_apns_token(const uint8_t *, size_t) {}
const char *model_get_http_user_agent() { return "Quorvane"; }
