#pragma once
// The device's HTTP user-agent text, set during start-up (never empty).

const char *model_get_http_user_agent();
