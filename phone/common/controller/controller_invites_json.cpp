// The stored form of the invitation queue, read strictly: every property is
// checked and each error is logged once with the path to it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/common/controller/controller_invites.h"

namespace {

// Converts the queue of invitations to a JSON tree and back. Writing builds an object with one
// array and adds an element per queued invitation; reading walks the same shape, allocates an
// invitation per element and appends it, so the order is kept both ways. The queue functions and
// the single-invitation functions share one pair of helpers for the record. Errors travel up as
// return codes, and each level logs its own path on the way.
const char CONTAINER[] = "invites_container";
const char RECORD[] = "pasta_invite";

// "Error: <records>.<property>: <code>: <message>"; without a property the
// last "." goes.
void report(bool in_record, const char *property, error_code code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The message is formatted on its own and then inserted with %s, so percent signs in a stored text
// stay plain text. Parts too long for their buffers are cut. With in_record true and property
// "email" the path reads invites_container.pasta_invite.email; with false and null it is just
// invites_container.
void report(bool in_record, const char *property, error_code code, const char *format, ...) {
  char where[128];
  std::snprintf(where, sizeof where, "%s%s%s%s%s", CONTAINER, in_record ? "." : "", in_record ? RECORD : "",
                property ? "." : "", property ? property : "");
  char message[400];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  char line[600];
  // %p{error} takes the address of the code, not its value, and prints number and text, as in
  // "[13]Syntax error".
  qz_sprintf(line, sizeof line, "Error: %s: %p{error}: %s", where, &code, message);
  QZ_WARN(DEBUG_BASE, "%s", line);
}

const char *type_name(const arbitree_node *node) { return arbitree_node_type_to_string(arbitree_get_type(node)); }

// Each format given here must hold exactly one %s, because value is the only argument passed on.
error_code syntax(bool in_record, const char *property, const char *format, const char *value) {
  report(in_record, property, ERROR_SYNTAX, format, value);
  return ERROR_SYNTAX;
}

error_code invite_to_json(const pasta_invite *invite, arbitree_node *node) {
  error_code err = arbitree_make_object(node);
  // report() returns nothing: the comma expression logs first and then yields err as the result.
  if (err) return report(true, nullptr, err, "arbitree_make_object() failed"), err;
  arbitree_node *member;
  if ((err = arbitree_add_to_object(node, &member, "email")))
    return report(true, "email", err, "failed to add new node ('email') to object"), err;
  if ((err = arbitree_make_string_copied(member, invite->email)))
    return report(true, "email", err, "arbitree_make_string_copied(..., \"%s\") failed", invite->email), err;
  if ((err = arbitree_add_to_object(node, &member, "sent")))
    return report(true, "sent", err, "failed to add new node ('sent') to object"), err;
  if ((err = arbitree_make_boolean(member, invite->sent != 0)))
    return report(true, "sent", err, "arbitree_make_boolean(..., %d) failed", invite->sent != 0), err;
  return ERROR_SUCCESS;
}

// Fields are written as they are met, so a failure can leave the invitation partly filled. A
// missing "sent" keeps whatever the caller had put there, while a missing "email" is an error. If
// a name occurs twice, the later value wins.
error_code json_to_invite(const arbitree_node *node, pasta_invite *invite) {
  if (arbitree_get_type(node) != ARBITREE_OBJECT) return syntax(true, nullptr, "expected object, got %s", type_name(node));
  bool has_email = false;
  for (arbitree_node *p = nullptr; arbitree_iterate_object(node, &p) == ERROR_SUCCESS && p;) {
    const char *name = arbitree_get_tag(p);
    if (!strcmp(name, "email")) {
      if (arbitree_get_type(p) != ARBITREE_STRING) return syntax(true, name, "expected string, got %s", type_name(p));
      const char *text = arbitree_get_string(p);
      // The length leaves out the terminator: 255 passes and the copy of 256 bytes fills the field
      // exactly, while 256 is refused before the copy.
      if (arbitree_string_length(p) >= PASTA_INVITE_EMAIL_SIZE)
        return syntax(true, name, "string too long (>256): %s", text);
      memcpy(invite->email, text, arbitree_string_length(p) + 1);
      has_email = true;
    } else if (!strcmp(name, "sent")) {
      if (arbitree_get_type(p) != ARBITREE_BOOLEAN) return syntax(true, name, "expected boolean, got %s", type_name(p));
      invite->sent = arbitree_get_boolean(p);
    } else {
      report(true, name, ERROR_SYNTAX, "found additional property '%s', but !allow_additional_properties", name);
      return ERROR_SYNTAX;
    }
  }
  if (!has_email) return syntax(true, "email", "expected property '%s' not found", "email");
  return ERROR_SUCCESS;
}

}  // namespace

error_code phone_pasta_invite_to_json(const pasta_invite *invite, arbitree_node *node) {
  return invite_to_json(invite, node);
}

error_code phone_json_to_pasta_invite(const arbitree_node *node, pasta_invite *invite) {
  return json_to_invite(node, invite);
}

error_code phone_invites_container_to_json(const invites_container *container, arbitree_node *node) {
  error_code err = arbitree_make_object(node);
  if (err) return report(false, nullptr, err, "arbitree_make_object() failed"), err;
  arbitree_node *array;
  if ((err = arbitree_add_to_object(node, &array, "invites")))
    return report(false, "invites", err, "failed to add new node ('invites') to object"), err;
  if ((err = arbitree_make_array(array))) return report(false, "invites", err, "arbitree_make_array() failed"), err;
  // An empty queue skips the loop and leaves an empty array, which the reader accepts as an empty
  // queue.
  for (void *i = slist_head(container); i; i = slist_next_i(i)) {
    arbitree_node *element;
    if ((err = arbitree_add_to_array(array, &element)))
      return report(false, "invites", err, "arbitree_add_to_array() failed"), err;
    if ((err = invite_to_json(static_cast<const pasta_invite *>(i), element)))
      return report(false, "invites", err, "phone_pasta_invite_to_json_internal() failed"), err;
  }
  return ERROR_SUCCESS;
}

// Appends to the container without clearing it, so the list must be initialised beforehand. After
// an error the elements read before the bad one stay queued, and the caller still owns them.
error_code phone_json_to_invites_container(const arbitree_node *node, invites_container *container) {
  if (arbitree_get_type(node) != ARBITREE_OBJECT) return syntax(false, nullptr, "expected object, got %s", type_name(node));
  arbitree_node *array = nullptr;
  for (arbitree_node *p = nullptr; arbitree_iterate_object(node, &p) == ERROR_SUCCESS && p;) {
    const char *name = arbitree_get_tag(p);
    if (strcmp(name, "invites") != 0) {
      report(false, name, ERROR_SYNTAX, "found additional property '%s', but !allow_additional_properties", name);
      return ERROR_SYNTAX;
    }
    // Only remembered here: its type is checked after the loop, so an additional property is
    // reported ahead of a wrong type.
    array = p;
  }
  if (!array) return syntax(false, "invites", "expected property '%s' not found", "invites");
  if (arbitree_get_type(array) != ARBITREE_ARRAY) return syntax(false, "invites", "expected array, got %s", type_name(array));
  for (arbitree_node *e = nullptr; arbitree_iterate_array(array, &e) == ERROR_SUCCESS && e;) {
    auto *invite = static_cast<pasta_invite *>(small_alloc(sizeof(pasta_invite)));
    if (!invite) return report(false, "invites", ERROR_OUT_OF_MEMORY, "alloc struct pasta_invite failed"), ERROR_OUT_OF_MEMORY;
    // Zeroing makes an element without "sent" count as unsent, since the record reader leaves an
    // absent one untouched.
    memset(invite, 0, sizeof *invite);
    error_code err = json_to_invite(e, invite);
    // The invitation is not in the list yet, so resetting the container would not free it. The
    // record's reader has already logged the exact property; this adds a second line with the path
    // of the array.
    if (err) {
      small_free(invite);
      report(false, "invites", err, "phone_json_to_pasta_invite_internal() failed");
      return err;
    }
    slist_push_back_i(container, invite);
  }
  return ERROR_SUCCESS;
}

// Each invitation is taken off before it is freed, because its list link lies inside the freed
// memory. The container ends up empty.
void phone_reset_invites_container(invites_container *container) {
  while (void *invite = slist_pop_front(container)) small_free(invite);
}
