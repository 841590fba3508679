#pragma once
// Percent-encoding of URI components, and URI queries and Cookie headers
// read into the members of a tree object.

#include <cstddef>

#include "base/json/arbitree.h"

// Output sizes count the NUL; the output is always terminated.
error_code uri_encode(char *out, const char *text, size_t out_size);
// Leaves delimiters ("/", "?", "&", ...) as they are.
error_code uri_encode_delimited(char *out, const char *text, size_t out_size);
error_code uri_decode(char *out, const char *text, size_t out_size);
error_code uri_decode_bounded(char *out, size_t out_size, const char *start, const char *end);

error_code arbitree_from_uri_query(arbitree *tree, const char *query);
error_code arbitree_from_uri_query_merge(arbitree_node *object, const char *query);
error_code arbitree_from_http_cookie(arbitree *tree, const char *header);
error_code arbitree_from_http_cookie_merge(arbitree_node *object, const char *header);
