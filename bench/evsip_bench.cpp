// Building and framing small EVSIP requests, and parsing the service's
// updates, beside the runtime's plain byte writer and item walker doing the
// same work. Heap allocations are counted per message: there must be none.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/qzc/debug/debug.h"
#include "base/qzc/ds/bytebuf.h"
#include "bench/allocation_counter.h"
#include "phone/common/evsip/controller_evsip.h"
#include "phone/common/evsip/controller_message.h"
#include "phone/common/evsip/evsip_parse.h"
#include "phone/common/ploop/ploop.h"

namespace {

void quiet() {
  static bool done = false;
  if (done) return;
  done = true;
  debug_set_all(debug_stderr, DEBUG_LEVEL_ERROR);
}

void report_allocations(benchmark::State &s, uint64_t before, int64_t messages) {
  s.counters["allocs_per_msg"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(messages > 0 ? messages : 1);
}

// A status request: four items, one of them a string, then framed.
void BM_build_and_frame_ours(benchmark::State &s) {
  quiet();
  static controller_message_t msg;
  static uint8_t frame[EVSIP_MAX_MESSAGE_LEN];
  const qz_wchar label[] = {'R', 'o', 'o', 'm', ' ', '4', 0};
  // The printer's per-thread state is made on its first use, not per message.
  controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 524);
  uint64_t before = allocations.load();
  size_t bytes = 0;
  for (auto _ : s) {
    controller_message_init(&msg, EVSIP_MESSAGE_ACTION, 524);
    controller_message_add_uint32(&msg, 276, 1);
    controller_message_add_uint64(&msg, 314, 0x1122334455667788ull);
    controller_message_add_string_utf8(&msg, 262, label);
    controller_message_add_int32(&msg, 303, 2);
    bytes += controller_evsip_frame(msg.body, msg.length, frame);
    benchmark::DoNotOptimize(frame);
  }
  report_allocations(s, before, s.iterations());
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_build_and_frame_ours)->Iterations(1000000);

// The peer: the same bytes through the runtime's byte writer, no log line.
void BM_build_and_frame_bytebuf(benchmark::State &s) {
  static uint8_t frame[EVSIP_MAX_MESSAGE_LEN];
  const char label[] = "Room 4";
  uint64_t before = allocations.load();
  size_t bytes = 0;
  for (auto _ : s) {
    bytebuf bb;
    bytebuf_init(&bb, frame, sizeof frame, BYTEBUF_BIG_ENDIAN);
    bytebuf_write_1(&bb, '#');
    bytebuf_write_1(&bb, 0);
    bytebuf_write_2(&bb, 0);
    bytebuf_write_2(&bb, 0), bytebuf_write_2(&bb, 15), bytebuf_write_4(&bb, 0), bytebuf_write_4(&bb, 524);
    bytebuf_write_4(&bb, 276), bytebuf_write_4(&bb, 4), bytebuf_write_4(&bb, 1);
    bytebuf_write_4(&bb, 314), bytebuf_write_4(&bb, 8), bytebuf_write_8(&bb, 0x1122334455667788ull);
    bytebuf_write_4(&bb, 262), bytebuf_write_4(&bb, sizeof label), bytebuf_write_blob(&bb, label, sizeof label);
    bytebuf_write_4(&bb, 303), bytebuf_write_4(&bb, 4), bytebuf_write_4(&bb, 2);
    size_t n = bytebuf_size_written(&bb);
    frame[2] = static_cast<uint8_t>((n - 4) >> 8);
    frame[3] = static_cast<uint8_t>(n - 4);
    bytes += n;
    benchmark::DoNotOptimize(frame);
  }
  report_allocations(s, before, s.iterations());
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_build_and_frame_bytebuf)->Iterations(1000000);

// A registration-style update: phone values, an owner container, a line
// container, strings and messaging items handed on.
std::vector<uint8_t> make_update() {
  controller_message_t *m = new controller_message_t;
  controller_message_init(m, EVSIP_MESSAGE_REPLY, EVSIP_REPLY_UPDATE);
  // The header carries the client's version; a service message carries its own.
  for (uint32_t key : {257u, 258u, 259u, 260u, 261u, 266u, 270u, 276u, 280u}) controller_message_add_uint32(m, key, key);
  const qz_wchar name[] = {'A', 'd', 'a', ' ', 'E', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  uint8_t *owner = controller_message_add_container(m, 307);
  controller_message_add_string_utf8(m, 0xB27, name);
  controller_message_add_uint32(m, 0xB28, 0x336699);
  controller_message_complete_container(m, owner);
  uint8_t *line = controller_message_add_container(m, 512);
  controller_message_add_uint32(m, 0x201, 1);
  controller_message_add_uint32(m, 0x207, 1);
  controller_message_add_string_utf8(m, 0x203, name);
  controller_message_complete_container(m, line);
  controller_message_add_string_utf8(m, 262, name);
  uint8_t blob[48] = {};
  controller_message_add_bytes(m, 5120, blob, sizeof blob);
  std::vector<uint8_t> body(m->body, m->body + m->length);
  delete m;
  body[3] = 15;  // version 0.15
  return body;
}

void BM_parse_updates_ours(benchmark::State &s) {
  quiet();
  // A complete owner posts a loop message: the loop takes them now and then,
  // outside the timing, as the phone loop would.
  static bool loop = ploop_create() == ERROR_SUCCESS;
  std::vector<uint8_t> body = make_update();
  controller_message_parse(body.data(), body.size());
  uint64_t before = allocations.load();
  int64_t n = 0;
  for (auto _ : s) {
    controller_message_parse(body.data(), body.size());
    if (loop && ++n % 64 == 0) {
      s.PauseTiming();
      ploop_next();
      s.ResumeTiming();
    }
  }
  report_allocations(s, before, s.iterations());
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * body.size()));
}
BENCHMARK(BM_parse_updates_ours)->Iterations(100000);

// The peer: the runtime's generic walk over the same items, reading each
// 4-byte value and descending into the two containers.
error_code walk_item(void *user, uint32_t key, bytebuf *value) {
  auto *sum = static_cast<uint64_t *>(user);
  if (key == 307 || key == 512) return bytebuf_parse_evsip(value, user, walk_item);
  if (bytebuf_size_remaining(value) == 4) *sum += bytebuf_read_4(value);
  return ERROR_SUCCESS;
}

void BM_parse_updates_bytebuf_walk(benchmark::State &s) {
  std::vector<uint8_t> body = make_update();
  uint64_t before = allocations.load();
  uint64_t sum = 0;
  for (auto _ : s) {
    bytebuf bb;
    bytebuf_init(&bb, body.data() + 12, body.size() - 12, BYTEBUF_BIG_ENDIAN);
    bytebuf_parse_evsip(&bb, &sum, walk_item);
  }
  benchmark::DoNotOptimize(sum);
  report_allocations(s, before, s.iterations());
  s.SetItemsProcessed(s.iterations());
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * body.size()));
}
BENCHMARK(BM_parse_updates_bytebuf_walk)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
