#include "phone/common/model/model_http_user_agent.h"

// Stand-in until this module is built: a fixed text.
const char *model_get_http_user_agent() { return "Quorvane"; }
