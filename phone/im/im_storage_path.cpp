// Remote paths in the attachment storage, made from what the service sent.
// The service names the stored object and the folder it lies in; neither may
// lead the request anywhere else on the storage host.

#include <cstdio>
#include <cstring>

#include "base/qzurl/qzurl_url.h"
#include "phone/im/im_storage_path.h"

namespace {

// A segment that a server would resolve as a step up or in place.
bool is_dot_segment(const char *segment, size_t length) {
  return (length == 1 && segment[0] == '.') || (length == 2 && segment[0] == '.' && segment[1] == '.');
}

// Appends "/" and the segment percent-encoded; false when it does not fit.
bool append_segment(const char *segment, size_t length, char *out, size_t size, size_t *at) {
  char raw[IM_STORAGE_PATH_MAX + 1];
  if (length > IM_STORAGE_PATH_MAX || *at + 1 >= size) return false;
  memcpy(raw, segment, length);
  raw[length] = '\0';
  out[(*at)++] = '/';
  if (qzurl_url_encode(raw, out + *at, size - *at) != ERROR_SUCCESS) return false;
  *at += strlen(out + *at);
  return true;
}

}  // namespace

bool im_attachment_id_ok(const char *id) {
  if (!id) return false;
  size_t n = strnlen(id, IM_ATTACHMENT_ID_MAX + 1);
  if (n == 0 || n > IM_ATTACHMENT_ID_MAX || strstr(id, "..")) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c <= 0x20 || c >= 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool im_storage_remote_path(const char *prefix, const char *id, char *out, size_t size) {
  if (size == 0 || !im_attachment_id_ok(id)) return false;
  size_t at = 0;
  out[0] = '\0';
  // The folder may span several segments; each is encoded on its own.
  for (const char *p = prefix ? prefix : ""; *p;) {
    const char *end = strchr(p, '/');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    if (length > 0) {
      if (is_dot_segment(p, length) || !append_segment(p, length, out, size, &at)) return false;
    }
    p += length + (end ? 1 : 0);
  }
  return append_segment(id, strlen(id), out, size, &at);
}
