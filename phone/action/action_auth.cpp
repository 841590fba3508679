// Access levels of local API callers: the service's level settings, login
// by password or challenge, and the sessions that follow.

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cinttypes>
#include <cstring>

#include "base/hash/base64.h"
#include "base/hash/hex.h"
#include "base/hash/hmac.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/bytebuf.h"
#include "base/qzc/os/alloc.h"
#include "phone/action/action.h"
#include "phone/action/action_arg.h"
#include "phone/action/action_auth.h"
#include "phone/action/action_error.h"
#include "phone/action/action_state.h"
#include "phone/common/buildinfo/build_info.h"
#include "phone/common/model/model.h"

namespace {

constexpr size_t KEY_SIZE = 32;
constexpr size_t SALT_SIZE = 16;
// Levels index params directly, so five entries cover 0 to 4. Settings accept only 1 to 4, which
// leaves entry 0 disabled.
constexpr int32_t LEVELS = 5;
constexpr int64_t SESSION_IDLE_SECS = 3600;
constexpr int64_t CHALLENGE_SECS = 60;
// Failed passwords a source may send before each further try waits.
constexpr uint32_t FREE_FAILURES = 3;
constexpr int64_t MAX_BACKOFF_SECS = 60;
constexpr size_t BACKOFF_SOURCES = 16;

enum : uint32_t {
  KEY_API_AUTH = 4608,
  KEY_LEVEL = 4609,
  KEY_KEY = 4610,
  KEY_SALT = 4611,
  KEY_ITERATIONS = 4612,
  KEY_ENABLED = 4613,
};

struct auth_params {
  bool enabled;
  uint8_t key[KEY_SIZE];
  uint8_t salt[SALT_SIZE];
  uint32_t iterations;
};

struct auth_challenge {
  auth_challenge *next;
  uint64_t source_id;
  char text[AUTH_TOKEN_CHARS + 1];
  qz_time issued;
};

struct auth_backoff {
  uint64_t source_id;
  uint32_t failures;
  qz_time until;
};

auth_params params[LEVELS];
auth_session *sessions;      // newest first
auth_challenge *challenges;  // newest first
auth_backoff backoffs[BACKOFF_SOURCES];

qz_time now() { return time_internal_clock(); }

size_t list_length(auto *head) {
  size_t n = 0;
  for (; head; head = head->next) n++;
  return n;
}

// Walks the links rather than the items, so the head needs no special case. It frees nothing, and
// an item that is not in the list leaves the list unchanged.
template <typename T>
void unlink(T **head, T *item) {
  for (T **p = head; *p; p = &(*p)->next) {
    if (*p == item) {
      *p = item->next;
      return;
    }
  }
}

// Frees the session, so the caller must drop its pointers to it; find_session reads next before
// calling this for that reason.
void end_session(auth_session *s) {
  char tag[16];
  auth_redacted_tag(s->token, tag, sizeof tag);
  QZ_INFO(DEBUG_ACTION, "End session from %" PRIx64 ", level %d, token %s.", s->source_id, s->level, tag);
  unlink(&sessions, s);
  small_free(s);
}

// Gathers the items of one message before params is touched, so a message that fails to parse
// leaves the level's earlier settings in force. enabled is kept apart from entry.enabled, which
// the walk never sets.
struct settings_walk {
  bool have_level;
  uint32_t level;
  auth_params entry;
  bool enabled;
  bool bad_level;
};

// Handles one item of the settings message. The length checks guard the reads that follow and set
// a minimum only; an unknown key is skipped without an error.
error_code settings_item(void *user, uint32_t key, bytebuf *value) {
  auto *w = static_cast<settings_walk *>(user);
  size_t length = bytebuf_size_remaining(value);
  switch (key) {
    case KEY_LEVEL:
      if (length < 4) return ERROR_SYNTAX;
      w->level = bytebuf_read_4(value);
      // The level later indexes params, so its range is enforced here. bad_level tells
      // action_auth_message that the warning has already been logged.
      if (w->level < 1 || w->level > 4) {
        QZ_WARN(DEBUG_ACTION, "Invalid authentication level %u.", w->level);
        w->bad_level = true;
        return ERROR_INVALID_ARGUMENT;
      }
      w->have_level = true;
      break;
    case KEY_KEY:
      if (length < KEY_SIZE) return ERROR_SYNTAX;
      bytebuf_read_blob(value, w->entry.key, KEY_SIZE);
      // A key alone enables the level. A KEY_ENABLED item can override this, and whichever of the
      // two comes later wins.
      w->enabled = true;
      break;
    case KEY_SALT:
      if (length < SALT_SIZE) return ERROR_SYNTAX;
      bytebuf_read_blob(value, w->entry.salt, SALT_SIZE);
      break;
    case KEY_ITERATIONS:
      if (length < 4) return ERROR_SYNTAX;
      w->entry.iterations = bytebuf_read_4(value);
      break;
    case KEY_ENABLED:
      if (length < 4) return ERROR_SYNTAX;
      w->enabled = bytebuf_read_4(value) != 0;
      break;
    default:
      break;
  }
  return ERROR_SUCCESS;
}

// Ends idle sessions while it searches, so it does not stop at the match: the rest of the list
// still has to be swept. A session idle for exactly 3600 seconds survives, one idle longer is
// ended. The caller refreshes last_use.
auth_session *find_session(const action *a, const char *token) {
  qz_time t = now();
  auth_session *found = nullptr;
  for (auth_session *s = sessions, *next; s; s = next) {
    next = s->next;
    if (t - s->last_use > qz_dur_from_secs(SESSION_IDLE_SECS)) {
      char tag[16];
      auth_redacted_tag(s->token, tag, sizeof tag);
      QZ_INFO(DEBUG_ACTION, "Timed out old session from %016" PRIx64 " (started %p{qz_reltime}, last used %p{qz_reltime}), token %s.",
              s->source_id, &s->start_time, &s->last_use, tag);
      end_session(s);
      continue;
    }
    // The length test comes first because CRYPTO_memcmp reads all 15 characters whatever the
    // token's length. A token sent from another source does not match, even when its text is
    // right.
    if (!found && s->source_id == a->source_id && strlen(token) == AUTH_TOKEN_CHARS &&
        CRYPTO_memcmp(s->token, token, AUTH_TOKEN_CHARS) == 0) {
      found = s;
    }
  }
  return found;
}

// Finds the source's slot, or with create claims one: a free slot if there is one, otherwise the
// one with the earliest until. Slots still under three failures have until 0 and so go before
// those with a wait. Without create, an unknown source gives null.
auth_backoff *backoff_of(uint64_t source_id, bool create) {
  auth_backoff *oldest = &backoffs[0];
  for (auth_backoff &b : backoffs) {
    if (b.failures && b.source_id == source_id) return &b;
    if (b.until < oldest->until || !b.failures) oldest = &b;
  }
  if (!create) return nullptr;
  *oldest = {source_id, 0, 0};
  return oldest;
}

// Whether the source must wait before its password is checked again.
bool backing_off(uint64_t source_id) {
  auth_backoff *b = backoff_of(source_id, false);
  return b && b->failures >= FREE_FAILURES && now() < b->until;
}

void note_password_result(uint64_t source_id, bool ok) {
  if (ok) {
    if (auth_backoff *b = backoff_of(source_id, false)) *b = {};
    return;
  }
  auth_backoff *b = backoff_of(source_id, true);
  b->failures++;
  if (b->failures >= FREE_FAILURES) {
    uint32_t shift = b->failures - FREE_FAILURES;
    // The wait doubles with each failure: the third gives 1 second, the fourth 2, the eighth 32.
    // From the ninth (shift 6) it is 60, where doubling would give 64.
    int64_t secs = shift >= 6 ? MAX_BACKOFF_SECS : (int64_t{1} << shift);
    if (secs > MAX_BACKOFF_SECS) secs = MAX_BACKOFF_SECS;
    b->until = now() + qz_dur_from_secs(secs);
  }
}

// Derives a key from the password with the level's own salt and iteration count and compares it
// with the stored key. A disabled level refuses before the derivation.
bool check_password(const char *password, int32_t level) {
  const auth_params &p = params[level];
  if (!p.enabled) return false;
  uint8_t derived[KEY_SIZE];
  if (pkcs5_pbkdf2_hmac(password, strlen(password), p.salt, SALT_SIZE, derived, KEY_SIZE, p.iterations,
                        hmac_sha256, HMAC_SHA256_SIZE) != 0) {
    return false;
  }
  bool ok = CRYPTO_memcmp(derived, p.key, KEY_SIZE) == 0;
  OPENSSL_cleanse(derived, sizeof derived);
  return ok;
}

// The level whose key signs the challenge as the response says, or -1.
int32_t check_response(const char *challenge, const char *response) {
  // The response names no level, so the enabled ones are tried from the lowest up and the first
  // match decides. The comparison below reads 64 characters of the response, a length
  // answer_response has checked.
  for (int32_t level = 0; level < LEVELS; level++) {
    if (!params[level].enabled) continue;
    uint8_t mac[HMAC_SHA256_SIZE];
    hmac_sha256(challenge, strlen(challenge), params[level].key, KEY_SIZE, mac);
    char hex[2 * HMAC_SHA256_SIZE + 1];
    binary_to_hex_string(hex, sizeof hex, mac, sizeof mac);
    if (CRYPTO_memcmp(hex, response, 2 * HMAC_SHA256_SIZE) == 0) {
      QZ_INFO(DEBUG_ACTION, "Success: response correct for level %d.", level);
      return level;
    }
  }
  QZ_INFO(DEBUG_ACTION, "Failed: response is not correct.");
  return -1;
}

// Hands the matching challenge to the caller, who must free it. It leaves the list before the
// response is checked, so each challenge is good for one try. Challenges older than 60 seconds are
// freed on the way to the match.
auth_challenge *take_challenge(uint64_t source_id, const char *text) {
  qz_time t = now();
  for (auth_challenge *c = challenges, *next; c; c = next) {
    next = c->next;
    if (t - c->issued > qz_dur_from_secs(CHALLENGE_SECS)) {
      QZ_INFO(DEBUG_ACTION, "Discarding old challenge from %016" PRIx64 " (issued %p{qz_reltime}).", c->source_id,
              &c->issued);
      unlink(&challenges, c);
      small_free(c);
      continue;
    }
    if (c->source_id == source_id && strlen(text) == AUTH_TOKEN_CHARS &&
        CRYPTO_memcmp(c->text, text, AUTH_TOKEN_CHARS) == 0) {
      unlink(&challenges, c);
      return c;
    }
  }
  return nullptr;
}

auth_challenge *new_challenge(uint64_t source_id) {
  auth_challenge *c = nullptr;
  // New entries go to the front, so the last one is the oldest. At 16 it is detached and its
  // memory reused, which cancels that challenge for whoever holds it.
  if (list_length(challenges) >= AUTH_MAX_CHALLENGES) {
    auth_challenge **p = &challenges;
    while ((*p)->next) p = &(*p)->next;
    c = *p;
    *p = nullptr;
  } else {
    c = static_cast<auth_challenge *>(small_alloc(sizeof *c));
    if (!c) return nullptr;
  }
  c->source_id = source_id;
  auth_random_string(c->text);
  c->issued = now();
  c->next = challenges;
  challenges = c;
  QZ_INFO(DEBUG_ACTION, "New challenge for %016" PRIx64 ".", source_id);
  return c;
}

// Optional integer argument: its value, or the fallback when missing or out of range.
int32_t level_argument(action *a, int32_t highest) {
  int64_t level = 1;
  if (action_arg_integer(a, "level", &level) != ERROR_SUCCESS) {
    action_set_error(a, 0, nullptr);
    level = 1;
  }
  // With highest 3, a request for level 4 gets level 1, not 3.
  return level < 1 || level > highest ? 1 : static_cast<int32_t>(level);
}

// A refusal is a normal answer, not an action error: authenticated is false, and level and session
// are left out. A null session also covers one that could not be allocated.
error_code add_outcome(action *a, auth_session *s) {
  arbitree_node *r = a->response;
  error_code err = arbitree_add_boolean_to_object(r, "authenticated", s != nullptr);
  if (err == ERROR_SUCCESS && s) err = arbitree_add_integer_to_object(r, "level", s->level);
  if (err == ERROR_SUCCESS && s) err = arbitree_add_string_to_object_copied(r, "session", s->token);
  return err;
}

error_code answer_response(action *a, const char *response) {
  if (strlen(response) != 2 * HMAC_SHA256_SIZE) {
    action_set_error(a, ACTION_ERROR_INVALID_ARGUMENT, "invalid response (should be exactly %d hex digits)",
                     int{2 * HMAC_SHA256_SIZE});
    return ERROR_INVALID_ARGUMENT;
  }
  char challenge_text[AUTH_TOKEN_CHARS + 1];
  error_code err = action_arg_string(a, "challenge", challenge_text, sizeof challenge_text);
  if (err != ERROR_SUCCESS) return err;
  auth_challenge *c = take_challenge(a->source_id, challenge_text);
  auth_session *s = nullptr;
  if (!c) {
    QZ_INFO(DEBUG_ACTION, "Failed: challenge string is not valid.");
  } else {
    int32_t level = check_response(c->text, response);
    small_free(c);
    if (level >= 0) s = auth_session_new(a->source_id, level);
  }
  return add_outcome(a, s);
}

error_code answer_password(action *a, const char *password) {
  int32_t level = level_argument(a, 4);
  auth_session *s = nullptr;
  // During a wait even the right password is refused, and the try is not counted, so it does not
  // lengthen the wait.
  if (backing_off(a->source_id)) {
    QZ_INFO(DEBUG_ACTION, "Failed: too many wrong passwords from %016" PRIx64 ", not checked.", a->source_id);
  } else if (check_password(password, level)) {
    note_password_result(a->source_id, true);
    s = auth_session_new(a->source_id, level);
  } else {
    note_password_result(a->source_id, false);
    QZ_INFO(DEBUG_ACTION, "Failed: password is wrong.");
  }
  return add_outcome(a, s);
}

error_code answer_challenge_request(action *a) {
  arbitree_node *r = a->response;
  // A caller already logged in is told its level and gets no challenge unless it passes restart,
  // which ends its session first.
  if (a->session) {
    bool restart = false;
    error_code read = action_arg_boolean(a, "restart", &restart);
    if (read != ERROR_SUCCESS && !action_arg_absent(a, read)) return read;
    if (!restart) {
      error_code err = arbitree_add_boolean_to_object(r, "authenticated", 1);
      if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "level", a->level);
      return err;
    }
    end_session(a->session);
    a->session = nullptr;
  }
  error_code err = arbitree_add_boolean_to_object(r, "authenticated", 0);
  int32_t level = level_argument(a, 3);
  // The client needs both values to derive the key. A disabled level sends neither but still gets
  // a challenge.
  if (err == ERROR_SUCCESS && params[level].enabled) {
    char salt[2 * SALT_SIZE + 1];
    binary_to_hex_string(salt, sizeof salt, params[level].salt, SALT_SIZE);
    err = arbitree_add_string_to_object_copied(r, "salt", salt);
    if (err == ERROR_SUCCESS) err = arbitree_add_integer_to_object(r, "iterations", params[level].iterations);
  }
  if (err != ERROR_SUCCESS) return err;
  auth_challenge *c = new_challenge(a->source_id);
  return c ? arbitree_add_string_to_object_copied(r, "challenge", c->text) : arbitree_add_null_to_object(r, "challenge");
}

}  // namespace

// Takes 4 bytes of an HMAC of the secret: 8 hex digits and a terminator, hence the 9. Equal
// secrets give equal tags, so log lines about one session can be matched.
void auth_redacted_tag(const char *secret, char *out, size_t size) {
  uint8_t mac[HMAC_SHA256_SIZE];
  hmac_sha256(secret, strlen(secret), "log", 3, mac);
  binary_to_hex_string(out, size < 9 ? size : 9, mac, 4);
}

// out must hold 16 bytes. Only the first 15 base64 characters are kept, which is 90 random bits at
// 6 bits each; + and / become - and _.
void auth_random_string(char *out) {
  uint8_t bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) QZ_ASSERT(false, "No random bytes for a token.");
  char text[64];
  size_t n = base64_encode_blob_no_newlines(text, bytes, sizeof bytes);
  text[n] = 0;
  for (size_t i = 0; i < AUTH_TOKEN_CHARS; i++) {
    char c = text[i];
    out[i] = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  out[AUTH_TOKEN_CHARS] = 0;
  OPENSSL_cleanse(bytes, sizeof bytes);
}

// Drops sessions, challenges and password failures, but not params: the levels stay as the service
// last set them.
void action_auth_init() {
  while (sessions) end_session(sessions);
  while (challenges) {
    auth_challenge *c = challenges;
    challenges = c->next;
    small_free(c);
  }
  memset(backoffs, 0, sizeof backoffs);
}

error_code action_auth_message(uint32_t key, const uint8_t *data, uint32_t length) {
  if (key != KEY_API_AUTH) return ERROR_INVALID_ARGUMENT;
  settings_walk w{};
  bytebuf bb;
  bytebuf_init(&bb, const_cast<uint8_t *>(data), length, BYTEBUF_BIG_ENDIAN);
  error_code err = bytebuf_parse_evsip(&bb, &w, settings_item);
  if (w.bad_level) return ERROR_INVALID_ARGUMENT;
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_ACTION, "Failed to parse API authentication settings: %p{error}.", &err);
    return err;
  }
  if (!w.have_level) {
    QZ_WARN(DEBUG_ACTION, "Invalid API authentication settings: no level setting.");
    return ERROR_INVALID_ARGUMENT;
  }
  auth_params &p = params[w.level];
  // A message that carries only a level turns that level off. Its old key stays stored, but
  // check_password and check_response skip it.
  if (w.enabled) {
    p = w.entry;
    p.enabled = true;
    QZ_INFO(DEBUG_ACTION, "API level %d enabled.", w.level);
  } else {
    p.enabled = false;
    QZ_INFO(DEBUG_ACTION, "API level %d disabled.", w.level);
  }
  OPENSSL_cleanse(&w, sizeof w);
  return ERROR_SUCCESS;
}

// The mask does not grow with the level: 1 and 2 share 0x51f (bits 0 to 4, 8 and 10), 3 gets
// nothing, not even the bit that level 0 has, and 4 gets bits 0 to 17.
uint64_t ecapi_user_to_feature_mask(int32_t level) {
  switch (level) {
    case 0:
      return 0x1;
    case 1:
    case 2:
      return 0x51f;
    case 3:
      return 0x0;
    case 4:
      return 0x3ffff;
    default:
      QZ_DEBUG(DEBUG_ACTION, "Invalid user: no features accessible.");
      return 0;
  }
}

// Starts from level 0, so a missing, non-string or unknown token leaves the action without a
// session. A valid one sets a->session, which the list still owns, and restarts its idle time.
void action_auth_set_level(action *a) {
  const char *token = nullptr;
  a->level = 0;
  a->session = nullptr;
  arbitree_node *node = nullptr;
  if (arbitree_find_in_object_with_type(a->args, &node, "session", ARBITREE_STRING) != ERROR_SUCCESS) {
    QZ_DEBUG(DEBUG_ACTION, "No session token -> level %d.", a->level);
    return;
  }
  token = arbitree_get_string(node);
  char tag[16];
  auth_redacted_tag(token, tag, sizeof tag);
  auth_session *s = find_session(a, token);
  if (!s) {
    QZ_DEBUG(DEBUG_ACTION, "Session token %s (invalid) -> level %d.", tag, a->level);
    return;
  }
  s->last_use = now();
  a->level = s->level;
  a->session = s;
  QZ_DEBUG(DEBUG_ACTION, "Session token %s (valid) -> level %d.", tag, a->level);
}

error_code action_auth_set_features(action *a) {
  a->features = ecapi_user_to_feature_mask(a->level);
  return a->level < 0 || a->level > 4 ? ERROR_INVALID_ARGUMENT : ERROR_SUCCESS;
}

// The list owns the result. At 16 sessions the least recently used is ended, whichever source it
// came from, before the new one is allocated; on a tie, <= picks the one created earlier.
auth_session *auth_session_new(uint64_t source_id, int32_t level) {
  if (list_length(sessions) >= AUTH_MAX_SESSIONS) {
    auth_session *oldest = sessions;
    for (auth_session *s = sessions; s; s = s->next) {
      if (s->last_use <= oldest->last_use) oldest = s;
    }
    QZ_WARN(DEBUG_ACTION, "Too many concurrent sessions: discarding the oldest one.");
    end_session(oldest);
  }
  auto *s = static_cast<auth_session *>(small_alloc(sizeof(auth_session)));
  if (!s) return nullptr;
  s->source_id = source_id;
  s->level = level;
  auth_random_string(s->token);
  s->start_time = s->last_use = now();
  s->next = sessions;
  sessions = s;
  char tag[16];
  auth_redacted_tag(s->token, tag, sizeof tag);
  QZ_INFO(DEBUG_ACTION, "Start session from %" PRIx64 ", level %d, token %s.", source_id, level, tag);
  return s;
}

// Tries the forms of login in a fixed order: response, then password, then a request for a
// challenge, so a response wins when both are sent. Only ERROR_NOT_FOUND moves on to the next
// form; an argument that is present but unreadable ends the action with its error.
error_code action_auth(action *a) {
  error_code err = arbitree_make_object(a->response);
  const model_phone_t *phone = model_get_phone();
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object_copied(a->response, "serial", phone ? phone->serial_number : "");
  if (err == ERROR_SUCCESS) err = arbitree_add_string_to_object(a->response, "version", QZ_BUILD_VERSION);
  if (err != ERROR_SUCCESS) return err;
  char response[2 * HMAC_SHA256_SIZE + 1];
  err = action_arg_string(a, "response", response, sizeof response);
  if (err == ERROR_SUCCESS) return answer_response(a, response);
  if (err != ERROR_NOT_FOUND) return err;
  action_set_error(a, 0, nullptr);
  char password[256];
  err = action_arg_string(a, "password", password, sizeof password);
  if (err == ERROR_SUCCESS) {
    err = answer_password(a, password);
    OPENSSL_cleanse(password, sizeof password);
    return err;
  }
  if (err != ERROR_NOT_FOUND) return err;
  action_set_error(a, 0, nullptr);
  return answer_challenge_request(a);
}
