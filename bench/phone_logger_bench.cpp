// The phone logger's enqueue path (format the line, write the binary
// record, wait while the queue is nearly full, queue it) from 8 threads,
// beside spdlog's asynchronous logger blocking on a full queue into a sink
// that discards. Both consumers drop what they take: the remote level set
// ships errors only, and these are info lines.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <sys/time.h>

#include <cstdio>

#include "base/qzc/debug/debug.h"
#include "base/qzc/debug/log_record.h"
#include "phone/logger/phone_logger.h"

namespace {

void BM_enqueue_phone_logger(benchmark::State &state) {
  if (state.thread_index() == 0) {
    debug_set_all(debug_stderr, 0);
    phone_logger_initialise(&phlog);
  }
  int i = 0;
  for (auto _ : state) {
    char message[64];
    snprintf(message, sizeof message, "value %d of %s", i++, "main_thread");
    timeval now;
    gettimeofday(&now, nullptr);
    uint8_t record[256];
    size_t length;
    debug_binary_write(record, sizeof record, &length, state.thread_index(), DEBUG_LEVEL_INFO, &now, DEBUG_PHONE,
                       __FILE__, __func__, __LINE__, message);
    phone_logger_check_queue_is_not_full(&phlog);
    phone_logger_send_log_message(&phlog, 0, record, length);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_enqueue_phone_logger)->Threads(8)->UseRealTime();

std::shared_ptr<spdlog::logger> spd;

void BM_enqueue_spdlog_async(benchmark::State &state) {
  if (state.thread_index() == 0 && !spd) {
    // A queue of the same bytes as the logger's item memory (about 100-byte records).
    spdlog::init_thread_pool(1024, 1);
    spd = spdlog::create_async<spdlog::sinks::null_sink_mt>("bench");
    spd->set_level(spdlog::level::info);
  }
  int i = 0;
  for (auto _ : state) spd->info("value {} of {}", i++, "main_thread");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_enqueue_spdlog_async)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
