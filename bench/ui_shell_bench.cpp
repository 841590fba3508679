// The user interface's shell: what a caller pays for one log line, beside
// spdlog's asynchronous logger writing the same text to the same place;
// and a provisioning document taken by the sign-in state with its view
// model's broadcasts.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/appviews/ProvisioningViewModel.h"

namespace {

void BM_LoggerLog(benchmark::State &state) {
  Logger::shared().open("/dev/null");
  for (auto _ : state)
    Logger::shared().log(Logger::Status::info, "VIEWMODEL", "modelChanged(property:)",
                         "Chat list \"chats\" initialised with 50 rows");
  Logger::shared().flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLog);

void BM_SpdlogAsync(benchmark::State &state) {
  spdlog::init_thread_pool(1 << 16, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e  %v");
  for (auto _ : state)
    logger->info("{:>2}  {:>15}  {:>45}  {}", 0, "VIEWMODEL", "modelChanged(property:)",
                 "Chat list \"chats\" initialised with 50 rows");
  logger->flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpdlogAsync);

// 1,000 documents, each with a newer provisioning and set-up record; the
// page, network status and progress move on every few.
void BM_ProvisioningDocuments(benchmark::State &state) {
  Logger::shared().open("/dev/null");
  std::vector<std::shared_ptr<const State>> docs;
  for (int i = 0; i < 1000; i++) {
    auto s = std::make_shared<State>();
    s->provisioning.counter = i;
    s->provisioning.pasta.page = static_cast<uint32_t>(2 + (i / 4) % 6);
    s->provisioning.pasta.networkStatus = static_cast<uint32_t>((i / 3) % 2);
    s->provisioning.username = "ada@example.test";
    s->setup.counter = i;
    s->setup.evsipConnected = (i / 5) % 2 == 0;
    s->setup.upgradeProgress = i % 101;
    docs.push_back(s);
  }
  for (auto _ : state) {
    auto model = std::make_shared<ProvisioningModel>();
    auto vm = ProvisioningViewModel::create(model);
    for (const auto &d : docs) model->consumeState(d);
    benchmark::DoNotOptimize(vm->upgradeProgressPercent);
  }
  Logger::shared().flush();
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ProvisioningDocuments);

}  // namespace

BENCHMARK_MAIN();
