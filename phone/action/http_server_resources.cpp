// /resources/<archive>/<file>: the embedded resource archives, served on
// the "HTTP Server" thread.

#include <cstring>

#include "base/json/uri.h"
#include "base/qzc/debug/debug.h"
#include "base/qzc/os/alloc.h"
#include "base/qzc/os/qz_printf.h"
#include "phone/action/http_server.h"
#include "phone/resources/presource.h"

namespace {

constexpr size_t DECODED_SIZE = 256;

struct mime_type {
  const char *extension;
  const char *content_type;
};

const mime_type mime_types[] = {
    {"css", "text/css"},
    {"html", "text/html"},
    {"txt", "text/plain"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"ttf", "application/x-font-ttf"},
    {"woff", "application/x-font-woff"},
    {"svg", "image/svg+xml"},
};

const char *content_type_of(const char *file) {
  const char *dot = strrchr(file, '.');
  if (!dot) return nullptr;
  for (const mime_type &m : mime_types) {
    if (strcmp(dot + 1, m.extension) == 0) return m.content_type;
  }
  return nullptr;
}

// Names that could leave the archive's namespace, or break a header line,
// are refused outright.
bool name_is_safe(const char *name) {
  if (!name[0] || strstr(name, "..")) return false;
  for (const char *p = name; *p; p++) {
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
  }
  return true;
}

void add_header(evhtp_request_t *request, const char *name, const char *value) {
  evhtp_headers_add_header(request->headers_out, evhtp_header_new(name, value, 0, 1));
}

int serve(evhtp_request_t *request, presource *resource, const char *archive, const char *file) {
  bool gzip = http_accepts_gzip(evhtp_header_find(request->headers_in, "Accept-Encoding"));
  add_header(request, "Vary", "Accept-Encoding");
  if (gzip && presource_compression(resource) == 1) {
    const void *data = nullptr;
    size_t size = 0;
    error_code err = presource_raw_data(resource, &data, &size);
    if (err != ERROR_SUCCESS) {
      QZ_WARN(DEBUG_HTTP, "Failed to get compressed data on resource %s, %s: %p{error}.", archive, file, &err);
      return 500;
    }
    QZ_DEBUG(DEBUG_HTTP, "Resource %s, %s: %zu bytes gzip (%zu total)", archive, file, size,
             static_cast<size_t>(presource_size(resource)));
    add_header(request, "Content-Encoding", "gzip");
    if (evbuffer_add(request->buffer_out, data, size) != 0) return 500;
    return 200;
  }
  size_t size = static_cast<size_t>(presource_size(resource));
  auto *buffer = static_cast<uint8_t *>(small_alloc(size ? size : 1));
  if (!buffer) {
    QZ_WARN(DEBUG_HTTP, "Failed to allocate memory for resource %s, %s: %zu bytes.", archive, file, size);
    return 500;
  }
  size_t have = 0;
  while (have < size) {
    int64_t n = presource_read(resource, buffer + have, size - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  int status = 200;
  if (have != size) {
    QZ_WARN(DEBUG_HTTP, "Failed to read resource %s, %s: %d.", archive, file, static_cast<int>(have));
    status = 500;
  } else if (evbuffer_add(request->buffer_out, buffer, size) != 0) {
    QZ_WARN(DEBUG_HTTP, "Failed to add resource %s, %s to response: %d.", archive, file, -1);
    status = 500;
  }
  small_free(buffer);
  return status;
}

int resources(evhtp_request_t *request) {
  const char *path = request->uri->path->full + strlen("/resources");
  if (path[0] != '/') {
    error_code err = ERROR_SYNTAX;
    QZ_WARN(DEBUG_HTTP, "Invalid resources URI: %p{error}.", &err);
    return 400;
  }
  char decoded[DECODED_SIZE];
  error_code err = uri_decode(decoded, path + 1, sizeof decoded);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_HTTP, "Invalid resources URI: %p{error}.", &err);
    return 400;
  }
  // Percent escapes in the raw path may hide "/" or NUL; compare against them.
  bool escaped_separator = strstr(path, "%2F") || strstr(path, "%2f") || strstr(path, "%00");
  char *slash = strchr(decoded, '/');
  if (!slash) {
    QZ_WARN(DEBUG_HTTP, "Invalid resources request: path '%s'.", decoded);
    return 400;
  }
  *slash = 0;
  const char *archive = decoded;
  const char *file = slash[1] ? slash + 1 : "index.html";
  if (escaped_separator || !name_is_safe(archive) || !name_is_safe(file) ||
      strchr(file, '/')) {
    QZ_WARN(DEBUG_HTTP, "Invalid resources request: unsafe name.");
    return 400;
  }
  presource resource;
  err = presource_open(&resource, archive, file);
  if (err != ERROR_SUCCESS) {
    QZ_WARN(DEBUG_HTTP, "Failed to open resource %s, %s: %p{error}.", archive, file, &err);
    return 404;
  }
  int status = serve(request, &resource, archive, file);
  presource_close(&resource);
  if (status != 200) {
    evbuffer_drain(request->buffer_out, evbuffer_get_length(request->buffer_out));
    return status;
  }
  const char *type = content_type_of(file);
  if (type) {
    add_header(request, "Content-Type", type);
  } else {
    char disposition[128];
    qz_sprintf(disposition, sizeof disposition, "attachment; filename=%s", file);
    add_header(request, "Content-Type", "application/octet-stream");
    add_header(request, "Content-Disposition", disposition);
  }
  return 200;
}

}  // namespace

void http_server_resources_handler(evhtp_request_t *request, void *) {
  int check = http_server_request_check(request);
  int status = check != HTTP_CHECK_OK ? check : resources(request);
  evhtp_send_reply(request, status);
}
