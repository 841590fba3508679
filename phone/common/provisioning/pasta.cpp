/*
 * Sends sign-in requests as JSON in POSTs over TLS and turns the replies into result codes, one
 * request at a time per connection. pasta_request_start hands the request to send_request, which
 * builds the body and starts an operation; the client then calls back for a connection, for a
 * receive buffer, and on completion or failure. A reply that names a job is polled through a
 * one-second timer, which calls send_request again until classify reaches a final result. finish
 * then detaches the request, runs its callback and queues its release. Once started successfully,
 * a request belongs to the connection.
 */
#include "phone/common/provisioning/pasta.h"

#include <cstring>

#include "base/hash/base64.h"
#include "base/json/json.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/platform_info.h"
#include "base/qzc/os/qz_printf.h"
#include "base/qzc/wc/qz_wcs.h"
#include "base/qzurl/qzurl_api.h"
#include "phone/common/model/model.h"
#include "phone/common/phonetls/phone_tls.h"
#include "phone/common/provisioning/provisioning_text.h"
#include "phone/net/net_luff.h"

namespace {

// Indexed by request type, for the URL path and for pasta_request_type_word, so the order must
// match the enum from PASTA_SIGNUP to PASTA_SETTINGS.
const char *const words[] = {"signup", "activate", "resend_email", "check_activation_code", "new_user", "new_org",
                             "settings"};

// The tree goes before the arena that it was given as storage. Both pointers end up null, so a
// second call does nothing and the client callbacks that test r->body can tell that there is no
// buffer.
void free_body(pasta_request *r) {
  if (r->arena) arbitree_destroy(&r->tree);
  small_free(r->arena);
  r->arena = nullptr;
  small_free(r->body);
  r->body = nullptr;
}

void free_callback(void *request) { pasta_free_request(static_cast<pasta_request *>(request)); }

// Step 9: the callback may read the request; it is freed from the loop after.
void finish(pasta_connection *c, pasta_request *r) {
  // Detached before the callback runs, so the callback can start another request on this
  // connection without getting ERROR_IN_USE. It must not free r, which is released below.
  c->current = nullptr;
  r->connection = nullptr;
  r->operation = nullptr;
  if (r->callback) r->callback(r);
  if (qzloop_callback_schedule(c->loop, free_callback, r) != ERROR_SUCCESS) pasta_free_request(r);
}

// Status -1: the request.
void trace_text(int status, const char *text) {
  // Tested first so that no copy is made when tracing is off. If the copy cannot be allocated,
  // only the trace is lost and the request goes on.
  if (!debug_is_enabled(nullptr, DEBUG_PASTA, DEBUG_LEVEL_TRACE)) return;
  size_t n = strlen(text) + 1;
  auto *copy = static_cast<char *>(small_alloc(n));
  if (!copy) return;
  pasta_redact(text, copy, n);
  if (status < 0)
    QZ_TRACE(DEBUG_PASTA, "Pasta request:\n%s", copy);
  else
    QZ_TRACE(DEBUG_PASTA, "Pasta response (%d):\n%s", status, copy);
  small_free(copy);
}

// The base64 text is a local that is gone before send_request serialises the tree, hence the
// copying variant. add_email can pass its pointer as it is, because r->email lives as long as the
// request.
error_code add_token(arbitree_node *root, const uint8_t *token) {
  char text[256];
  base64_encode_blob(text, token, PASTA_TOKEN_SIZE);
  return arbitree_add_string_to_object_copied(root, "auth_token", text);
}

error_code add_device_name(arbitree_node *root) {
  char name[256];
  os_get_device_name(name, sizeof(name));
  // A name that is empty or fails the validity check is sent as null, so the member is present
  // either way.
  if (name[0] && qz_mbsisvalid(name, strlen(name))) return arbitree_add_string_to_object_copied(root, "device_name", name);
  return arbitree_add_null_to_object(root, "device_name");
}

error_code add_email(arbitree_node *root, const pasta_request *r) {
  if (!r->email) return arbitree_add_null_to_object(root, "email");
  return arbitree_add_string_to_object(root, "email", r->email);
}

// Each step runs only while err is still zero, so the first failure is the one returned. An
// unknown location is sent as null, whereas a null or empty phone number leaves its member out.
error_code add_user(arbitree_node *root, const pasta_user_detail *u) {
  error_code err = arbitree_add_string_to_object(root, "firstname", u->first_name);
  if (!err) err = arbitree_add_string_to_object(root, "secondname", u->second_name);
  if (!err) err = arbitree_add_string_to_object(root, "timezone", u->time_zone);
  if (!err) err = arbitree_add_integer_to_object(root, "locale", u->locale);
  if (!err) err = arbitree_add_integer_to_object(root, "conditionsAccepted", u->conditions_accepted);
  if (!err && u->has_location) {
    // The array holds latitude, then longitude: 51.5 and -0.1 become [51.5, -0.1].
    arbitree_node *location = nullptr;
    err = arbitree_add_array_to_object(root, &location, "location");
    if (!err) err = arbitree_add_floating_to_array(location, u->latitude);
    if (!err) err = arbitree_add_floating_to_array(location, u->longitude);
  } else if (!err) {
    err = arbitree_add_null_to_object(root, "location");
  }
  if (!err && u->phone_number && u->phone_number[0])
    err = arbitree_add_string_to_object(root, "phone_number", u->phone_number);
  return err;
}

// Writes the members common to all requests first (suid, device, protocol version), then those of
// the request type. The tree may point at strings owned by r, so r must stay unchanged until the
// body has been serialised.
error_code build_body(pasta_request *r, arbitree_node *root) {
  model_phone_t *phone = model_get_phone();
  error_code err = arbitree_make_object(root);
  if (!err) {
    err = phone->local.suid[0] ? arbitree_add_string_to_object_copied(root, "suid", phone->local.suid)
                               : arbitree_add_null_to_object(root, "suid");
  }
  arbitree_node *device = nullptr;
  if (!err) err = arbitree_add_object_to_object(root, &device, "device");
  if (!err) err = arbitree_add_integer_to_object(device, "type", phone->device_model_number);
  if (!err) err = arbitree_add_string_to_object(device, "revision", "2.0");
  if (!err) err = arbitree_add_string_to_objectf(device, "firmware_version", "%p{fw}", &phone->fw_version);
  if (!err) err = arbitree_add_integer_to_object(root, "protocol_version", 4);
  if (err) return err;
  // A request that has already been sent is now polling: the server gets the job id in place of
  // the type's own members.
  if (r->sent) return arbitree_add_string_to_object(root, "job_id", r->job_id);
  switch (r->type) {
    case PASTA_SIGNUP:
    case PASTA_RESEND_EMAIL:
      err = add_email(root, r);
      if (!err) err = add_device_name(root);
      if (!err) err = arbitree_add_integer_to_object(root, "locale", r->locale);
      if (!err && r->type == PASTA_RESEND_EMAIL) err = add_token(root, r->auth_token);
      return err;
    case PASTA_ACTIVATE:
    case PASTA_CHECK_ACTIVATION_CODE:
      err = add_email(root, r);
      if (!err) err = add_token(root, r->auth_token);
      if (!err) err = arbitree_add_string_to_object(root, "activation_code", r->activation_code ? r->activation_code : "");
      return err;
    case PASTA_NEW_USER:
    case PASTA_NEW_ORG:
      // Both types read through r->user, and PASTA_NEW_ORG also through r->org, so these must be
      // set before the request is started.
      err = add_email(root, r);
      if (!err) err = add_token(root, r->auth_token);
      if (!err) err = add_user(root, r->user);
      if (!err && r->type == PASTA_NEW_ORG) {
        err = arbitree_add_string_to_object(root, "org_name", r->org->name);
        if (!err)
          err = r->org->subdomain ? arbitree_add_string_to_object(root, "org_subdomain", r->org->subdomain)
                                  : arbitree_add_null_to_object(root, "org_subdomain");
      }
      return err;
    case PASTA_SETTINGS:
      return add_email(root, r);
  }
  return ERROR_INVALID_ARGUMENT;
}

// Sends c->current, either for the first time or as a poll for its job. On an error it can leave
// the arena and body allocated, so both callers, pasta_request_start and async_wait_callback,
// follow a failure with free_body.
error_code send_request(pasta_connection *c) {
  pasta_request *r = c->current;
  // The type indexes words below, so the range check has to come before the path is built.
  if (r->type < PASTA_SIGNUP || r->type > PASTA_SETTINGS) {
    error_code err = ERROR_INVALID_ARGUMENT;
    QZ_WARN(DEBUG_PASTA, "Failed to make request path: %p{error}.", &err);
    return err;
  }
  r->arena = small_alloc(PASTA_BODY_SIZE);
  r->body = static_cast<char *>(small_alloc(PASTA_BODY_SIZE));
  if (!r->arena || !r->body) {
    free_body(r);
    return ERROR_OUT_OF_MEMORY;
  }
  arbitree_init(&r->tree, r->arena, PASTA_BODY_SIZE);
  char path[64];
  // A first signup goes to /pasta/signup and its polls go to /pasta/signup/result. The longest
  // path, /pasta/check_activation_code/result, has 35 characters and fits the buffer with its
  // terminator.
  qz_sprintf(path, sizeof(path), "/pasta/%s%s", words[r->type], r->sent ? "/result" : "");
  QZ_TRACE(DEBUG_PASTA, "Request path %s", path);
  arbitree_node *root = arbitree_get_root(&r->tree);
  error_code err = build_body(r, root);
  if (!err) err = arbitree_to_json_pretty(root, r->body, PASTA_BODY_SIZE);
  if (err) {
    QZ_WARN(DEBUG_PASTA, "Failed to serialise request body: %p{error}.", &err);
    return err;
  }
  trace_text(-1, r->body);
  // The source covers the text without its terminator. It reads from r->body, so that buffer has
  // to outlive the operation's use of it.
  err = data_sors_create_memory(&r->send_body, r->body, static_cast<int64_t>(strlen(r->body)));
  if (err) {
    QZ_WARN(DEBUG_PASTA, "Failed to create body source: %p{error}.", &err);
    return err;
  }
  qzurl_operation *op = nullptr;
  err = qzurl_operation_create(c->client, &op);
  if (err) {
    QZ_WARN(DEBUG_PASTA, "Failed to make new request operation: %p{error}.", &err);
    return err;
  }
  int32_t method = QZURL_METHOD_POST;
  char agent[MODEL_USER_AGENT_SIZE + 16];
  qz_sprintf(agent, sizeof(agent), "qzurl (%s)", model_get_http_user_agent());
  qzurl_header_option type{"Content-Type", "application/json", 0};
  qzurl_header_option ua{"User-Agent", agent, 0};
  err = qzurl_operation_set_option(op, QZURL_OPT_METHOD, &method);
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_HOST, c->host_name);
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_URI, path);
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_HEADER, &type);
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_HEADER, &ua);
  if (!err) err = qzurl_operation_set_option(op, QZURL_OPT_SEND_BODY, &r->send_body);
  if (err) {
    QZ_WARN(DEBUG_PASTA, "Failed to make new request operation: %p{error}.", &err);
    // The operation is made to let go of send_body before it is destroyed, because the source and
    // its buffer belong to the request and the caller frees the buffer next.
    qzurl_operation_set_option(op, QZURL_OPT_SEND_BODY, nullptr);
    qzurl_operation_destroy(op);
    return err;
  }
  // From here on, build_body and the path treat the request as a poll. The operation is stored
  // before the start because the client callbacks ignore a request that has none.
  r->sent = true;
  r->operation = op;
  err = qzurl_operation_start(op);
  if (err) {
    QZ_WARN(DEBUG_PASTA, "Failed to start request operation: %p{error}.", &err);
    r->operation = nullptr;
    qzurl_operation_set_option(op, QZURL_OPT_SEND_BODY, nullptr);
    qzurl_operation_destroy(op);
  }
  return err;
}

// Runs one second after a reply that asked for polling. There is no caller to hand an error to, so
// a failed send is reported through the request's own callback as PASTA_FAILED.
void async_wait_callback(qzloop_timer *, void *arg) {
  auto *c = static_cast<pasta_connection *>(arg);
  QZ_DEBUG(DEBUG_PASTA, "Wait timer expired: %p.", static_cast<void *>(c));
  pasta_request *r = c->current;
  if (!r) return;
  if (send_request(c) != ERROR_SUCCESS) {
    r->result = PASTA_FAILED;
    free_body(r);
    finish(c, r);
  }
}

// Only logs; the request's result is set by the caller. The object may carry an error_code, an
// error string, and a detail object that maps field names to arrays of further error objects of
// the same shape, which is why it calls itself.
void dump_error_node(const arbitree_node *node) {
  if (arbitree_get_type(node) != ARBITREE_OBJECT) {
    QZ_WARN(DEBUG_PASTA, "Invalid error object: type %d.", arbitree_get_type(node));
    return;
  }
  arbitree_node *n = nullptr;
  if (arbitree_find_in_object_with_type(node, &n, "error_code", ARBITREE_STRING) == ERROR_SUCCESS)
    QZ_WARN(DEBUG_PASTA, "Error code: %s.", arbitree_get_string(n));
  if (arbitree_find_in_object_with_type(node, &n, "detail", ARBITREE_OBJECT) == ERROR_SUCCESS) {
    arbitree_node *field = nullptr;
    while (arbitree_iterate_object(n, &field) == ERROR_SUCCESS) {
      // Members of detail that are not arrays are passed over.
      if (arbitree_get_type(field) != ARBITREE_ARRAY) continue;
      QZ_WARN(DEBUG_PASTA, "Errors in field %s:", arbitree_get_tag(field));
      arbitree_node *e = nullptr;
      while (arbitree_iterate_array(field, &e) == ERROR_SUCCESS) dump_error_node(e);
    }
  }
  if (arbitree_find_in_object_with_type(node, &n, "error", ARBITREE_STRING) == ERROR_SUCCESS)
    QZ_WARN(DEBUG_PASTA, "Error string: %s.", arbitree_get_string(n));
}

// Sets r->result and returns true when the server's error code is listed for this type of request.
// The same code can be known for one type and not for another: "duplicate" gives
// PASTA_DUPLICATE_ORG for PASTA_NEW_ORG, but for PASTA_NEW_USER it returns false and classify
// reports PASTA_FAILED.
bool mapped_error(pasta_request *r, const char *code) {
  struct entry {
    const char *code;
    pasta_result result;
    // Eight bits, so a request type must be below 8 to have a place in the mask.
    uint8_t types;  // bit per request type
  };
  constexpr uint8_t activation = 1 << PASTA_ACTIVATE | 1 << PASTA_CHECK_ACTIVATION_CODE;
  static const entry table[] = {
      {"activation_code_incorrect", PASTA_ACTIVATION_CODE_INCORRECT, activation},
      {"auth_token_expired", PASTA_AUTH_TOKEN_EXPIRED, activation},
      {"auth_token_not_recognised", PASTA_AUTH_TOKEN_NOT_RECOGNISED, activation},
      {"validation", PASTA_VALIDATION_FAILED, 1 << PASTA_NEW_USER | 1 << PASTA_NEW_ORG},
      {"duplicate", PASTA_DUPLICATE_ORG, 1 << PASTA_NEW_ORG},
      {"im_not_enabled_for_org", PASTA_IM_NOT_ENABLED, 1 << PASTA_SIGNUP | 1 << PASTA_SETTINGS},
  };
  if (!code) return false;
  for (const auto &e : table) {
    if ((e.types & (1 << r->type)) && strcmp(e.code, code) == 0) {
      r->result = e.result;
      return true;
    }
  }
  return false;
}

// Copies user status, token and organisation name into the request. Only an unknown user_status
// returns false; a bad token just clears token_valid, and absent members are accepted.
bool parse_signup_response(pasta_request *r, const arbitree_node *root) {
  arbitree_node *n = nullptr;
  // Any earlier name is dropped first, so org_name stays null when this reply has none.
  small_free(r->org_name);
  r->org_name = nullptr;
  if (!root) return true;  // a null document: nothing in it
  if (arbitree_find_in_object_with_type(root, &n, "user_status", ARBITREE_STRING) == ERROR_SUCCESS) {
    const char *s = arbitree_get_string(n);
    if (strcmp(s, "existing") == 0) {
      r->user_status = PASTA_USER_STATUS_EXISTING;
    } else if (strcmp(s, "new with matching org") == 0) {
      r->user_status = PASTA_USER_STATUS_NEW_USER;
    } else if (strcmp(s, "new") == 0) {
      arbitree_node *allow = nullptr;
      // Permission has to be explicit: if allow_org_creation is absent, not a boolean or false, a
      // "new" user becomes a guest.
      bool may = arbitree_find_in_object_with_type(root, &allow, "allow_org_creation", ARBITREE_BOOLEAN) ==
                     ERROR_SUCCESS &&
                 arbitree_get_boolean(allow);
      r->user_status = may ? PASTA_USER_STATUS_NEW_ORG : PASTA_USER_STATUS_NEW_GUEST;
    } else {
      QZ_WARN(DEBUG_PASTA, "Unknown user status in activate response: \"%s\".", s);
      r->user_status = PASTA_USER_STATUS_NONE;
      return false;
    }
  }
  if (arbitree_find_in_object_with_type(root, &n, "auth_token", ARBITREE_STRING) == ERROR_SUCCESS) {
    size_t length = arbitree_string_length(n);
    // Decoded into a local first, so that a malformed token leaves r->auth_token as it was. Only a
    // decoded length of exactly PASTA_TOKEN_SIZE is copied over.
    uint8_t token[PASTA_TOKEN_SIZE + 64];
    size_t written = 0;
    if (length > 256) {
      QZ_WARN(DEBUG_PASTA, "Invalid auth token: too long (%zu).", length);
      r->token_valid = false;
    } else if (base64_decode_string_checked(token, sizeof(token), arbitree_get_string(n), &written) !=
                   ERROR_SUCCESS ||
               written != PASTA_TOKEN_SIZE) {
      QZ_WARN(DEBUG_PASTA, "Invalid auth token: wrong length (%zu).", written);
      r->token_valid = false;
    } else {
      memcpy(r->auth_token, token, PASTA_TOKEN_SIZE);
      r->token_valid = true;
    }
    // Wiped on all three paths, since the local may hold a usable token.
    memset(token, 0, sizeof(token));
  }
  if (arbitree_find_in_object_with_type(root, &n, "org_name", ARBITREE_STRING) == ERROR_SUCCESS)
    r->org_name = provisioning_strdup(arbitree_get_string(n));
  return true;
}

// Classifies a complete reply; false when the request polls instead.
bool classify(pasta_connection *c, pasta_request *r) {
  qzurl_operation *op = r->operation;
  int32_t status = 0;
  qzurl_operation_get_result(op, QZURL_INFO_STATUS, &status);
  // The comparison is exact: "application/json; charset=utf-8" does not count as JSON here.
  qzurl_header_option type{"Content-Type", nullptr, 0};
  bool json = qzurl_operation_get_result(op, QZURL_INFO_HEADER, &type) == ERROR_SUCCESS && type.value &&
              strcmp(type.value, "application/json") == 0;
  // The sink's position is the number of bytes received. The clamp keeps the terminator inside the
  // buffer: the largest length is PASTA_BODY_SIZE - 1, which is the last index.
  size_t length = static_cast<size_t>(r->receive_body.position);
  if (length >= PASTA_BODY_SIZE) length = PASTA_BODY_SIZE - 1;
  r->body[length] = '\0';
  r->body_length = length;
  trace_text(status, r->body);

  // For this type a plain 200 without JSON is a success with no phone number wanted. It has to be
  // handled before the general non-JSON case below, which fails the request.
  if (r->type == PASTA_CHECK_ACTIVATION_CODE && status == 200 && !json) {
    QZ_INFO(DEBUG_PASTA, "Assuming PASTA_NO_PHONE with no JSON");
    r->phone_request = PASTA_NO_PHONE;
    r->result = PASTA_SUCCESS;
    return true;
  }
  // Tested before the content type matters, so a 503 gives this result with or without a JSON
  // body.
  if (status == 503) {
    r->result = PASTA_SERVICE_UNAVAILABLE;
    return true;
  }
  // Other statuses are refusals. 202 and 420 are accepted because they can belong to a job that is
  // still running.
  bool accepted = status == 200 || status == 202 || status == 420;
  if (!json) {
    QZ_WARN(DEBUG_PASTA, "Unexpected response: status code %d.", status);
    r->result = PASTA_FAILED;
    return true;
  }
  // Until now the tree held the request's own JSON. It is reset so that the reply can be parsed
  // into the same arena.
  arbitree_destroy(&r->tree);
  arbitree_init(&r->tree, r->arena, PASTA_BODY_SIZE);
  error_code err = arbitree_from_json(&r->tree, r->body);
  if (err) {
    QZ_WARN(DEBUG_PASTA, "Failed to parse response body: %p{error}.", &err);
    r->result = PASTA_FAILED;
    return true;
  }
  arbitree_node *root = arbitree_get_root(&r->tree);
  int32_t root_type = arbitree_get_type(root);
  if (root_type != ARBITREE_OBJECT && root_type != ARBITREE_NULL) {
    QZ_WARN(DEBUG_PASTA, "Invalid response: root has type %d (%s).", root_type, arbitree_node_type_to_string(root_type));
    r->result = PASTA_FAILED;
    return true;
  }
  bool object = root_type == ARBITREE_OBJECT;
  arbitree_node *n = nullptr;
  r->result = PASTA_SUCCESS;
  // A refusal with a listed code keeps its mapped result and carries on, so the rest of the reply
  // is still read: a signup refused with PASTA_IM_NOT_ENABLED can still deliver org_name. Other
  // refusals are logged and end here.
  if (!accepted) {
    const char *code = object && arbitree_find_in_object_with_type(root, &n, "error_code", ARBITREE_STRING) ==
                                     ERROR_SUCCESS
                           ? arbitree_get_string(n)
                           : nullptr;
    if (!mapped_error(r, code)) {
      dump_error_node(root);
      r->result = PASTA_FAILED;
      return true;
    }
  }
  bool poll = false;
  // A job_id in the reply means that the answer is not ready. For example, a 202 with job_id "17"
  // starts polling with "17", a 420 without a job_id polls again with the stored "17", and a 200
  // without one is final.
  if (object && arbitree_find_in_object_with_type(root, &n, "job_id", ARBITREE_STRING) == ERROR_SUCCESS) {
    if (arbitree_copy_string(n, r->job_id, sizeof(r->job_id)) != ERROR_SUCCESS) {
      err = ERROR_TRUNCATED;
      QZ_WARN(DEBUG_PASTA, "Invalid job_id: %p{error}.", &err);
      r->result = PASTA_FAILED;
      return true;
    }
    poll = true;
  } else if (status == 420 && r->job_id[0]) {
    poll = true;
  }
  if (poll) {
    // With no operation set, client events leave the waiting request alone. free_body also
    // releases the reply tree, so root and n must not be used after it; send_request allocates new
    // buffers for the poll. c->current stays set, so no other request can start during the wait.
    r->operation = nullptr;
    free_body(r);
    err = qzloop_timer_schedule_rel(&c->wait_timer, qz_dur_from_secs(1), async_wait_callback, c);
    if (err) {
      QZ_WARN(DEBUG_PASTA, "Failed to schedule timer for async wait: %p{error}.", &err);
      r->result = PASTA_FAILED;
      return true;
    }
    return false;
  }
  if (r->type == PASTA_SIGNUP || r->type == PASTA_RESEND_EMAIL) {
    // An unreadable user status overrides whatever result was set above, including a mapped error.
    if (!parse_signup_response(r, object ? root : nullptr)) r->result = PASTA_FAILED;
  } else if (r->type == PASTA_CHECK_ACTIVATION_CODE && r->result == PASTA_SUCCESS) {
    // An absent or non-string member means that no number is requested, but a string with an
    // unknown value fails the request.
    if (!object || arbitree_find_in_object_with_type(root, &n, "request_phone_number", ARBITREE_STRING) !=
                       ERROR_SUCCESS) {
      QZ_INFO(DEBUG_PASTA, "Assuming PASTA_NO_PHONE as no request_phone_number");
      r->phone_request = PASTA_NO_PHONE;
    } else {
      const char *s = arbitree_get_string(n);
      if (strcmp(s, "required") == 0) {
        r->phone_request = PASTA_PHONE_REQUIRED;
      } else if (strcmp(s, "optional") == 0) {
        r->phone_request = PASTA_PHONE_OPTIONAL;
      } else if (strcmp(s, "no_prompt") == 0) {
        r->phone_request = PASTA_NO_PHONE;
      } else {
        QZ_WARN(DEBUG_PASTA, "Unknown request_phone_number value in check_activation_code response: \"%s\"", s);
        r->result = PASTA_FAILED;
      }
    }
  }
  return true;
}

// Ignores completions during destruction and those without a live operation or buffer. When
// classify returns false the request is waiting for its next poll and must not be finished.
error_code complete_callback(void *user, int) {
  auto *c = static_cast<pasta_connection *>(user);
  pasta_request *r = c->current;
  if (c->destroying || !r || !r->operation || !r->body) return ERROR_SUCCESS;
  if (classify(c, r)) finish(c, r);
  return ERROR_SUCCESS;
}

// Handles failure, timeout and connection error alike. During destruction it leaves the request
// alone, because pasta_connection_destroy frees it.
error_code failed_callback(void *user, int event) {
  auto *c = static_cast<pasta_connection *>(user);
  if (event == QZURL_EVENT_CONNECTION_ERROR) QZ_INFO(DEBUG_PASTA, "Pasta connection error");
  if (event == QZURL_EVENT_TIMED_OUT) QZ_INFO(DEBUG_PASTA, "Pasta timeout");
  if (c->destroying) return ERROR_SUCCESS;
  pasta_request *r = c->current;
  // A request between two polls has no operation and is not failed here.
  if (r && r->operation) {
    QZ_INFO(DEBUG_PASTA, "Pasta connection failed (request %p)", static_cast<void *>(r));
    r->result = PASTA_CONNECTION_FAILED;
    finish(c, r);
  }
  // The client is only marked: this code runs inside one of its callbacks, so pasta_request_start
  // replaces it later.
  c->needs_new_client = true;
  return ERROR_SUCCESS;
}

// Called when the client needs a connection. host_name goes to the TLS setup along with the
// address. A stream that could not be attached is still owned here and has to be destroyed.
error_code get_connection_callback(void *user, int) {
  auto *c = static_cast<pasta_connection *>(user);
  qzloop_luff *stream = nullptr;
  error_code err = net_create_luff_tls(c->loop, nullptr, &c->address, nullptr, nullptr, phone_tls_context(),
                                       c->host_name, &stream);
  if (err) {
    QZ_WARN(DEBUG_PASTA, "Failed to create TCP+TLS luff to connect to config server %s (%p{qz_sock_addr}): %p{error}.",
            c->host_name, &c->address, &err);
    return err;
  }
  err = qzurl_client_set_option(c->client, QZURL_OPT_CONNECTION, stream);
  if (err) {
    QZ_WARN(DEBUG_PASTA, "Failed to attach qzinki luff to pasta client: %p{error}.", &err);
    qzloop_luff_destroy(stream);
  }
  return err;
}

error_code get_receive_body_callback(void *user, int) {
  auto *c = static_cast<pasta_connection *>(user);
  pasta_request *r = c->current;
  if (!r || !r->operation || !r->body) return ERROR_NOT_FOUND;
  // The reply goes into the buffer that held the request's JSON. One byte is kept back for the
  // terminator that classify adds.
  error_code err = data_sors_create_memory(&r->receive_body, r->body, PASTA_BODY_SIZE - 1);
  if (!err) err = qzurl_operation_set_option(r->operation, QZURL_OPT_RECEIVE_BODY, &r->receive_body);
  if (err) QZ_WARN(DEBUG_PASTA, "Failed to create body sink: %p{error}.", &err);
  return err;
}

// Needs c->loop and c->address to be set, since the label is made from the address. Used for a new
// connection and again to replace a client after a failure.
error_code qzurl_create(pasta_connection *c) {
  error_code err = qzurl_client_create_standalone(&c->client, c->loop);
  if (err) {
    c->client = nullptr;
    return err;
  }
  int32_t protocol = 0;
  uint8_t on = 1, off = 0;
  char name[32], label[128];
  qz_sprintf(name, sizeof(name), "pasta[%p]", static_cast<void *>(c));
  qz_sprintf(label, sizeof(label), "%p{qz_sock_addr}", &c->address);
  qzurl_client_set_option(c->client, QZURL_OPT_PROTOCOL, &protocol);
  qzurl_client_set_option(c->client, QZURL_OPT_VERBOSE, &on);
  qzurl_client_set_option(c->client, QZURL_OPT_RETRY_UNANSWERED, &off);
  qzurl_client_set_option(c->client, QZURL_OPT_RETRY_RECEIVING, &off);
  qzurl_client_set_option(c->client, QZURL_OPT_KEEP_QUEUED, &off);
  qzurl_client_set_option(c->client, QZURL_OPT_NAME, name);
  qzurl_client_set_option(c->client, QZURL_OPT_PEER_LABEL, label);
  // c is the user pointer of all these callbacks, so the connection must outlive the client.
  qzurl_client_set_callback(c->client, QZURL_EVENT_GET_CONNECTION, get_connection_callback, c);
  qzurl_client_set_callback(c->client, QZURL_EVENT_GET_RECEIVE_BODY, get_receive_body_callback, c);
  qzurl_client_set_callback(c->client, QZURL_EVENT_COMPLETE, complete_callback, c);
  qzurl_client_set_callback(c->client, QZURL_EVENT_FAILED, failed_callback, c);
  qzurl_client_set_callback(c->client, QZURL_EVENT_TIMED_OUT, failed_callback, c);
  qzurl_client_set_callback(c->client, QZURL_EVENT_CONNECTION_ERROR, failed_callback, c);
  return ERROR_SUCCESS;
}

// The value of one member in JSON text: from its opening quote to the
// closing one that is not escaped.
const char *skip_string(const char *p) {
  // A backslash takes the next character with it, so in "a\"b" the scan stops at the last quote,
  // not the middle one. Testing p[1] keeps a trailing backslash from stepping over the terminator.
  // Unterminated text returns a pointer to the terminator.
  for (p++; *p && *p != '"'; p++)
    if (*p == '\\' && p[1]) p++;
  return p;
}

}  // namespace

const char *pasta_request_type_word(int type) {
  return type >= PASTA_SIGNUP && type <= PASTA_SETTINGS ? words[type] : "unknown";
}

// Copies JSON text while replacing the string values of auth_token and activation_code:
// {"auth_token": "abc"} becomes {"auth_token": "<redacted>"}. Output that does not fit in size is
// cut off, and the result is terminated unless size is 0.
void pasta_redact(const char *text, char *out, size_t size) {
  static const char *const secret[] = {"\"auth_token\"", "\"activation_code\""};
  size_t o = 0;
  auto put = [&](const char *s, size_t n) {
    // Stops one short of size, so there is room for the terminator.
    for (size_t i = 0; i < n && o + 1 < size; i++) out[o++] = s[i];
  };
  const char *p = text;
  while (*p) {
    const char *hit = nullptr;
    size_t hit_len = 0;
    for (const char *name : secret) {
      size_t n = strlen(name);
      if (strncmp(p, name, n) == 0) {
        hit = name;
        hit_len = n;
      }
    }
    if (!hit) {
      if (*p == '"') {
        // Skip a whole string, so a secret's name inside a value is not matched.
        const char *end = skip_string(p);
        put(p, static_cast<size_t>(end - p) + (*end ? 1 : 0));
        p = *end ? end + 1 : end;
      } else {
        put(p++, 1);
      }
      continue;
    }
    put(p, hit_len);
    p += hit_len;
    const char *q = p;
    while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r') q++;
    // Without a colon the text was a value that happens to equal a secret's name, so it stays as
    // copied.
    if (*q != ':') continue;
    q++;
    while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r') q++;
    put(p, static_cast<size_t>(q - p));
    p = q;
    // A value that is not a string, such as null, is left to the main loop, which copies it
    // unchanged.
    if (*p == '"') {
      const char *end = skip_string(p);
      // Twelve characters: the ten of <redacted> and its two quotes.
      put("\"<redacted>\"", 12);
      p = *end ? end + 1 : end;
    }
  }
  if (size) out[o < size ? o : size - 1] = '\0';
}

// Copies the address and host name but keeps the loop pointer, so the loop must outlive the
// connection. On failure *out stays null. No connection is opened here; the client asks for one
// through get_connection_callback.
error_code pasta_connection_create(pasta_connection **out, qzloop *loop, const qz_sock_addr *address,
                                   const char *host_name) {
  *out = nullptr;
  auto *c = static_cast<pasta_connection *>(small_alloc(sizeof(pasta_connection)));
  if (!c) return ERROR_OUT_OF_MEMORY;
  // Clears the flags and current as well, so the connection starts out idle and with
  // needs_new_client unset.
  memset(static_cast<void *>(c), 0, sizeof(*c));
  c->loop = loop;
  c->address = *address;
  c->host_name = provisioning_strdup(host_name ? host_name : "");
  if (!c->host_name) {
    small_free(c);
    return ERROR_OUT_OF_MEMORY;
  }
  error_code err = qzloop_timer_create(loop, "pasta wait", &c->wait_timer);
  if (!err) err = qzurl_create(c);
  if (err) {
    QZ_WARN(DEBUG_PASTA, "Failed to create QZURL client: %p{error}.", &err);
    qzloop_timer_destroy(&c->wait_timer);
    small_free(c->host_name);
    small_free(c);
    return err;
  }
  *out = c;
  return ERROR_SUCCESS;
}

// Accepts null. A request still in progress is freed without its callback being run, so its owner
// must not wait for a result or use the pointer afterwards.
void pasta_connection_destroy(pasta_connection *c) {
  if (!c) return;
  QZ_TRACE(DEBUG_PASTA, "Destroy connection %p", static_cast<void *>(c));
  // Set before the client is touched, so that events raised while it is torn down do not finish or
  // classify the request that is freed below.
  c->destroying = true;
  if (c->current && c->current->operation) {
    // The client may release the operation after the request is gone: it
    // must not reach back into the request's bodies.
    qzurl_operation_set_option(c->current->operation, QZURL_OPT_SEND_BODY, nullptr);
    qzurl_operation_set_option(c->current->operation, QZURL_OPT_RECEIVE_BODY, nullptr);
  }
  if (c->client) qzurl_client_destroy(c->client);
  c->client = nullptr;
  if (c->current) {
    // The operation went with the client, so the pointer is cleared before the request is freed.
    c->current->operation = nullptr;
    pasta_free_request(c->current);
    c->current = nullptr;
  }
  qzloop_timer_destroy(&c->wait_timer);
  small_free(c->host_name);
  small_free(c);
}

error_code pasta_request_create(pasta_request **out, pasta_request_type type) {
  *out = nullptr;
  auto *r = static_cast<pasta_request *>(small_alloc(sizeof(pasta_request)));
  if (!r) return ERROR_OUT_OF_MEMORY;
  // Zeroing leaves sent false, job_id empty and the pointers null, so a request that was only
  // partly filled in can still go to pasta_free_request.
  memset(static_cast<void *>(r), 0, sizeof(*r));
  r->type = type;
  *out = r;
  return ERROR_SUCCESS;
}

// On success the connection owns r and frees it after the callback. On an error the callback is
// not run and the caller still owns r, including when another request is in progress.
error_code pasta_request_start(pasta_connection *c, pasta_request *r) {
  if (!c) return ERROR_NOT_CONNECTED;
  if (c->current) return ERROR_IN_USE;
  if (c->needs_new_client) {
    qzurl_client_destroy(c->client);
    c->client = nullptr;
    error_code err = qzurl_create(c);
    if (err) {
      QZ_WARN(DEBUG_PASTA, "Failed to create QZURL client: %p{error}.", &err);
      return err;
    }
    c->needs_new_client = false;
  }
  c->current = r;
  r->connection = c;
  error_code err = send_request(c);
  if (err) {
    // Undoes the attachment, so the connection is free for another request.
    free_body(r);
    c->current = nullptr;
    r->connection = nullptr;
  }
  return err;
}

// Frees the details and strings along with the request, so they must be separate allocations that
// nobody else releases. Not for a request that is still a connection's current one, whose pointer
// would be left dangling. The activation code and token are wiped before their memory is released.
void pasta_free_request(pasta_request *r) {
  if (!r) return;
  pasta_free_user_detail(r->user);
  pasta_free_org_detail(r->org);
  small_free(r->email);
  if (r->activation_code) memset(r->activation_code, 0, strlen(r->activation_code));
  small_free(r->activation_code);
  small_free(r->org_name);
  free_body(r);
  memset(r->auth_token, 0, sizeof(r->auth_token));
  small_free(r);
}

// Returns a deep copy to be freed with pasta_free_user_detail. Null means either null input or a
// failed allocation.
pasta_user_detail *pasta_dup_user_detail(const pasta_user_detail *d) {
  if (!d) return nullptr;
  auto *u = static_cast<pasta_user_detail *>(small_alloc(sizeof(pasta_user_detail)));
  if (!u) return nullptr;
  *u = *d;
  // The struct copy brought over the plain values and also d's pointers. All four are replaced
  // before any check, so that the cleanup below frees only the copy's own strings and not those of
  // d.
  u->first_name = provisioning_strdup(d->first_name);
  u->second_name = provisioning_strdup(d->second_name);
  u->time_zone = provisioning_strdup(d->time_zone);
  u->phone_number = d->phone_number ? provisioning_strdup(d->phone_number) : nullptr;
  if (!u->first_name || !u->second_name || !u->time_zone) {
    pasta_free_user_detail(u);
    return nullptr;
  }
  return u;
}

pasta_org_detail *pasta_dup_org_detail(const pasta_org_detail *d) {
  if (!d) return nullptr;
  auto *o = static_cast<pasta_org_detail *>(small_alloc(sizeof(pasta_org_detail)));
  if (!o) return nullptr;
  // The new memory is not zeroed, so both members are assigned before pasta_free_org_detail can
  // run on it. A null subdomain stays null, and build_body sends it as null.
  o->name = provisioning_strdup(d->name);
  o->subdomain = d->subdomain ? provisioning_strdup(d->subdomain) : nullptr;
  if (!o->name) {
    pasta_free_org_detail(o);
    return nullptr;
  }
  return o;
}

// Accepts null, as pasta_free_request passes r->user here even for types that have no user detail.
void pasta_free_user_detail(pasta_user_detail *d) {
  if (!d) return;
  small_free(d->first_name);
  small_free(d->second_name);
  small_free(d->time_zone);
  small_free(d->phone_number);
  small_free(d);
}

void pasta_free_org_detail(pasta_org_detail *d) {
  if (!d) return;
  small_free(d->name);
  small_free(d->subdomain);
  small_free(d);
}
