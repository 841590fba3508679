#pragma once
// A stream for tests of stream owners: reads hand out scripted chunks (one
// chunk per read, "try again" between them when asked), writes are kept,
// and the end of the script ends the stream.

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include "base/qzloop/qzloop_luff.h"

struct scripted_luff {
  qzloop_luff header{};
  std::deque<std::string> chunks;
  std::string written;
  size_t write_limit = 0;  // 0: take everything
  size_t write_budget = SIZE_MAX;  // bytes taken in all before "try again"
  bool closed = false;     // no more chunks will come
  bool want_write = false;
  bool destroyed = false;

  static scripted_luff *of(qzloop_luff *l) { return reinterpret_cast<scripted_luff *>(l); }
  static error_code write(qzloop_luff *l, const void *data, size_t length, size_t *n) {
    scripted_luff *s = of(l);
    *n = s->write_limit && length > s->write_limit ? s->write_limit : length;
    if (*n > s->write_budget) *n = s->write_budget;
    if (*n == 0 && length > 0) return ERROR_TRY_AGAIN;
    s->write_budget -= *n;
    s->written.append(static_cast<const char *>(data), *n);
    return ERROR_SUCCESS;
  }
  static error_code read(qzloop_luff *l, void *buffer, size_t length, size_t *n) {
    scripted_luff *s = of(l);
    *n = 0;
    if (s->chunks.empty()) return s->closed ? ERROR_NOT_CONNECTED : ERROR_TRY_AGAIN;
    std::string &c = s->chunks.front();
    *n = c.size() < length ? c.size() : length;
    memcpy(buffer, c.data(), *n);
    c.erase(0, *n);
    if (c.empty()) s->chunks.pop_front();
    return ERROR_SUCCESS;
  }
  static void destroy(qzloop_luff *l) { of(l)->destroyed = true; }
  static error_code set_want_write(qzloop_luff *l, bool on) {
    of(l)->want_write = on;
    return ERROR_SUCCESS;
  }
  static const qzloop_luff_ops *ops() {
    static qzloop_luff_ops o = [] {
      qzloop_luff_ops t{};
      t.write = write;
      t.read = read;
      t.destroy = destroy;
      t.set_want_write = set_want_write;
      return t;
    }();
    return &o;
  }
  scripted_luff() { header.ops = ops(); }
  qzloop_luff *luff() { return &header; }
  // Every byte of the text as its own read.
  void bytewise(const std::string &text) {
    for (char c : text) chunks.emplace_back(1, c);
  }
};
