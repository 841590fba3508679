#include "base/qzc/debug/log_record.h"

#include <cstring>

namespace {

constexpr size_t TIME_END = 28;

struct writer {
  uint8_t *p;
  size_t size;
  size_t used;

  bool fits(size_t n) const { return n <= size - used; }
  bool u32(uint32_t v) {
    if (!fits(4)) return false;
    for (int i = 0; i < 4; i++) p[used++] = static_cast<uint8_t>(v >> (24 - 8 * i));
    return true;
  }
  bool u64(uint64_t v) {
    if (!fits(8)) return false;
    for (int i = 0; i < 8; i++) p[used++] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return true;
  }
  bool str(const char *s) {
    size_t n = std::strlen(s) + 1;
    if (n > UINT32_MAX || !u32(static_cast<uint32_t>(n)) || !fits(n)) return false;
    std::memcpy(p + used, s, n);
    used += n;
    return true;
  }
};

struct reader {
  const uint8_t *p;
  size_t size;
  size_t used;

  bool u32(uint32_t *v) {
    if (size - used < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; i++) *v = (*v << 8) | p[used++];
    return true;
  }
  bool u64(uint64_t *v) {
    if (size - used < 8) return false;
    *v = 0;
    for (int i = 0; i < 8; i++) *v = (*v << 8) | p[used++];
    return true;
  }
  // Copies the counted string, cut to the buffer and always terminated.
  bool str(char *dst, size_t dst_size) {
    uint32_t n;
    if (!u32(&n) || size - used < n) return false;
    if (dst && dst_size > 0) {
      size_t copy = n < dst_size ? n : dst_size - 1;
      std::memcpy(dst, p + used, copy);
      dst[copy] = 0;
    }
    used += n;
    return true;
  }
};

error_code check_header(const uint8_t *record, size_t length) {
  reader r{record, length, 0};
  uint32_t magic, version;
  if (!r.u32(&magic)) return ERROR_OUT_OF_MEMORY;
  if (magic != DEBUG_BINARY_MAGIC) return ERROR_SYNTAX;
  if (!r.u32(&version)) return ERROR_OUT_OF_MEMORY;
  if (version != DEBUG_BINARY_VERSION) return ERROR_VERSION_MISMATCH;
  return ERROR_SUCCESS;
}

}  // namespace

error_code debug_binary_write(uint8_t *buffer, size_t size, size_t *length, int32_t thread_num,
                              int32_t level, const struct timeval *time, int32_t tag,
                              const char *file, const char *function, int32_t line,
                              const char *message) {
  writer w{buffer, size, 0};
  bool ok = w.u32(DEBUG_BINARY_MAGIC) && w.u32(DEBUG_BINARY_VERSION) &&
            w.u32(static_cast<uint32_t>(thread_num)) && w.u32(static_cast<uint32_t>(level)) &&
            w.u64(static_cast<uint64_t>(time->tv_sec)) &&
            w.u32(static_cast<uint32_t>(time->tv_usec)) && w.u32(static_cast<uint32_t>(tag)) &&
            w.str(file ? file : "") && w.str(function ? function : "") &&
            w.u32(static_cast<uint32_t>(line)) && w.str(message ? message : "");
  if (!ok) return ERROR_OUT_OF_MEMORY;
  *length = w.used;
  return ERROR_SUCCESS;
}

error_code debug_binary_read(const uint8_t *record, size_t length, size_t *consumed,
                             int32_t *thread_num, int32_t *level, struct timeval *time,
                             int32_t *tag, char *file, size_t file_size, char *function,
                             size_t function_size, int32_t *line, char *message,
                             size_t message_size) {
  error_code rc = check_header(record, length);
  if (rc != ERROR_SUCCESS) return rc;
  reader r{record, length, 8};
  uint32_t thread, lvl, usec, tg, ln;
  uint64_t sec;
  bool ok = r.u32(&thread) && r.u32(&lvl) && r.u64(&sec) && r.u32(&usec) && r.u32(&tg) &&
            r.str(file, file_size) && r.str(function, function_size) && r.u32(&ln) &&
            r.str(message, message_size);
  if (!ok) return ERROR_OUT_OF_MEMORY;
  *thread_num = static_cast<int32_t>(thread);
  *level = static_cast<int32_t>(lvl);
  time->tv_sec = static_cast<time_t>(sec);
  time->tv_usec = static_cast<suseconds_t>(static_cast<int32_t>(usec));
  *tag = static_cast<int32_t>(tg);
  *line = static_cast<int32_t>(ln);
  *consumed = r.used;
  return ERROR_SUCCESS;
}

error_code debug_binary_modify_time(uint8_t *record, size_t length, const struct timeval *time) {
  error_code rc = check_header(record, length);
  if (rc != ERROR_SUCCESS) return rc;
  if (length < TIME_END) return ERROR_OUT_OF_MEMORY;
  writer w{record, TIME_END, 16};
  w.u64(static_cast<uint64_t>(time->tv_sec));
  w.u32(static_cast<uint32_t>(time->tv_usec));
  return ERROR_SUCCESS;
}
