// URI query strings and Cookie headers as object members.
#include <cctype>
#include <cstring>

#include "base/json/uri.h"
#include "base/qzc/debug/debug.h"

error_code arbitree_from_uri_query(arbitree *tree, const char *query) {
  arbitree_node *root = arbitree_get_root(tree);
  if (!root) return ERROR_INVALID_ARGUMENT;
  arbitree_make_object(root);
  return arbitree_from_uri_query_merge(root, query);
}

// Members are added as they are read, so a repeated name gives a second member and an error leaves
// the earlier ones in place: "ok=1&bad=%zz" ends with ok set and bad still null.
error_code arbitree_from_uri_query_merge(arbitree_node *object, const char *query) {
  if (object->type != ARBITREE_OBJECT) return ERROR_INVALID_ARGUMENT;
  enum { name, value } state = name;
  arbitree_node *member = nullptr;
  const char *p = query;
  for (;;) {
    const char *token = p;
    while (*p && *p != '&' && *p != '=') p++;
    char end = *p;
    // Limits one decoded name or value to 2047 bytes and the NUL; a longer one ends the call with
    // ERROR_TRUNCATED.
    char decoded[2048];
    error_code e = uri_decode_bounded(decoded, sizeof decoded, token, p);
    if (e != ERROR_SUCCESS) return e;
    switch (state) {
      case name:
        e = arbitree_add_to_object_tag_copied(object, &member, decoded);
        if (e != ERROR_SUCCESS) return e;
        if (end == '=') {
          state = value;
        } else {
          // No '=' followed, so the name stands alone and counts as true. An empty token is a name
          // too: "" and the end of "a=1&" each add a member named "".
          arbitree_make_boolean(member, 1);
        }
        break;
      case value:
        if (end == '=') return ERROR_SYNTAX;
        e = arbitree_make_string_copied(member, decoded);
        if (e != ERROR_SUCCESS) return e;
        // The stored string ends at the first decoded NUL ("help%00dial" is kept as "help"), so
        // the raw token is searched to record that there was one.
        if (memmem(token, (size_t)(p - token), "%00", 3)) arbitree_mark_string_holds_nul(member);
        state = name;
        break;
      default:
        QZ_ASSERT(0, "invalid query state");
    }
    // Tested before stepping over the delimiter, so p never passes the query's NUL.
    if (!end) return ERROR_SUCCESS;
    p++;
  }
}

error_code arbitree_from_http_cookie(arbitree *tree, const char *header) {
  arbitree_node *root = arbitree_get_root(tree);
  if (!root) return ERROR_INVALID_ARGUMENT;
  arbitree_make_object(root);
  return arbitree_from_http_cookie_merge(root, header);
}

// The cast is needed because char may be signed, and isspace and isgraph are undefined for
// negative values other than EOF.
static bool is_space(char c) { return isspace((unsigned char)c) != 0; }
static bool is_graph(char c) { return isgraph((unsigned char)c) != 0; }

// The name and value are slices of the header with no NUL of their own, so their lengths go along.
// has_value keeps "b=" (an empty string) apart from "c" (true).
static error_code add_cookie(arbitree_node *object, const char *name, size_t name_length, const char *value,
                             size_t value_length, bool has_value) {
  arbitree_node *member;
  error_code e = arbitree_add_to_object_tag_length(object, &member, name, name_length);
  if (e != ERROR_SUCCESS) return e;
  return has_value ? arbitree_make_string_length(member, value, value_length) : arbitree_make_boolean(member, 1);
}

error_code arbitree_from_http_cookie_merge(arbitree_node *object, const char *header) {
  if (object->type != ARBITREE_OBJECT) return ERROR_INVALID_ARGUMENT;
  const char *p = header;
  for (;;) {
    while (is_space(*p)) p++;
    // The header may end after a ';': "flag;" adds one member, where a trailing '&' in a query
    // adds an empty name.
    if (!*p) return ERROR_SUCCESS;
    const char *name = p;
    while (is_graph(*p) && *p != ';' && *p != '=') p++;
    size_t name_length = (size_t)(p - name);
    if (name_length == 0) return ERROR_SYNTAX;
    while (is_space(*p)) p++;
    if (!*p || *p == ';') {
      error_code e = add_cookie(object, name, name_length, nullptr, 0, false);
      if (e != ERROR_SUCCESS) return e;
      if (!*p) return ERROR_SUCCESS;
      p++;
      continue;
    }
    if (*p != '=') return ERROR_SYNTAX;
    p++;
    while (is_space(*p)) p++;
    const char *value;
    size_t value_length;
    if (*p == '"') {
      value = ++p;
      // Inside quotes, spaces and ';' belong to the value. A tab or the end of the header is an
      // error, and a backslash escapes nothing.
      while (*p != '"') {
        if (!*p || (!is_graph(*p) && *p != ' ')) return ERROR_SYNTAX;
        p++;
      }
      value_length = (size_t)(p - value);
      p++;
    } else {
      value = p;
      while (is_graph(*p) && *p != ';') p++;
      value_length = (size_t)(p - value);
    }
    // The cookie is added before what follows it is checked: "a=1 2" returns ERROR_SYNTAX with a
    // already set to "1".
    error_code e = add_cookie(object, name, name_length, value, value_length, true);
    if (e != ERROR_SUCCESS) return e;
    while (is_space(*p)) p++;
    if (!*p) return ERROR_SUCCESS;
    if (*p != ';') return ERROR_SYNTAX;
    p++;
  }
}
