// Video core hot paths: lumps of 1,300 bytes from one thread to another
// through a lump stream beside the same bytes through a ts_queue; an image
// pool's take, reference and release; bit-field writing and reading.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/image/image_pool.h"
#include "base/qzc/ds/ts_queue.h"
#include "codecs/generic/bitstream/bitstream.h"
#include "codecs/video/generic/util/lump_stream.h"

namespace {
// Doubles as the expected checksum: every payload byte is 1, so adding up one byte per lump must
// give exactly 200,000.
constexpr int LUMPS = 200000;
constexpr uint32_t LUMP_BYTES = 1300;

void BM_LumpStreamTwoThreads(benchmark::State &state) {
  // The payloads of all 256 lumps take 332,800 of the ring's 1,048,576 bytes.
  std::vector<uint8_t> ring(1 << 20);
  std::vector<lump_t> lumps(256);
  for (auto _ : state) {
    // A fresh stream each pass restarts the lump numbering, which the consumer relies on: it
    // begins with done at 0 and reads lump 1 first.
    lump_stream_t stream{};
    stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), 1400, lumps.data(),
                lumps.size());
    std::atomic<uint64_t> published{0};
    uint64_t sum = 0;
    std::thread consumer([&] {
      uint64_t done = 0;
      while (done < LUMPS) {
        // Pairs with the producer's release store, so the payload of every lump up to this number
        // is visible before it is read.
        uint64_t upto = published.load(std::memory_order_acquire);
        if (upto == done) {
          std::this_thread::yield();
          continue;
        }
        // Takes whatever has been published as one batch: with done at 3 and upto at 7 it reads
        // lumps 4 to 7, then releases them with a single call.
        for (uint64_t i = done + 1; i <= upto; i++) sum += stream_lump(&stream, i)->data[LUMP_BYTES - 1];
        done = upto;
        // Must follow the reads, since released lumps may be overwritten; without it the producer
        // would end up waiting for space forever.
        stream_release_lumps(&stream, done);
      }
    });
    uint8_t payload[LUMP_BYTES];
    memset(payload, 1, sizeof(payload));
    for (int n = 0; n < LUMPS; n++) {
      stream_wait_for_lump_space(&stream);
      uint64_t i = lump_next(&stream);
      lump_t *lump = stream_lump(&stream, i);
      memcpy(lump->data, payload, LUMP_BYTES);
      lump->end_bit = LUMP_BYTES * 8;
      // Comes after the payload and end_bit are written, because the consumer may read the lump as
      // soon as it sees this number.
      published.store(i, std::memory_order_release);
    }
    // sum is a plain integer, so it may be read only after the join; the stream must also outlive
    // the consumer.
    consumer.join();
    stream_destroy(&stream);
    if (sum != LUMPS) state.SkipWithError("lumps lost");
  }
  state.SetItemsProcessed(state.iterations() * LUMPS);
}
// Wall time, because the main thread's CPU time would leave out the consumer's work.
BENCHMARK(BM_LumpStreamTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes through the runtime's queue: items carved up front, the
// consumer gives each back through the queue's free list.
struct queued {
  // As the first member, it shares its address with the item.
  slist_node link;
  uint8_t bytes[LUMP_BYTES];
};

void BM_TsQueueTwoThreads(benchmark::State &state) {
  std::vector<queued> items(256);
  for (auto _ : state) {
    ts_queue full, empty;
    ts_queue_init(&full, nullptr, sizeof(queued), 0);
    ts_queue_init(&empty, nullptr, sizeof(queued), 0);
    // These 256 items bound what is in flight: once all are taken, the producer blocks until the
    // consumer returns one.
    for (auto &it : items) ts_queue_push_i(&empty, &it);
    uint64_t sum = 0;
    std::thread consumer([&] {
      // There is no stop signal, so both loops must run the same number of times or one side
      // blocks in its pop for good.
      for (int n = 0; n < LUMPS; n++) {
        auto *it = static_cast<queued *>(ts_queue_pop_blocking(&full));
        sum += it->bytes[LUMP_BYTES - 1];
        ts_queue_push_i(&empty, it);
      }
    });
    uint8_t payload[LUMP_BYTES];
    memset(payload, 1, sizeof(payload));
    for (int n = 0; n < LUMPS; n++) {
      auto *it = static_cast<queued *>(ts_queue_pop_blocking(&empty));
      memcpy(it->bytes, payload, LUMP_BYTES);
      ts_queue_push_i(&full, it);
    }
    consumer.join();
    ts_queue_destroy(&full);
    ts_queue_destroy(&empty);
    if (sum != LUMPS) state.SkipWithError("items lost");
  }
  state.SetItemsProcessed(state.iterations() * LUMPS);
}
BENCHMARK(BM_TsQueueTwoThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ImagePoolTakeRefRelease(benchmark::State &state) {
  std::vector<uint8_t> memory(1 << 20);
  image_pool_t pool{};
  image_pool_init(&pool);
  image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), 64, 64);
  for (auto _ : state) {
    image_t *im = image_pool_alloc(&pool);
    image_pool_inc_ref(im);
    image_pool_dec_ref(im);
    // Two releases balance the take and the added reference, so no image stays held between
    // passes.
    image_pool_dec_ref(im);
  }
  image_pool_deinit(&pool);
}
BENCHMARK(BM_ImagePoolTakeRefRelease);

constexpr int FIELDS = 4096;

void BM_BitstreamWrite(benchmark::State &state) {
  // Widths cycle from 1 to 9 bits, 45 bits per nine fields, so 4,096 fields need 20,476 bits, or
  // 2,560 bytes, well within these 16,400.
  std::vector<uint8_t> buffer(FIELDS * 4 + 16);
  for (auto _ : state) {
    bitstream_t bs;
    bitstream_from_mem(&bs, buffer.data(), buffer.size());
    for (int i = 0; i < FIELDS; i++) bitstream_write_bits(&bs, static_cast<uint32_t>(i) & 0x1FF, 1 + i % 9);
    bitstream_flush(&bs);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * FIELDS);
}
BENCHMARK(BM_BitstreamWrite);

void BM_BitstreamRead(benchmark::State &state) {
  std::vector<uint8_t> buffer(FIELDS * 4 + 16, 0x5A);
  for (auto _ : state) {
    bitstream_t bs;
    bitstream_from_mem(&bs, buffer.data(), buffer.size());
    uint32_t sum = 0;
    // Same widths as the writing benchmark, so a width is never zero and the reads stay inside the
    // buffer.
    for (int i = 0; i < FIELDS; i++) sum += bitstream_read_bits_nz(&bs, 1 + static_cast<uint32_t>(i % 9));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * FIELDS);
}
BENCHMARK(BM_BitstreamRead);

}  // namespace

BENCHMARK_MAIN();
