#pragma once
// The lenient reading behind arbitree_from_json, for the counted form.

#include "base/json/json.h"

// A rejection is told in *failure, or logged when failure is NULL.
error_code json_read_lenient(arbitree *tree, const char *text, json_failure *failure);
