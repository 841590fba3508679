// The state listener in front of the real core, signed in to the stand-in
// service, through the recording fake of the local API, which passes every
// poll on to the core and notes what was asked: calls reach the root model
// as State.Calls, and the listener outlives the core's error replies, its
// absence and its restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "tests/integration/ecapi/curl_client.h"
#include "tests/integration/ui_state/listening.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/free_port.h"
#include "tests/support/signalling_fixture.h"
#include "tests/support/ui_log_capture.h"

namespace {

class StateListenerCore : public SignallingFixture {
 protected:
  void SetUp() override {
    SignallingFixture::SetUp();
    testApplication();
  }
  // The service with the call scenarios, the core with its API on ports of
  // its own, and the fake in front of it.
  void startAll(const std::vector<std::string> &scenarios) {
    std::vector<std::string> args;
    for (const std::string &s : scenarios) args.insert(args.end(), {"--calls-scenario", s});
    service = start_service(args);
    port = start_on_free_api_ports(
        "127.0.0.1",
        [&](const std::string &chosen) {
          ports = chosen;
          return core = start_core(service.address, service, {"--control-ports", ports});
        },
        [&](pid_t pid) { return alive(pid); });
    ASSERT_NE(port, 0) << out();
    fake = std::make_unique<FakeLocalApi>("{}", port);
    ASSERT_NE(fake->port(), 0);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The counters the listener sent, in order.
  std::vector<std::string> sentCounters() const {
    return fake->recorded("r['path'].split('counter=')[1].split('&')[0] if r['path'].startswith('/state') else None");
  }
  // Something in the audio part changes: the core answers waiting polls.
  // The volume, since the system mute follows a sound device, which a test
  // machine need not have.
  void changeAudio(bool low) {
    run_curl({"-X", "POST", "-d", std::string(R"({"action":"volume","absolute":)") + (low ? "3" : "4") + "}",
              base() + "/action"});
  }
  // Ends the core and waits for it.
  void stopCore() {
    kill(core, SIGTERM);
    EXPECT_EQ(wait_exit(core), 0);
  }
  Service service;
  pid_t core = -1;
  int port = 0;
  std::string ports;
  std::unique_ptr<FakeLocalApi> fake;
};

// The core lists calls under ids of its own: found by their titles.
const State::Calls::Call *findCall(const State &s, const std::string &title) {
  for (const auto &c : s.calls.list)
    if (c.title == title) return &c;
  return nullptr;
}

std::string describeCalls(const std::shared_ptr<const State> &s) {
  if (!s) return "no state\n";
  std::string out = "state " + std::to_string(s->counter) + ", calls counter " + std::to_string(s->calls.counter) + ":";
  for (const auto &c : s->calls.list) {
    out += " [" + std::to_string(c.id) + " state " + std::to_string(c.state) + " \"" + c.title + "\":";
    for (const auto &p : c.participants) out += " " + p.name;
    out += "]";
  }
  return out + "\n";
}

TEST_F(StateListenerCore, AnIncomingCallAndAConferenceReachTheRootModel) {
  startAll({"incoming_call", "conference_call"});
  UiLogCapture log;
  std::shared_ptr<const State> ringing, conference;
  {
    Listening l(fake->port());
    EXPECT_TRUE(l.wait([&] {
      for (const auto &s : l.model->states()) {
        const State::Calls::Call *in = findCall(*s, "Cy Caller");
        if (!ringing && in && in->state == 3) ringing = s;
        const State::Calls::Call *conf = findCall(*s, "Weekly sync");
        if (conf && conf->participants.size() == 3 && s->calls.activeCall == conf->id) conference = s;
      }
      return ringing && conference;
    }, std::chrono::seconds(60))) << describeCalls(l.model->last()) << out().substr(out().size() > 6000 ? out().size() - 6000 : 0);
    stopCore();  // lets the listener's waiting poll go
  }
  std::vector<std::string> sent = sentCounters();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], "\"0\"");
  EXPECT_EQ(fake->recorded("r['path']")[0], "\"/state?filter=all&counter=0&request_tag=stateCount_0\"");
  ASSERT_TRUE(ringing && conference) << log.text().substr(0, 20000);
  const State::Calls::Call *in = findCall(*ringing, "Cy Caller");
  EXPECT_EQ(in->title, "Cy Caller");
  ASSERT_GE(in->participants.size(), 2u);
  EXPECT_TRUE(in->participants[0].isSelf);
  EXPECT_EQ(in->participants[1].name, "Cy Caller");
  EXPECT_EQ(in->participants[1].number, "3003");
  EXPECT_EQ(in->participants[1].state, 3u);

  const State::Calls::Call *conf = findCall(*conference, "Weekly sync");
  EXPECT_EQ(conference->calls.list[0].id, conf->id) << "the active call comes first";
  EXPECT_EQ(conf->classification, 1u);
  EXPECT_EQ(conf->conferenceId, 555u);
  EXPECT_EQ(conf->title, "Weekly sync");
  const auto &self = conf->participants[0];
  EXPECT_TRUE(self.isSelf);
  ASSERT_TRUE(self.avatar);
  EXPECT_EQ(self.avatar->initials(), "AE");
  EXPECT_EQ(self.avatar->colour(), 0x336699u);
  // Surnames the service marks bold read as plain text.
  EXPECT_EQ(conf->participants[1].name, "Bea Example");
  EXPECT_EQ(conf->participants[2].name, "Cy Sample");
  EXPECT_EQ(conf->participants[1].role, 2u);
  EXPECT_EQ(conf->participants[2].role, 3u);
  EXPECT_EQ(conf->participants[1].confState, 2u);
  ASSERT_TRUE(conf->participants[1].avatar && conf->participants[2].avatar);
  EXPECT_EQ(conf->participants[1].avatar->initials(), "BE");
  EXPECT_EQ(conf->participants[2].avatar->colour(), 0x445566u);
  // Every state was handed on in order, each logged before it was taken.
  std::vector<std::string> news;
  for (const UiLogLine &line : log.lines())
    if (line.message.rfind("New state : ", 0) == 0) news.push_back(line.message);
  EXPECT_GE(news.size(), 1u);
  EXPECT_EQ(log.text().find("Could not decode state part"), std::string::npos) << log.text().substr(0, 20000);
}

TEST_F(StateListenerCore, OutlivesACrowdOfPollsTheCoresAbsenceAndItsRestart) {
  startAll({});
  UiLogCapture log;
  Listening l(fake->port());
  // Enough changes that the counter outruns a freshly started core's.
  for (int i = 0; i < 16; i++) changeAudio(i % 2 == 0);
  int64_t reached = 0;
  ASSERT_TRUE(l.wait([&] {
    std::shared_ptr<const State> s = l.model->last();
    return s && (reached = s->counter) >= 16 && s->audio.counter >= 16;
  }, std::chrono::seconds(60)));

  // 32 more waiting polls: the core ends the oldest, the listener's, with
  // error 11; it polls again a second later.
  std::vector<std::unique_ptr<test_process>> crowd;
  for (int i = 0; i < 32; i++)
    crowd.push_back(std::make_unique<test_process>(std::vector<std::string>{
        "curl", "-s", "-m", "60", "--noproxy", "*", base() + "/state?filter=all&counter=" + std::to_string(reached)}));
  EXPECT_TRUE(l.wait([&] { return log.text().find("ERROR: Got invalid state- Error 11, ") != std::string::npos; }))
      << log.text();
  // The cancelled poll and its retry a second later ask with one counter.
  EXPECT_TRUE(l.wait([&] {
    // One read of the record, so that paths and times stay in step while it grows.
    std::vector<std::string> rows = fake->recorded("'%s %f' % (r['path'], r['time'])");
    for (size_t i = 1; i < rows.size(); i++) {
      size_t a = rows[i - 1].rfind(' '), b = rows[i].rfind(' ');
      if (rows[i].substr(0, b) == rows[i - 1].substr(0, a) &&
          std::stod(rows[i].substr(b + 1)) - std::stod(rows[i - 1].substr(a + 1)) >= 0.95)
        return true;
    }
    return false;
  })) << ::testing::PrintToString(fake->recorded("[r['path'], r['time']]"));
  size_t before = l.model->count();
  changeAudio(true);
  changeAudio(false);
  EXPECT_TRUE(l.wait([&] { return l.model->count() > before; }));
  for (auto &p : crowd) kill(p->pid, SIGTERM);
  for (auto &p : crowd) p->wait_exit();

  // The core gone: one pair of lines a second, the counter kept. It is read
  // once the core is gone, as a late change may still have moved it.
  stopCore();
  l.wait([] { return false; }, std::chrono::milliseconds(200));
  std::string kept = sentCounters().back();
  log.clear();
  size_t sentBefore = sentCounters().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  int errors = 0, warnings = 0, other = 0;
  for (const UiLogLine &line : log.lines()) {
    if (line.message.rfind("Didn't receive data from HTTP request. Error: Optional(", 0) == 0) errors++;
    else if (line.message == "Failed to fetch state... Retrying in one second.") warnings++;
    else other++;
  }
  EXPECT_GE(errors, 3);
  EXPECT_EQ(warnings, errors);
  EXPECT_EQ(other, 0) << log.text();
  // Each retry a second after the last, with the counter it had.
  std::vector<std::string> retries = fake->recorded("[r['path'], r['time']]");
  ASSERT_GE(retries.size(), sentBefore + 3);
  double last = 0;
  for (size_t i = sentBefore; i < retries.size(); i++) {
    EXPECT_NE(retries[i].find("counter=" + kept.substr(1, kept.size() - 2) + "&"), std::string::npos) << retries[i];
    double at = std::stod(retries[i].substr(retries[i].rfind(", ") + 2));
    if (last != 0) {
      EXPECT_GE(at - last, 0.95) << retries[i];
      EXPECT_LE(at - last, 1.8) << retries[i];
    }
    last = at;
  }
  std::vector<std::string> sent = sentCounters();

  // Started again (here without a service, so its counter stays low), the
  // core counts from 0 and answers error 8; the listener polls from 0 at
  // once and takes the new core's documents.
  log.clear();
  size_t taken = l.model->count();
  pid_t again = start("quorvane-c", {"--control-ports", ports});
  EXPECT_TRUE(l.wait([&] { return l.model->count() > taken; }, std::chrono::seconds(60))) << log.text();
  std::string text = log.text();
  EXPECT_NE(text.find("ERROR: Got invalid state- Error 8, Invalid argument for action state: state counter too high"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("The core's state counter is below " + kept.substr(1, kept.size() - 2) + "; polling again from 0"),
            std::string::npos)
      << text;
  EXPECT_LT(l.model->states()[taken]->counter, reached);
  sent = sentCounters();
  EXPECT_GE(std::count(sent.begin() + static_cast<long>(sentBefore), sent.end(), "\"0\""), 1) << "a poll from 0";
  kill(again, SIGTERM);
  wait_exit(again);
}

}  // namespace
