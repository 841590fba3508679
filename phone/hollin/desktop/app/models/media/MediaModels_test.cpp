// The device, audio, video and meeting models: which parts they take and
// which broadcasts each part makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/media/ConferencesModel.h"
#include "phone/hollin/desktop/app/models/media/DevicesModel.h"
#include "phone/hollin/desktop/app/models/media/VideoModel.h"
#include "tests/support/ui_log_capture.h"

namespace {

// Every broadcast of the names a test listens to, as "name", or as
// "name muted=..." / "name error=..." ("null" when the error went away).
class Heard {
 public:
  // The names are followed only while the constructor runs: the callback takes the text from the
  // notification that arrives. It does capture this, so a Heard must stay where it was made.
  explicit Heard(std::initializer_list<const NotificationName *> names) {
    for (const NotificationName *n : names)
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
          *n, nullptr, [this](const Notification &x) { got.push_back(x.name.text()); }));
  }
  // The typed callback gets the payload without a name, so it captures the name by reference; the
  // name object must outlive this collector.
  explicit Heard(const TypedNotificationName<MuteState> &name) {
    tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
        name, nullptr, [this, &name](const MuteState &m) {
          got.push_back(name.name().text() + " muted=" + (m.muted ? "true" : "false"));
        }));
  }
  explicit Heard(const TypedNotificationName<AudioError> &name) {
    tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
        name, nullptr, [this, &name](const AudioError &e) {
          got.push_back(name.name().text() + " error=" + (e.error ? std::to_string(*e.error) : "null"));
        }));
  }
  // Emptying the list on each call lets a table row see only its own broadcasts.
  std::vector<std::string> take() { return std::exchange(got, {}); }
  std::vector<std::string> got;

 private:
  std::vector<ObserverToken> tokens_;
};

TEST(AudioModel, BroadcastsMuteAndErrorChangesOfNewerParts) {
  AudioModel model;
  Heard muted(Broadcasts::audioMuteChanged());
  Heard errors(Broadcasts::audioErrorChanged());
  // Each row starts from the model the row before has left. Between the first two the mute moves
  // from the system to the device, so the combined value stays true and nothing is told. The
  // fourth repeats the refused values under a newer counter, and now both changes are told.
  struct row {
    int64_t counter;
    bool mute, systemMute;
    std::optional<uint32_t> error;
    std::vector<std::string> mutes, errs;
    bool isMuted;
  } rows[] = {
      {0, false, true, std::nullopt, {"audioMuteChanged muted=true"}, {}, true},
      {1, true, false, std::nullopt, {}, {}, true},
      {1, false, false, 4, {}, {}, true},  // same counter: not taken
      {2, false, false, 4, {"audioMuteChanged muted=false"}, {"audioErrorChanged error=4"}, false},
      {3, false, false, 5, {}, {"audioErrorChanged error=5"}, false},
      {4, false, false, std::nullopt, {}, {"audioErrorChanged error=null"}, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.counter);
    State::Audio a;
    a.counter = r.counter;
    a.mute = r.mute;
    a.systemMute = r.systemMute;
    a.error = r.error;
    model.consumeState(a);
    EXPECT_EQ(muted.take(), r.mutes);
    EXPECT_EQ(errors.take(), r.errs);
    EXPECT_EQ(model.muted, r.isMuted);
  }
  EXPECT_TRUE(model.initialised);
  EXPECT_EQ(model.counter, 4);
}

TEST(VideoModel, BroadcastsMuteAndEachShareChangeInOrder) {
  VideoModel model;
  // One collector for all four names keeps the order between them, which separate ones would lose.
  Heard heard({&Broadcasts::videoMuteChanged().name(), &Broadcasts::screenShareEnded(),
               &Broadcasts::screenShareLocal(), &Broadcasts::screenShareRemote()});
  // Starts true and is overwritten by the mute broadcast of the last row, where the model must
  // still hold false. That row's expected list proves the broadcast came.
  bool seenOld = true;
  ObserverToken during = NotificationCenter::defaultCenter().addObserver(
      Broadcasts::videoMuteChanged(), nullptr, [&](const MuteState &) { seenOld = !model.muted; });
  // The share status goes 0, 1, 2, 0, 2, 1: a direct change between 1 and 2 must tell the end
  // before the new start. A part without a status leaves the 1 in place, and 3 is stored without a
  // broadcast.
  struct row {
    bool mute;
    std::optional<uint32_t> share;
    std::vector<std::string> heard;
  } rows[] = {
      {false, 0, {}},  // the first part with mute false says nothing
      {false, 1, {"screenShareLocal"}},
      {false, 2, {"screenShareEnded", "screenShareRemote"}},
      {false, 0, {"screenShareEnded"}},
      {false, 2, {"screenShareRemote"}},
      {false, 1, {"screenShareEnded", "screenShareLocal"}},
      {false, std::nullopt, {}},
      {false, 3, {}},
      {true, 3, {"videoMuteChanged"}},
  };
  // The model starts at -1, so 0 is already newer, and counting up keeps every row from being
  // refused.
  int64_t counter = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(counter);
    State::Video v;
    v.counter = counter++;
    v.mute = r.mute;
    v.shareStatus = r.share;
    model.consumeState(v);
    EXPECT_EQ(heard.take(), r.heard);
  }
  EXPECT_EQ(model.shareStatus, 3u);
  EXPECT_TRUE(model.muted);
  EXPECT_TRUE(seenOld) << "observers of the mute broadcast still see the old value";
}

TEST(DevicesModel, TellsAllThreeListsForEveryNewerPart) {
  DevicesModel model;
  // Before the first part the cameras are an empty list and not null.
  EXPECT_TRUE(model.cameras && model.cameras->devices.empty());
  Heard heard({&Broadcasts::deviceMicsChanged(), &Broadcasts::deviceSpeakersChanged(),
               &Broadcasts::deviceCamerasChanged()});
  State::Devices d;
  d.counter = 3;
  auto cams = std::make_shared<State::Devices::DeviceType>();
  cams->devices.push_back({"Cam", "m", "u1"});
  // Only the cameras are filled in, yet the other two lists must be told as well.
  d.cameras = cams;
  const std::vector<std::string> all = {"deviceMicsChanged", "deviceSpeakersChanged", "deviceCamerasChanged"};
  model.consumeState(d);
  EXPECT_EQ(heard.take(), all);
  EXPECT_EQ(model.cameras->devices.at(0).uniqueId, "u1");
  model.consumeState(d);
  EXPECT_TRUE(heard.take().empty());
  d.counter = 4;
  model.consumeState(d);
  EXPECT_EQ(heard.take(), all);
}

TEST(ConferencesModel, RaisesLogsAndKeepsItsCounterAcrossReset) {
  UiLogCapture log;
  auto model = std::make_shared<ConferencesModel>();
  struct Watcher {
    int raised = 0;
    void changed(ConferencesModel::ConferenceProperties p) {
      if (p == ConferencesModel::ConferenceProperties::Conferences) raised++;
    }
  };
  auto w = std::make_shared<Watcher>();
  model->propertyChanged.addHandler(w, &Watcher::changed);
  State::ScheduledConferences c;
  c.counter = 2;
  c.list.resize(2);
  model->consumeState(c);
  // The emptied list comes under the old counter 2 and is refused; the same list is taken once the
  // counter is 3. That makes two raises so far.
  c.list.clear();
  model->consumeState(c);
  c.counter = 3;
  model->consumeState(c);
  EXPECT_EQ(w->raised, 2);
  model->reset();
  EXPECT_EQ(w->raised, 3);
  EXPECT_EQ(model->counter, 3);
  EXPECT_TRUE(model->initialised);
  // Equal positions mean that the first update logged is the one with two meetings. The next check
  // finds another update line, so both searches cannot have failed alike.
  EXPECT_EQ(log.text().find("Conferences state updating: 2 conferences"), log.text().find("Conferences state updating"));
  EXPECT_NE(log.text().find("Conferences state updating: 0 conferences"), std::string::npos) << log.text();
}

}  // namespace
