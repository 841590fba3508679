#pragma once
// Access levels, sessions and challenges of the local API.

#include <cstddef>
#include <cstdint>

#include "base/qzc/debug/error.h"
#include "base/qzc/time/qz_time.h"

struct action;

constexpr size_t AUTH_TOKEN_CHARS = 15;
constexpr size_t AUTH_MAX_SESSIONS = 16;
constexpr size_t AUTH_MAX_CHALLENGES = 16;

struct auth_session {
  auth_session *next;
  uint64_t source_id;
  int32_t level;
  char token[AUTH_TOKEN_CHARS + 1];
  qz_time start_time;
  qz_time last_use;
};

void action_auth_init();
void action_auth_set_level(action *a);
error_code action_auth_set_features(action *a);
uint64_t ecapi_user_to_feature_mask(int32_t level);
error_code action_auth(action *a);
auth_session *auth_session_new(uint64_t source_id, int32_t level);
void auth_random_string(char *out);
// A short tag that tells secrets apart in the log without showing them.
void auth_redacted_tag(const char *secret, char *out, size_t size);
