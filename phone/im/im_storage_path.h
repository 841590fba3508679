#pragma once
// Remote paths in the attachment storage, made from what the service sent.

#include <cstddef>

// The longest remote path an operation is given, and the longest id taken.
constexpr size_t IM_STORAGE_PATH_MAX = 1023;
constexpr size_t IM_ATTACHMENT_ID_MAX = 255;

// True when the id can name a stored object: printable ASCII without spaces,
// slashes or "..", at most IM_ATTACHMENT_ID_MAX bytes.
bool im_attachment_id_ok(const char *id);

// "/<folder>/<id>" into out, each segment of the folder and the id
// percent-encoded. False (after nothing useful is left in out) when the id
// is not one, the folder holds a "." or ".." segment, or it does not fit.
bool im_storage_remote_path(const char *prefix, const char *id, char *out, size_t size);
