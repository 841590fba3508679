// The sign-in state, its broadcasts and the signed-in view models: a table
// of documents gives the notification sequence the windows follow; the
// application view model's account fields, presence at the machine, load
// flags and sign-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fstream>
#include <sstream>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/ecapi/JsonConversion.h"
#include "phone/hollin/desktop/app/models/appviews/MainViewModel.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "tests/support/free_port.h"
#include "tests/support/ui_core_app.h"
#include "tests/support/ui_engineless_main_model.h"
#include "tests/support/ui_log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Every broadcast the windows listen for, as "name" or "name page=N".
class Heard {
 public:
  // The observers are added while the object is built, so earlier broadcasts are not recorded.
  // Names without a payload are kept as bare text; hear() appends a number from the payload.
  Heard() {
    for (const NotificationName *n :
         {&Broadcasts::connectivityChanged(), &Broadcasts::startupDownloadingFirmware(),
          &Broadcasts::startupUpgradeProgress(), &Broadcasts::upgradeStatusChanged(), &Broadcasts::signinSuccess(),
          &Broadcasts::dndChanged(),
          &Broadcasts::accountChanged(), &Broadcasts::signingOut(), &Broadcasts::appViewModelReady()})
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(*n, nullptr, [this](const Notification &x) {
        std::string text = x.name.text();
        seen.push_back(text);
      }));
    hear(Broadcasts::pastaSplash(), [](const ProvisioningPage &p) { return " page=" + std::to_string(p.page); });
    hear(Broadcasts::pastaPage(), [](const ProvisioningPage &p) { return " page=" + std::to_string(p.page); });
    hear(Broadcasts::pastaNetworkChanged(),
         [](const ProvisioningNetwork &n) { return " status=" + std::to_string(n.status); });
    hear(Broadcasts::userActiveStatusChanged(),
         [](const ActiveStatus &s) { return std::string(" active=") + (s.active ? "1" : "0"); });
    hear(Broadcasts::pastaError(), [](const ProvisioningError &e) { return " error=" + std::to_string(e.error); });
  }
  // Hands over what was heard and leaves the list empty in one step, so the next take() reports
  // just the broadcasts posted since this one. Tests also call it without looking at the result,
  // to throw away the noise of their set-up.
  std::vector<std::string> take() { return std::exchange(seen, {}); }
  std::vector<std::string> seen;

 private:
  // P is deduced from the name alone: std::type_identity_t keeps the second parameter out of
  // deduction. Without it a lambda argument would not match a function pointer type and the calls
  // above would not compile. The conversion also requires a lambda without captures.
  template <class P>
  void hear(const TypedNotificationName<P> &name, std::type_identity_t<std::string (*)(const P &)> describe) {
    // The handler keeps this and a reference to the name, so both the Heard object and the name
    // object must still exist whenever a broadcast arrives.
    tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
        name, nullptr, [this, &name, describe](const P &p) { seen.push_back(name.name().text() + describe(p)); }));
  }
  std::vector<ObserverToken> tokens_;
};

// One step of a test as a flat record. Designated initialisers must follow the declaration order,
// so a new field's place here decides where rows may name it. Counters left out are -1, below the
// 0 at which the rows start.
struct Doc {
  int64_t prov = -1, setup = -1;
  uint32_t page = 0, network = 0, error = 0;
  int64_t errorCounter = 0;
  bool connected = false;
  std::optional<int64_t> progress;
  uint32_t upgrade = 0;
  std::optional<std::string> username, first, second;
};

std::shared_ptr<State> make(const Doc &d) {
  auto s = std::make_shared<State>();
  s->counter = std::max(d.prov, d.setup);
  s->provisioning.counter = d.prov;
  s->provisioning.pasta.page = d.page;
  s->provisioning.pasta.networkStatus = d.network;
  s->provisioning.pasta.userError = {d.errorCounter, d.error};
  s->provisioning.username = d.username;
  s->provisioning.pasta.oldFirstName = d.first;
  s->provisioning.pasta.oldSecondName = d.second;
  s->setup.counter = d.setup;
  s->setup.evsipConnected = d.connected;
  s->setup.upgradeProgress = d.progress;
  s->setup.upgrade = d.upgrade;
  return s;
}

// A provisioning model with its view model, and a listener for what they post. Members are built
// in declaration order, so heard starts listening after the view model exists. GoogleTest makes a
// new fixture for each test, so counters and sign-in state start afresh.
class SignInState : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    EcapiHttpHandler::shared().setPort(free_tcp_port());
  }
  UiLogCapture log;
  std::shared_ptr<ProvisioningModel> model = std::make_shared<ProvisioningModel>();
  std::shared_ptr<ProvisioningViewModel> vm = ProvisioningViewModel::create(model);
  Heard heard;
};

// A start that goes from the e-mail page through the welcome pages to
// DONE, an error counter, network status, and an upgrade's progress: one
// broadcast per change, in the Part's order within each document.
TEST_F(SignInState, DocumentsGiveTheWindowsTheirBroadcastsInOrder) {
  // The rows feed one model, so a row's result depends on those before it. Counting from 0, row 2
  // keeps prov 1, so its page 4 and network 0 go unnoticed until row 3 raises prov to 2. An error
  // is told by its counter, not its code: row 4 repeats error 4 with counter 7 and is silent, row
  // 5 has counter 8 and is heard. Row 11 shows page 2 with the old prov 9, so no sign-out follows.
  struct Row {
    Doc doc;
    std::vector<std::string> expected;
  } rows[] = {
      {{.prov = 0, .setup = 0, .page = 2}, {"pastaPage page=2", "connectivityChanged"}},
      {{.prov = 1, .setup = 0, .page = 2, .network = 1}, {"pastaNetworkChanged status=1"}},
      {{.prov = 1, .setup = 1, .page = 4, .connected = true}, {"connectivityChanged"}},
      {{.prov = 2, .setup = 1, .page = 4, .error = 4, .errorCounter = 7}, {"pastaPage page=4", "pastaNetworkChanged status=0", "pastaError error=4"}},
      {{.prov = 3, .setup = 1, .page = 4, .error = 4, .errorCounter = 7}, {}},
      {{.prov = 4, .setup = 1, .page = 4, .error = 4, .errorCounter = 8}, {"pastaError error=4"}},
      {{.prov = 5, .setup = 1, .page = 8}, {"pastaSplash page=8"}},
      {{.prov = 6, .setup = 1, .page = 9}, {"pastaSplash page=9"}},
      {{.prov = 7, .setup = 1, .page = 10}, {"pastaSplash page=10"}},
      {{.prov = 8, .setup = 1, .page = 11}, {"pastaSplash page=11"}},
      {{.prov = 9, .setup = 1, .page = 1}, {"signinSuccess"}},
      {{.prov = 9, .setup = 2, .page = 2, .connected = true, .progress = 0}, {}},
      {{.prov = 9, .setup = 3, .page = 1, .connected = true, .progress = 50}, {"startupUpgradeProgress"}},
      {{.prov = 9, .setup = 4, .page = 1, .connected = true, .upgrade = 1}, {"upgradeStatusChanged"}},
      {{.prov = 10, .setup = 4, .page = 13, .connected = true, .upgrade = 1}, {"startupDownloadingFirmware"}},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    model->consumeState(make(rows[i].doc));
    EXPECT_THAT(heard.take(), ElementsAreArray(rows[i].expected)) << "row " << i;
  }
  // Row 14 left DONE for INCOMPATIBLE, a sign-out: the page is announced
  // again from STARTING, and the upgrade page is not among the signed-in ones.
  EXPECT_FALSE(model->signedIn);
  // Rows 13 and 14 carry no progress, yet the 50 from row 12 stays: an absent progress does not
  // reset the percentage.
  EXPECT_EQ(vm->upgradeProgressPercent, 50);
}

TEST_F(SignInState, FirmwarePagesAndSignOutAndDetails) {
  model->consumeState(make({.prov = 1, .setup = 1, .page = 13}));
  EXPECT_THAT(heard.take(), ElementsAre("startupDownloadingFirmware", "connectivityChanged"));
  model->consumeState(make({.prov = 2, .setup = 1, .page = 1, .username = "ada@example.test"}));
  EXPECT_THAT(heard.take(), ElementsAre("signinSuccess"));
  EXPECT_EQ(vm->email, "ada@example.test");
  EXPECT_EQ(vm->subdomain, "example.test");
  // The same provisioning counter with another page is passed over.
  model->consumeState(make({.prov = 2, .setup = 1, .page = 2}));
  EXPECT_TRUE(heard.take().empty());
  // The e-mail page while signed in: sign-out first, then the page, and the
  // set-up half is read again although its counter did not grow.
  model->consumeState(make({.prov = 3, .setup = 1, .page = 2, .first = "Ada"}));
  EXPECT_THAT(heard.take(), ElementsAre("pastaPage page=2"));
  EXPECT_FALSE(model->signedIn);
  // The counter ends at 1, the document's value, and since the connection is unchanged no
  // connectivityChanged is heard along with the page.
  EXPECT_EQ(model->setupCounter, 1);
  ASSERT_TRUE(model->oldName);
  EXPECT_EQ(model->oldName->first, "Ada");
  // The document gives just a first name; the missing second one is stored as empty text, so a
  // first name alone is enough for oldName to exist.
  EXPECT_EQ(model->oldName->second, "");
  EXPECT_EQ(vm->oldName.first, "Ada");
  EXPECT_NE(log.text().find("Moved away from DONE/WELCOME/CONFIRM. Cleaning up."), std::string::npos);
}

// A state of two parts as the core writes them (its golden files), with
// the counters of this step.
std::shared_ptr<State> golden(int64_t provCounter, const char *provisioning, int64_t setupCounter, const char *setup) {
  auto load = [](const char *name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/ecapi/state/" + name + ".json");
    std::stringstream text;
    text << in.rdbuf();
    std::optional<JsonDocument> d = jsonDataToDocument(text.str(), "TEST");
    EXPECT_TRUE(d) << name;
    return d ? std::move(*d) : JsonDocument();
  };
  auto s = std::make_shared<State>();
  std::string why;
  // Held in a named variable because decode() works on the root object inside it; the document
  // must live through that call.
  const JsonDocument provisioningDocument = load(provisioning);
  std::optional<State::Provisioning> p = State::Provisioning::decode(provisioningDocument.root().object(), &why);
  EXPECT_TRUE(p) << provisioning << ": " << why;
  const JsonDocument setupDocument = load(setup);
  std::optional<State::Setup> u = State::Setup::decode(setupDocument.root().object(), &why);
  EXPECT_TRUE(u) << setup << ": " << why;
  if (p) s->provisioning = *p;
  if (u) s->setup = *u;
  // Set after the copies, which would otherwise bring in the counters decoded from the files. That
  // lets one file serve several steps: provisioning_page_4_error_4 is used with prov 2 and then 3.
  s->provisioning.counter = provCounter;
  s->setup.counter = setupCounter;
  s->counter = std::max(provCounter, setupCounter);
  return s;
}

// The same road through the documents the core itself wrote: what the
// windows hear, and the progress the firmware window reads.
TEST_F(SignInState, TheCoresOwnDocumentsGiveTheSameBroadcasts) {
  // Counting from 0, rows 2 and 3 use the same error file with prov 2 and 3: the second reading
  // has the same error counter and is silent. Row 4 takes the file made for the repeated error and
  // is heard again. Up to row 9 setup stays at 0, so that half is told once; in rows 10 to 13 prov
  // stays at 9 and the setup counter carries the upgrade.
  struct Row {
    int64_t prov;
    const char *provisioning;
    int64_t setup;
    const char *setupPart;
    std::vector<std::string> expected;
    // The percentage expected after the row, also where the row does not touch it. The value is
    // not clamped: 101 is expected as 101, not cut to 100.
    int64_t progress;
  } rows[] = {
      {0, "provisioning_page_2_busy", 0, "setup_connected",
       {"pastaPage page=2", "pastaNetworkChanged status=1", "connectivityChanged"}, 0},
      {1, "provisioning_page_4", 0, "setup_connected", {"pastaPage page=4", "pastaNetworkChanged status=0"}, 0},
      {2, "provisioning_page_4_error_4", 0, "setup_connected", {"pastaError error=4"}, 0},
      {3, "provisioning_page_4_error_4", 0, "setup_connected", {}, 0},
      {4, "provisioning_page_4_error_4_again", 0, "setup_connected", {"pastaError error=4"}, 0},
      {5, "provisioning_page_8", 0, "setup_connected", {"pastaSplash page=8"}, 0},
      {6, "provisioning_page_9", 0, "setup_connected", {"pastaSplash page=9"}, 0},
      {7, "provisioning_page_10", 0, "setup_connected", {"pastaSplash page=10"}, 0},
      {8, "provisioning_page_11", 0, "setup_connected", {"pastaSplash page=11"}, 0},
      {9, "provisioning_signed_in_idle", 0, "setup_connected", {"signinSuccess", "pastaNetworkChanged status=2"}, 0},
      // The download's first report equals the start: nothing to tell.
      {9, "provisioning_signed_in_idle", 1, "setup_upgrade_0", {"connectivityChanged"}, 0},
      {9, "provisioning_signed_in_idle", 2, "setup_upgrade_50", {"startupUpgradeProgress"}, 50},
      {9, "provisioning_signed_in_idle", 3, "setup_upgrade_100", {"startupUpgradeProgress"}, 100},
      {9, "provisioning_signed_in_idle", 4, "setup_upgrade_101", {"startupUpgradeProgress"}, 101},
      // The incompatible page leaves the signed-in ones; the set-up half
      // read again tells nothing new.
      {10, "provisioning_page_13", 4, "setup_upgrade_101", {"startupDownloadingFirmware"}, 101},
  };
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row &r = rows[i];
    model->consumeState(golden(r.prov, r.provisioning, r.setup, r.setupPart));
    EXPECT_THAT(heard.take(), ElementsAreArray(r.expected)) << "row " << i << " " << r.provisioning << " " << r.setupPart;
    EXPECT_EQ(vm->upgradeProgressPercent, r.progress) << "row " << i;
    if (i == 9) {
      EXPECT_EQ(vm->subdomain, "example.org");
    }
  }
  EXPECT_FALSE(model->signedIn);
}

// The domain is empty for a missing address and for the one with a space in it, and is the whole
// text when there is no @. Page 13, the firmware page in the tests above, has no name and reads
// UNKNOWN just like 99, although 14 is named.
TEST(ProvisioningTexts, SubdomainsAndPageNames) {
  EXPECT_EQ(ProvisioningViewModel::subdomainOf(std::nullopt), "");
  EXPECT_EQ(ProvisioningViewModel::subdomainOf("ada lovelace@example.test"), "");
  EXPECT_EQ(ProvisioningViewModel::subdomainOf("example.test"), "example.test");
  EXPECT_EQ(PastaPage::description(2), "PROVISIONING_PASTA_PAGE_EMAIL");
  EXPECT_EQ(PastaPage::description(13), "UNKNOWN");
  EXPECT_EQ(PastaPage::description(14), "PROVISIONING_PASTA_PAGE_PERMISSIONS");
  EXPECT_EQ(PastaPage::description(99), "UNKNOWN");
}

// Runs the main view model over a root model without an engine, with the idle time and the
// outgoing commands replaced by plain members: a test sets idle and reads statuses, signOuts and
// ready. main is made in SetUp because the seams must be filled in before create() takes them.
class AppViewModels : public ::testing::Test {
 protected:
  void SetUp() override {
    uiTestCoreApplication();
    EcapiHttpHandler::shared().setPort(free_tcp_port());
    ApplicationSeams seams;
    seams.idleSeconds = [this] { return idle; };
    seams.sendStatus = [this](uint32_t s) { statuses.push_back(s); };
    seams.sendSignOut = [this] { signOuts++; };
    seams.mainViewReady = [this] { ready++; };
    main = MainViewModel::create(root, seams);
  }
  // The provisioning, setup and account parts get the same counter, so a call with a higher number
  // makes all three new to the models.
  std::shared_ptr<State> signedIn(int64_t counter) {
    auto s = make({.prov = counter, .setup = counter, .page = 1, .username = "ada@example.test"});
    s->account.counter = counter;
    s->account.username = "ada@example.test";
    s->account.displayName = "Ada";
    // Types 1 and 3 have labels of their own; 0 and 7 have none, and show the fallback to External
    // below and above the named range.
    UserNumber ext, mobile, zero, seven;
    ext.type = 1, ext.displayNumber = "2002";
    mobile.type = 3, mobile.displayNumber = "+44 7700 900000";
    zero.type = 0, zero.displayNumber = "0";
    seven.type = 7, seven.displayNumber = "7";
    s->account.numbers = {ext, mobile, zero, seven};
    return s;
  }
  UiLogCapture log;
  std::shared_ptr<MainModel> root = mainModelWithoutEngine();
  std::shared_ptr<MainViewModel> main;
  double idle = 0;
  std::vector<uint32_t> statuses;
  int signOuts = 0, ready = 0;
  Heard heard;
};

TEST_F(AppViewModels, TheFirstSignInMakesOneApplicationViewModelWithTheAccount) {
  root->consumeState(make({.prov = 1, .setup = 1, .page = 2}));
  EXPECT_FALSE(main->applicationViewModel);
  root->consumeState(signedIn(2));
  std::shared_ptr<ApplicationViewModel> app = main->applicationViewModel;
  ASSERT_TRUE(app);
  EXPECT_EQ(main->provisioningViewModel->applicationViewModel, app);
  EXPECT_EQ(CallHelper::shared().viewModel, app->switchboardViewModel);
  EXPECT_EQ(app->uri, "ada@example.test");
  EXPECT_EQ(app->subdomain, "@example.test");
  EXPECT_EQ(app->displayName, "Ada");
  ASSERT_EQ(app->numbers.size(), 5u);
  std::vector<std::string> labels;
  for (const auto &n : app->numbers) labels.push_back((n.method + ":" + n.content).toStdString());
  EXPECT_THAT(labels, ElementsAre("Email:ada@example.test", "Extension:2002", "Mobile:+44 7700 900000", "External:0",
                                  "External:7"));
  EXPECT_FALSE(app->activityTimerRunning()) << "nothing starts before the main view is ready";
  // A second application change with the model in place makes no new one.
  root->propertyChanged.raise(MainModel::MainProperties::Application);
  // app still holds the first object, so the new one cannot have been given the same address and
  // the comparison is reliable.
  EXPECT_NE(main->applicationViewModel, app) << "replaced, as the root model asks";
  EXPECT_NE(log.text().find("Creating application view model"), std::string::npos);
}

TEST_F(AppViewModels, AccountWithoutNameOrNumbersAndDoNotDisturb) {
  root->consumeState(signedIn(1));
  std::shared_ptr<ApplicationViewModel> app = main->applicationViewModel;
  ASSERT_TRUE(app);
  heard.take();
  auto next = signedIn(2);
  next->account.username.reset();
  next->account.numbers.clear();
  // signedIn(1) gave no do-not-disturb value, so the step from absent to present counts as a
  // change, although the enabled flag is off and there is no end.
  next->account.dnd = State::Account::DND{true, false, std::nullopt};
  root->consumeState(next);
  EXPECT_EQ(app->uri, "");
  EXPECT_EQ(app->subdomain, "");
  ASSERT_EQ(app->numbers.size(), 1u);
  EXPECT_THAT(heard.take(), ElementsAre("dndChanged", "accountChanged"));
  auto third = signedIn(3);
  third->account.dnd = State::Account::DND{false, false, std::nullopt};
  root->consumeState(third);
  EXPECT_THAT(heard.take(), ElementsAre("accountChanged")) << "supported alone changes nothing";
  auto fourth = signedIn(4);
  fourth->account.dnd = State::Account::DND{false, false, 1800000000};
  root->consumeState(fourth);
  EXPECT_THAT(heard.take(), ElementsAre("dndChanged", "accountChanged"));
}

// Idle below 5 s while away: active (status 3); above 120 s while active:
// away (status 1); exactly 5 s or 120 s, or anything between, changes nothing.
TEST_F(AppViewModels, PresenceAtTheMachineHasAHysteresis) {
  root->consumeState(signedIn(1));
  std::shared_ptr<ApplicationViewModel> app = main->applicationViewModel;
  ASSERT_TRUE(app);
  // 60 s lies between the limits, so the check that runs as soon as the view is ready changes
  // nothing and the table starts from away.
  idle = 60;
  app->setChatListLoaded(true);
  EXPECT_EQ(ready, 0);
  EXPECT_FALSE(app->activityTimerRunning());
  app->setChatContentLoaded(true);
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(app->activityTimerRunning());
  heard.take();
  // Starting away: 5.0 is not below 5 and 4.9 is, so status 3 goes out once. While active, 60 and
  // 120 hold and 121 sends status 1. The second 60 gives away where the first gave active: between
  // the limits the previous state decides.
  struct Row {
    double idle;
    bool active;
    std::vector<uint32_t> sent;
  } rows[] = {
      {5.0, false, {}}, {4.9, true, {3}}, {60, true, {}}, {120, true, {}}, {121, false, {1}}, {60, false, {}},
      {0, true, {3}},
  };
  for (const Row &row : rows) {
    idle = row.idle;
    statuses.clear();
    app->checkUserActivity();
    EXPECT_EQ(app->userIsActive(), row.active) << row.idle;
    EXPECT_EQ(statuses, row.sent) << row.idle;
  }
  // Seven checks, three changes: the checks that keep the state post nothing.
  EXPECT_THAT(heard.take(), ElementsAre("userActiveStatusChanged active=1", "userActiveStatusChanged active=0",
                                        "userActiveStatusChanged active=1"));
  // Sign-out stops the loop and clears the flags; no status is sent.
  statuses.clear();
  // Asks for the sign-out and no more; the timer and the flags change when the document with page
  // 2 arrives.
  app->signOutClicked();
  EXPECT_EQ(signOuts, 1);
  root->consumeState(make({.prov = 2, .setup = 2, .page = 2}));
  EXPECT_FALSE(app->activityTimerRunning());
  EXPECT_FALSE(app->userIsActive());
  EXPECT_FALSE(app->chatListLoaded());
  EXPECT_FALSE(app->chatContentLoaded());
  // The clean-up lowers the active flag itself and does not go through checkUserActivity(), where
  // the statuses are sent.
  EXPECT_TRUE(statuses.empty());
  EXPECT_THAT(heard.take(), ElementsAre("userActiveStatusChanged active=0", "signingOut", "pastaPage page=2"));
  // The next sign-in goes on with the same view model.
  root->consumeState(signedIn(3));
  EXPECT_EQ(main->applicationViewModel, app);
}

}  // namespace
