// The call, audio, video, device and meeting models fed with the states of
// the real core, signed in to the stand-in service, as the state listener
// hands them on: an incoming call and a conference become call records,
// mute changes asked of the core come back as broadcasts, the device lists
// are told, and the service's meetings fill the meeting model. The video
// engine of the process is the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "phone/hollin/desktop/app/ecapi/commands/InCallCommands.h"
#include "phone/hollin/desktop/app/models/calls/CallModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/media/AudioModel.h"
#include "phone/hollin/desktop/app/models/media/ConferencesModel.h"
#include "phone/hollin/desktop/app/models/media/DevicesModel.h"
#include "phone/hollin/desktop/app/models/media/VideoModel.h"
#include "tests/integration/ui_state/listening.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_log_capture.h"

namespace {

class ModelsFromTheCore : public UiCoreFixture {
 protected:
  std::vector<std::string> serviceArgs() const override {
    return {"--calls-scenario", "incoming_call", "--calls-scenario", "conference_call", "--calls-scenario", "meetings",
            "--answer-phone-state"};
  }
  void SetUp() override {
    testApplication();
    UiCoreFixture::SetUp();
  }
  // Every state not fed yet goes to the models, in order, as the
  // application model feeds them.
  void feed(Listening &l) {
    std::vector<std::shared_ptr<const State>> states = l.model->states();
    for (const auto &s : states) {
      if (s->counter <= fed) continue;
      fed = s->counter;
      calls->consumeState(s->calls);
      audio.consumeState(s->audio);
      video.consumeState(s->video);
      devices.consumeState(s->devices);
      conferences.consumeState(s->conferences);
    }
  }
  std::shared_ptr<const CallInfo> call(const std::string &title) {
    for (const auto &c : calls->calls)
      if (c->name == title) return c;
    return nullptr;
  }
  int64_t fed = -1;
  std::shared_ptr<CallModel> calls;
  AudioModel audio;
  VideoModel video;
  DevicesModel devices;
  ConferencesModel conferences;
};

struct CallEvents {
  std::vector<CallModel::CallProperties> got;
  void changed(CallModel::CallProperties p) { got.push_back(p); }
};

TEST_F(ModelsFromTheCore, CallsMutesDevicesAndMeetingsFollowTheCore) {
  UiLogCapture log;
  std::vector<std::string> heard;
  std::vector<ObserverToken> tokens;
  for (const TypedNotificationName<MuteState> *n : {&Broadcasts::audioMuteChanged(), &Broadcasts::videoMuteChanged()})
    tokens.push_back(NotificationCenter::defaultCenter().addObserver(*n, nullptr, [&, n](const MuteState &m) {
      heard.push_back(n->name().text() + (m.muted ? " true" : " false"));
    }));
  for (const NotificationName *n :
       {&Broadcasts::deviceMicsChanged(), &Broadcasts::deviceSpeakersChanged(), &Broadcasts::deviceCamerasChanged()})
    tokens.push_back(NotificationCenter::defaultCenter().addObserver(
        *n, nullptr, [&](const Notification &x) { heard.push_back(x.name.text()); }));
  calls = std::make_shared<CallModel>();  // the real video engine
  auto events = std::make_shared<CallEvents>();
  calls->propertyChanged.addHandler(events, &CallEvents::changed);

  Listening l(port);
  std::shared_ptr<const CallInfo> ringing;
  bool conferenceActive = false;
  ASSERT_TRUE(l.wait([&] {
    feed(l);
    if (auto in = call("Cy Caller"); in && in->state == 3) ringing = in;
    auto conf = call("Weekly sync");
    conferenceActive = conf && calls->activeCallId() == conf->id && conf->participants.size() == 2;
    return ringing && conferenceActive && conferences.knownConferences.size() >= 2;
  }, std::chrono::seconds(90))) << log.text().substr(0, 20000);

  EXPECT_EQ(ringing->number, "3003");
  EXPECT_EQ(ringing->type, CallInfo::CallType::regular);
  EXPECT_TRUE(ringing->selfParticipant && ringing->selfParticipant->isSelf);
  ASSERT_EQ(ringing->participants.size(), 1u);
  EXPECT_EQ(ringing->participants[0].name, "Cy Caller");
  std::shared_ptr<const CallInfo> conf = call("Weekly sync");
  EXPECT_TRUE(conf->isConference);
  EXPECT_FALSE(conf->number) << "a conference shows no number";
  EXPECT_EQ(conf->conferenceId, 555u);
  EXPECT_EQ(conf->participants[0].name, "Bea Example");
  EXPECT_EQ(conf->participants[0].role, 2u);
  EXPECT_EQ(conf->participants[1].role, 3u);
  ASSERT_TRUE(conf->avatar);
  EXPECT_EQ(conf->avatar->initials(), "BE");
  EXPECT_TRUE(calls->initialised);
  EXPECT_GE(std::count(events->got.begin(), events->got.end(), CallModel::CallProperties::activeCallChanged), 1);
  // Each active-call change came after the list it names.
  ASSERT_FALSE(events->got.empty());
  EXPECT_EQ(events->got.front(), CallModel::CallProperties::updated);

  std::vector<std::string> names;
  for (const auto &c : conferences.knownConferences) names.push_back(c.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "Standup"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "Review"), names.end());
  EXPECT_NE(log.text().find("Conferences state updating: "), std::string::npos);
  EXPECT_NE(log.text().find("softphone_video_create success"), std::string::npos);
  EXPECT_GE(std::count(heard.begin(), heard.end(), "deviceCamerasChanged"), 1) << ::testing::PrintToString(heard);

  // Mutes asked of the core come back through its state once the service
  // confirms them: the models follow what the core states, change by change.
  SetAudioMuteCommand(true).send();
  SetVideoMuteCommand(true).send();
  bool coreAudio = false, coreVideo = false;
  EXPECT_TRUE(l.wait([&] {
    feed(l);
    for (const auto &s : l.model->states()) {
      coreAudio = coreAudio || s->audio.mute || s->audio.systemMute;
      coreVideo = coreVideo || s->video.mute;
    }
    return coreAudio && coreVideo && audio.muted && video.muted;
  }, std::chrono::seconds(30))) << "core audio " << coreAudio << ", core video " << coreVideo;
  std::shared_ptr<const State> last = l.model->last();
  ASSERT_TRUE(last);
  EXPECT_EQ(audio.muted, last->audio.mute || last->audio.systemMute);
  EXPECT_EQ(video.muted, last->video.mute);
  EXPECT_NE(std::find(heard.begin(), heard.end(), "audioMuteChanged true"), heard.end()) << ::testing::PrintToString(heard);
  EXPECT_NE(std::find(heard.begin(), heard.end(), "videoMuteChanged true"), heard.end()) << ::testing::PrintToString(heard);
  kill(core, SIGTERM);
  EXPECT_EQ(wait_exit(core), 0);
}

}  // namespace
