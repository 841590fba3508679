#pragma once
// The user interface that the supervisor started beside the core: it proves
// itself with a secret the supervisor gave both of them in the environment,
// which another user's process cannot read, so that a flood of other local
// clients cannot push its requests out.

#include <cstddef>

// The header the user interface sends the secret in.
inline constexpr const char action_own_client_header[] = "X-Quorvane-Client-Token";
// The environment variable that carries it from the supervisor.
inline constexpr const char action_own_client_variable[] = "QUORVANE_CLIENT_TOKEN";
// A secret is this many characters: 32 random bytes in lower-case hex.
inline constexpr size_t action_own_client_token_chars = 64;

// Takes the secret out of the environment (so that no program the core
// starts inherits it); none, or one of the wrong form, leaves every client
// alike. Call before any thread starts.
void action_own_client_init();
// Whether a request's header value is the secret (false without one).
bool action_own_client_is(const char *header_value);
