#pragma once
// A settings store on a loop the test turns, with the message counter of
// message encryption started on it.

#include <chrono>
#include <functional>
#include <string>

#include "base/qzloop/qzloop.h"
#include "phone/common/imcrypt/im_crypt.h"
#include "phone/datastore/kv_store_async.h"
#include "tests/support/temp_dir.h"

struct im_counter_store {
  temp_dir dir{"qz_imcrypt_"};
  qzloop *loop = nullptr;
  kv_store_async *store = nullptr;
  // In folder when given, else in a fresh one.
  explicit im_counter_store(const std::string &folder = "") {
    std::string file = (folder.empty() ? dir.path : folder) + "/settings.db";
    path p;
    if (path_init_cstr(&p, file.c_str()) != ERROR_SUCCESS || qzloop_create(&loop) != ERROR_SUCCESS) return;
    if (kv_store_async_open(&p, 0, loop, &store) != ERROR_SUCCESS) store = nullptr;
  }
  ~im_counter_store() {
    im_crypt_counter_stop();
    if (store) kv_store_async_close_blocking(store);
    if (loop) {
      run_until([] { return false; }, 50);
      qzloop_destroy(loop);
    }
  }
  im_counter_store(const im_counter_store &) = delete;
  im_counter_store &operator=(const im_counter_store &) = delete;
  bool run_until(const std::function<bool()> &done, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) qzloop_step(loop, 10);
    return done();
  }
  // Starts the counter and waits for its first block.
  bool start() { return store && im_crypt_counter_start(store) == ERROR_SUCCESS && run_until(im_crypt_counter_ready); }
  int64_t stored_mark() {
    struct ctx {
      int64_t value = -1;
      bool done = false;
    } c;
    kv_store_async_get_int(
        store, IM_CRYPT_COUNTER_KEY,
        [](kv_store_op *op, void *a) {
          auto *x = static_cast<ctx *>(a);
          kv_store_op_int(op, &x->value);
          x->done = true;
        },
        &c);
    run_until([&] { return c.done; });
    return c.value;
  }
};
