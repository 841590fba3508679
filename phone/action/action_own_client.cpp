/*
 * Takes a token from the environment once at start-up and compares request headers with it
 * afterwards. An empty first byte marks that no token is held, and then no header matches.
 * Initialisation writes the shared buffer without a lock, so it must come before the first
 * comparison.
 */
#include "phone/action/action_own_client.h"

#include <cstdlib>
#include <cstring>

#include "base/qzc/debug/debug.h"

namespace {

char token[action_own_client_token_chars + 1];

bool well_formed(const char *text) {
  if (strlen(text) != action_own_client_token_chars) return false;
  for (size_t i = 0; i < action_own_client_token_chars; i++)
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return false;
  return true;
}

}  // namespace

void action_own_client_init() {
  const char *given = getenv(action_own_client_variable);
  token[0] = 0;
  // The length check guarantees 64 characters and a terminator, exactly the 65 bytes copied.
  if (given && well_formed(given)) memcpy(token, given, sizeof token);
  QZ_INFO(DEBUG_ACTION, "Own user interface's token: %s.", token[0] ? "set" : given ? "malformed" : "empty");
  unsetenv(action_own_client_variable);
}

bool action_own_client_is(const char *header_value) {
  if (!token[0] || !header_value || strlen(header_value) != action_own_client_token_chars) return false;
  // Every byte compared, so that the time taken tells nothing of the secret.
  unsigned char differ = 0;
  for (size_t i = 0; i < action_own_client_token_chars; i++)
    differ |= static_cast<unsigned char>(header_value[i] ^ token[i]);
  return differ == 0;
}
