// The models' own costs: a change event raised to 10 handlers beside a Qt
// signal with 10 direct connections; a broadcast that reaches 10 of 200
// observers, its log line queued; and the models' work for one state
// document with three subscribed chats changing (the fetches answered at
// once by a stand-in source, so only the models' work is timed).

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QObject>
#include <memory>
#include <vector>

#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/calls/CallModel.h"
#include "phone/hollin/desktop/app/models/chats/SubscriptionsModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/media/ConferencesModel.h"
#include "phone/hollin/desktop/app/models/media/DevicesModel.h"
#include "phone/hollin/desktop/app/models/media/VideoModel.h"

namespace {

enum class Prop { a, b };

struct Handler {
  int64_t seen = 0;
  void changed(Prop p) { seen += static_cast<int>(p) + 1; }
};

void BM_EventRaise10(benchmark::State &state) {
  Event<Prop> event;
  std::vector<std::shared_ptr<Handler>> handlers;
  for (int i = 0; i < 10; i++) {
    handlers.push_back(std::make_shared<Handler>());
    event.addHandler(handlers.back(), &Handler::changed);
  }
  for (auto _ : state) event.raise(Prop::b);
  benchmark::DoNotOptimize(handlers[9]->seen);
}
BENCHMARK(BM_EventRaise10);

class Sender : public QObject {
  Q_OBJECT
 signals:
  void changed(int property);
};

// The peer: a Qt signal with 10 direct connections.
void BM_QtSignal10(benchmark::State &state) {
  Sender sender;
  std::vector<std::unique_ptr<QObject>> receivers;
  int64_t seen = 0;
  for (int i = 0; i < 10; i++) {
    receivers.push_back(std::make_unique<QObject>());
    QObject::connect(&sender, &Sender::changed, receivers.back().get(), [&seen](int p) { seen += p + 1; },
                     Qt::DirectConnection);
  }
  for (auto _ : state) emit sender.changed(1);
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_QtSignal10);

void BM_Broadcast10Of200(benchmark::State &state) {
  Logger::shared().open("/dev/null");
  std::vector<ObserverToken> tokens;
  int64_t seen = 0;
  // 190 observers of 19 other names, 10 of the posted one.
  std::vector<NotificationName> others;
  for (int i = 0; i < 19; i++) others.emplace_back("benchOther" + std::to_string(i));
  for (int i = 0; i < 190; i++)
    tokens.push_back(NotificationCenter::defaultCenter().addObserver(others[i % 19], nullptr,
                                                                     [&seen](const Notification &) { seen--; }));
  for (int i = 0; i < 10; i++)
    tokens.push_back(NotificationCenter::defaultCenter().addObserver(Broadcasts::audioMuteChanged(), nullptr,
                                                                     [&seen](const MuteState &) { seen++; }));
  for (auto _ : state) broadcast(Broadcasts::audioMuteChanged(), MuteState{true});
  Logger::shared().flush();
  benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_Broadcast10Of200);

// One state document through the models the application feeds, with
// three subscribed chats whose change sequences grow; the chats' fetch
// results are taken on the spot as the main queue would take them.
void BM_ModelsPerState(benchmark::State &state) {
  Logger::shared().open("/dev/null");
  CallModel calls([] { return true; });
  AudioModel audio;
  VideoModel video;
  DevicesModel devices;
  ConferencesModel conferences;
  SubscriptionsModel subs;
  for (const char *c : {"1", "2", "3"}) subs.subscriptions[c] = 1;  // as if subscribed
  State s;
  s.calls.list.resize(2);
  s.calls.list[0].participants.resize(3);
  s.conferences.list.resize(5);
  int64_t n = 0;
  IMDetail detail;
  detail.title = "Chat";
  MembersFetch none;
  for (auto _ : state) {
    n++;
    s.calls.counter = s.audio.counter = s.video.counter = s.devices.counter = s.conferences.counter = s.im.counter = n;
    s.audio.mute = n % 2;
    s.im.conversations = {{"1", n}, {"2", n}, {"3", n}};
    calls.consumeState(s.calls);
    subs.consumeState(s.im);
    for (auto &[c, chat] : subs.conversations) {
      detail.changeSeq = n;
      detail.title = n % 2 ? "Chat" : "Chat'";
      chat->consumeFetch(detail, none);
    }
    audio.consumeState(s.audio);
    video.consumeState(s.video);
    devices.consumeState(s.devices);
    conferences.consumeState(s.conferences);
  }
  Logger::shared().flush();
}
BENCHMARK(BM_ModelsPerState)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#include "ui_model_bench.moc"
