// The JSON binding of the cached connection record, driven by one table per
// record: the same rules hold for every property.
#include "phone/schema/settings/settings_connection.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/qzc/debug/debug.h"
#include "base/qzc/os/qz_printf.h"

namespace {

struct error_path {
  const char *names[8];
  int depth;
};

struct path_scope {
  error_path *path;
  path_scope(error_path *p, const char *name) : path(p) {
    if (path->depth < 8) path->names[path->depth] = name;
    path->depth++;
  }
  ~path_scope() { path->depth--; }
};

// Logs "Error: <path>.<key>: <code>: <message>" once, where it is found.
void report_error_i(const error_path *path, const char *key, error_code code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void report_error_i(const error_path *path, const char *key, error_code code, const char *format, ...) {
  char where[256] = "";
  size_t at = 0;
  for (int i = 0; i < path->depth && i < 8; i++)
    at += static_cast<size_t>(std::snprintf(where + at, sizeof where - at, "%s.", path->names[i]));
  if (key)
    std::snprintf(where + at, sizeof where - at, "%s", key);
  else if (at > 0)
    where[at - 1] = 0;
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  char line[1024];
  qz_sprintf(line, sizeof line, "Error: %s: %p{error}: %s", where, &code, message);
  QZ_WARN(DEBUG_BASE, "%s", line);
}

enum field_kind { FIELD_INT, FIELD_STRING, FIELD_ADDR, FIELD_ADDR_ARRAY, FIELD_INT_ARRAY, FIELD_RECORD };

struct record_desc;

struct field_desc {
  const char *key;
  field_kind kind;
  size_t offset;
  int width;  // bytes of one integer
  bool is_signed;
  bool ranged;
  int64_t min, max;
  uint32_t array_max;    // arrays: most elements
  size_t count_offset;   // arrays: where the writer finds the element count (an int32 or uint32)
  size_t size;           // strings: the buffer
  const record_desc *nested;
};

struct record_desc {
  const char *name;
  const char *reader_name;
  const field_desc *fields;
  size_t count;
};

int64_t load_int(const void *at, int width, bool is_signed) {
  switch (width) {
    case 2:
      return is_signed ? *static_cast<const int16_t *>(at) : *static_cast<const uint16_t *>(at);
    case 4:
      return is_signed ? *static_cast<const int32_t *>(at) : *static_cast<const uint32_t *>(at);
    default:
      return *static_cast<const int64_t *>(at);
  }
}

void store_int(void *at, int width, int64_t v) {
  switch (width) {
    case 2:
      *static_cast<uint16_t *>(at) = static_cast<uint16_t>(v);
      break;
    case 4:
      *static_cast<uint32_t *>(at) = static_cast<uint32_t>(v);
      break;
    default:
      *static_cast<int64_t *>(at) = v;
  }
}

bool check_range(const error_path *path, const field_desc &f, int64_t v) {
  if (!f.ranged) return true;
  if (v < f.min) {
    report_error_i(path, f.key, ERROR_SYNTAX, "int out of range: %lli < %lli", static_cast<long long>(v),
                   static_cast<long long>(f.min));
    return false;
  }
  if (v > f.max) {
    report_error_i(path, f.key, ERROR_SYNTAX, "int out of range: %lli > %lli", static_cast<long long>(v),
                   static_cast<long long>(f.max));
    return false;
  }
  return true;
}

const char *type_name(const arbitree_node *node) { return arbitree_node_type_to_string(arbitree_get_type(node)); }

bool read_int(const error_path *path, const field_desc &f, const arbitree_node *node, void *at) {
  if (arbitree_get_type(node) != ARBITREE_INTEGER) {
    report_error_i(path, f.key, ERROR_SYNTAX, "expected integer, got %s", type_name(node));
    return false;
  }
  int64_t v = arbitree_get_integer(node);
  if (!check_range(path, f, v)) return false;
  store_int(at, f.width, v);
  return true;
}

bool read_addr(const error_path *path, const field_desc &f, const arbitree_node *node, qz_sock_addr *at,
               bool with_port) {
  if (arbitree_get_type(node) != ARBITREE_STRING) {
    report_error_i(path, f.key, ERROR_SYNTAX, "expected string, got %s", type_name(node));
    return false;
  }
  const char *text = arbitree_get_string(node);
  if (qz_sock_addr_parse_str_ext(at, text, with_port ? 0 : QZ_SOCK_ADDR_PARSE_NO_PORT) != ERROR_SUCCESS) {
    report_error_i(path, f.key, ERROR_SYNTAX, "qz_sock_addr parsing of \"%s\" failed", text);
    return false;
  }
  return true;
}

bool read_record(const record_desc &r, const arbitree_node *node, void *record, error_path *path);

bool read_field(const field_desc &f, const arbitree_node *value, uint8_t *record, error_path *path) {
  uint8_t *at = record + f.offset;
  switch (f.kind) {
    case FIELD_INT:
      return read_int(path, f, value, at);
    case FIELD_ADDR:
      return read_addr(path, f, value, reinterpret_cast<qz_sock_addr *>(at), true);
    case FIELD_STRING: {
      if (arbitree_get_type(value) != ARBITREE_STRING) {
        report_error_i(path, f.key, ERROR_SYNTAX, "expected string, got %s", type_name(value));
        return false;
      }
      const char *text = arbitree_get_string(value);
      if (arbitree_string_length(value) + 1 > f.size) {
        report_error_i(path, f.key, ERROR_SYNTAX, "string too long (>%zu): %s", f.size, text);
        return false;
      }
      std::memcpy(at, text, arbitree_string_length(value) + 1);
      return true;
    }
    case FIELD_ADDR_ARRAY:
    case FIELD_INT_ARRAY: {
      if (arbitree_get_type(value) != ARBITREE_ARRAY) {
        report_error_i(path, f.key, ERROR_SYNTAX, "expected array, got %s", type_name(value));
        return false;
      }
      uint32_t n = 0;
      arbitree_array_size(value, &n);
      if (n > f.array_max) {
        report_error_i(path, f.key, ERROR_SYNTAX, "array size too large: %u > %u", n, f.array_max);
        return false;
      }
      arbitree_node *element = nullptr;
      for (uint32_t i = 0; arbitree_iterate_array(value, &element) == ERROR_SUCCESS; i++) {
        bool ok = f.kind == FIELD_INT_ARRAY
                      ? read_int(path, f, element, at + static_cast<size_t>(f.width) * i)
                      : read_addr(path, f, element, reinterpret_cast<qz_sock_addr *>(at) + i, false);
        if (!ok) return false;
      }
      return true;
    }
    case FIELD_RECORD:
      if (read_record(*f.nested, value, at, path)) return true;
      report_error_i(path, f.key, ERROR_SYNTAX, "%s() failed", f.nested->reader_name);
      return false;
  }
  return false;
}

bool read_record(const record_desc &r, const arbitree_node *node, void *record, error_path *path) {
  path_scope scope(path, r.name);
  if (arbitree_get_type(node) != ARBITREE_OBJECT) {
    report_error_i(path, nullptr, ERROR_SYNTAX, "expected object, got %s", type_name(node));
    return false;
  }
  bool seen[16] = {};
  arbitree_node *member = nullptr;
  while (arbitree_iterate_object(node, &member) == ERROR_SUCCESS) {
    const char *key = arbitree_get_tag(member);
    size_t i = 0;
    while (i < r.count && std::strcmp(r.fields[i].key, key ? key : "") != 0) i++;
    if (i == r.count) {
      report_error_i(path, nullptr, ERROR_SYNTAX, "found additional property '%s', but !allow_additional_properties",
                     key ? key : "");
      return false;
    }
    seen[i] = true;
    if (!read_field(r.fields[i], member, static_cast<uint8_t *>(record), path)) return false;
  }
  for (size_t i = 0; i < r.count; i++) {
    if (seen[i]) continue;
    report_error_i(path, nullptr, ERROR_SYNTAX, "expected property '%s' not found", r.fields[i].key);
    return false;
  }
  return true;
}

// ---- writing

error_code write_record(const record_desc &r, const void *record, arbitree_node *node, error_path *path);

error_code made(error_code err, const error_path *path, const char *key, const char *what) {
  if (err != ERROR_SUCCESS) report_error_i(path, key, err, "%s", what);
  return err;
}

error_code write_addr(const qz_sock_addr *a, bool with_port, arbitree_node *node, const error_path *path,
                      const char *key) {
  char text[1024];
  if (with_port)
    qz_sock_addr_write(a, text, sizeof text);
  else
    qz_sock_addr_write_addr(a, text, sizeof text);
  return made(arbitree_make_string_copied(node, text), path, key, "arbitree_make_string_copied() failed");
}

error_code write_field(const field_desc &f, const uint8_t *record, arbitree_node *node, error_path *path) {
  const uint8_t *at = record + f.offset;
  switch (f.kind) {
    case FIELD_INT: {
      int64_t v = load_int(at, f.width, f.is_signed);
      if (!check_range(path, f, v)) return ERROR_SYNTAX;
      return made(arbitree_make_integer(node, v), path, f.key, "arbitree_make_integer() failed");
    }
    case FIELD_ADDR:
      return write_addr(reinterpret_cast<const qz_sock_addr *>(at), true, node, path, f.key);
    case FIELD_STRING: {
      char text[1024];
      std::snprintf(text, sizeof text, "%.*s", static_cast<int>(f.size - 1), reinterpret_cast<const char *>(at));
      error_code err = arbitree_make_string_copied(node, text);
      if (err != ERROR_SUCCESS) report_error_i(path, f.key, err, "arbitree_make_string_copied(..., \"%s\") failed", text);
      return err;
    }
    case FIELD_ADDR_ARRAY:
    case FIELD_INT_ARRAY: {
      // The count decides how many elements go out: never more than the array holds.
      uint32_t n = static_cast<uint32_t>(load_int(record + f.count_offset, 4, false));
      if (n > f.array_max) {
        report_error_i(path, f.key, ERROR_SYNTAX, "int out of range: %lli > %u", static_cast<long long>(n), f.array_max);
        return ERROR_SYNTAX;
      }
      error_code err = made(arbitree_make_array(node), path, f.key, "arbitree_make_array() failed");
      for (uint32_t i = 0; err == ERROR_SUCCESS && i < n; i++) {
        arbitree_node *element = nullptr;
        err = made(arbitree_add_to_array(node, &element), path, f.key, "arbitree_add_to_array() failed");
        if (err != ERROR_SUCCESS) break;
        if (f.kind == FIELD_ADDR_ARRAY)
          err = write_addr(reinterpret_cast<const qz_sock_addr *>(at) + i, false, element, path, f.key);
        else
          err = made(arbitree_make_integer(element, load_int(at + static_cast<size_t>(f.width) * i, f.width, f.is_signed)),
                     path, f.key, "arbitree_make_integer() failed");
      }
      return err;
    }
    case FIELD_RECORD:
      return write_record(*f.nested, at, node, path);
  }
  return ERROR_SYNTAX;
}

error_code write_record(const record_desc &r, const void *record, arbitree_node *node, error_path *path) {
  path_scope scope(path, r.name);
  error_code err = made(arbitree_make_object(node), path, nullptr, "arbitree_make_object() failed");
  for (size_t i = 0; err == ERROR_SUCCESS && i < r.count; i++) {
    const field_desc &f = r.fields[i];
    arbitree_node *child = nullptr;
    err = arbitree_add_to_object(node, &child, f.key);
    if (err != ERROR_SUCCESS) {
      report_error_i(path, nullptr, err, "failed to add new node ('%s') to object", f.key);
      break;
    }
    err = write_field(f, static_cast<const uint8_t *>(record), child, path);
  }
  return err;
}

// ---- the tables

constexpr int64_t U32_MAX = 4294967295LL;

#define INT_FIELD(type, key, member, w, s, ranged, lo, hi) \
  {key, FIELD_INT, offsetof(type, member), w, s, ranged, lo, hi, 0, 0, 0, nullptr}

extern const record_desc port_setting_desc, port_settings_desc, selector_desc, connection_desc;

const field_desc port_setting_fields[] = {
    INT_FIELD(tunnel_port_setting, "count", count, 4, true, true, 0, 16),
    {"ports", FIELD_INT_ARRAY, offsetof(tunnel_port_setting, ports), 2, false, true, 0, 65535, 16,
     offsetof(tunnel_port_setting, count), 0, nullptr},
};
const record_desc port_setting_desc = {"tunnel_port_setting", "phone_json_to_tunnel_port_setting_internal",
                                       port_setting_fields, 2};

const field_desc port_settings_fields[] = {
    {"udp", FIELD_RECORD, offsetof(tunnel_port_settings, udp), 0, false, false, 0, 0, 0, 0, 0, &port_setting_desc},
    {"fake_tcp", FIELD_RECORD, offsetof(tunnel_port_settings, fake_tcp), 0, false, false, 0, 0, 0, 0, 0,
     &port_setting_desc},
    {"real_tcp", FIELD_RECORD, offsetof(tunnel_port_settings, real_tcp), 0, false, false, 0, 0, 0, 0, 0,
     &port_setting_desc},
};
const record_desc port_settings_desc = {"tunnel_port_settings", "phone_json_to_tunnel_port_settings_internal",
                                        port_settings_fields, 3};

const field_desc selector_fields[] = {
    INT_FIELD(tunnel_selector, "count", count, 4, true, true, 1, 8),
    {"order", FIELD_INT_ARRAY, offsetof(tunnel_selector, order), 8, true, false, 0, 0, 8,
     offsetof(tunnel_selector, count), 0, nullptr},
    {"ports", FIELD_RECORD, offsetof(tunnel_selector, ports), 0, false, false, 0, 0, 0, 0, 0, &port_settings_desc},
};
const record_desc selector_desc = {"tunnel_selector", "phone_json_to_tunnel_selector_internal", selector_fields, 3};

const field_desc connection_fields[] = {
    {"pbx_addr", FIELD_ADDR, offsetof(settings_connection, pbx_addr), 0, false, false, 0, 0, 0, 0, 0, nullptr},
    {"log_server_url", FIELD_STRING, offsetof(settings_connection, log_server_url), 0, false, false, 0, 0, 0, 0,
     SETTINGS_CONNECTION_LOG_URL_SIZE, nullptr},
    INT_FIELD(settings_connection, "tunnel_keepalive_interval", tunnel_keepalive_interval, 8, true, false, 0, 0),
    INT_FIELD(settings_connection, "evsip_major", evsip_major, 4, false, true, 0, U32_MAX),
    INT_FIELD(settings_connection, "fw_revision", fw_revision, 4, false, true, 0, U32_MAX),
    INT_FIELD(settings_connection, "fw_version", fw_version, 4, false, true, 0, U32_MAX),
    {"tunnel_selector", FIELD_RECORD, offsetof(settings_connection, selector), 0, false, false, 0, 0, 0, 0, 0,
     &selector_desc},
    INT_FIELD(settings_connection, "evsip_minor", evsip_minor, 4, false, true, 0, U32_MAX),
    INT_FIELD(settings_connection, "tunnel_tos", tunnel_tos, 4, false, true, 0, 9999),
    {"stbc_addrs", FIELD_ADDR_ARRAY, offsetof(settings_connection, stbc_addrs), 0, false, false, 0, 0,
     SETTINGS_CONNECTION_STBC_ADDRS, offsetof(settings_connection, stbc_addrs_length), 0, nullptr},
    INT_FIELD(settings_connection, "stbc_addrs_length", stbc_addrs_length, 4, false, true, 0, 8),
};
const record_desc connection_desc = {"settings_connection", "phone_json_to_settings_connection_internal",
                                     connection_fields, 11};

template <typename T>
error_code read_public(const record_desc &r, const arbitree_node *node, T *record) {
  std::memset(record, 0, sizeof *record);
  error_path path = {};
  return read_record(r, node, record, &path) ? ERROR_SUCCESS : ERROR_SYNTAX;
}

template <typename T>
error_code write_public(const record_desc &r, const T *record, arbitree_node *node) {
  error_path path = {};
  return write_record(r, record, node, &path);
}

}  // namespace

error_code phone_json_to_settings_connection(const arbitree_node *node, settings_connection *record) {
  return read_public(connection_desc, node, record);
}
error_code phone_settings_connection_to_json(const settings_connection *record, arbitree_node *node) {
  return write_public(connection_desc, record, node);
}
error_code phone_json_to_tunnel_selector(const arbitree_node *node, tunnel_selector *record) {
  return read_public(selector_desc, node, record);
}
error_code phone_tunnel_selector_to_json(const tunnel_selector *record, arbitree_node *node) {
  return write_public(selector_desc, record, node);
}
error_code phone_json_to_tunnel_port_settings(const arbitree_node *node, tunnel_port_settings *record) {
  return read_public(port_settings_desc, node, record);
}
error_code phone_tunnel_port_settings_to_json(const tunnel_port_settings *record, arbitree_node *node) {
  return write_public(port_settings_desc, record, node);
}
error_code phone_json_to_tunnel_port_setting(const arbitree_node *node, tunnel_port_setting *record) {
  return read_public(port_setting_desc, node, record);
}
error_code phone_tunnel_port_setting_to_json(const tunnel_port_setting *record, arbitree_node *node) {
  return write_public(port_setting_desc, record, node);
}
