// The account tab and its storage panels against the recording fake of the
// local API: what the tab shows of the view model, the panel chosen and
// replaced by the organisation details, the storage figures (total 0, used
// above total), the addresses from the service opened only by the service
// rule, the voicemail and avatar commands, and sign-out with its question.
#include "phone/hollin/desktop/app/account/AccountTabController.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <fstream>

#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/invite/InviteViewController.h"
#include "phone/hollin/desktop/app/models/calls/CallModel.h"
#include "phone/hollin/desktop/app/models/events/BroadcastNames.h"
#include "phone/hollin/desktop/app/models/root/ApplicationModel.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/fake_recorded.h"
#include "tests/support/fake_script.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_widget_app.h"

namespace {

using Storage = State::Account::Plan::Storage;

// The available amount is passed separately, so a case can use a figure that differs from total
// less used.
Storage storage(Storage::StorageType type, uint64_t used, uint64_t total, uint64_t available) {
  Storage s;
  s.type = type;
  s.used = used;
  s.total = total;
  s.available = available;
  return s;
}

// Gives the tests a fake API, a view model whose sign-out only counts, and services that record
// their calls. A test calls start() first, since vm is null before it. app is declared first, so
// it is built before the other members and destroyed after them.
class Account : public ::testing::Test {
 protected:
  // The map gives the replies for an action by its name. The port is set before the models are
  // created, so whatever they send goes to the fake. A failed ASSERT here leaves only start(), not
  // the test that called it.
  void start(const std::map<std::string, std::vector<std::string>> &bodies = {}) {
    fake = std::make_unique<FakeLocalApi>(fakeScript(bodies));
    ASSERT_NE(fake->port(), 0);
    EcapiHttpHandler::shared().setPort(fake->port());
    ApplicationSeams seams;
    // Counts sign-outs that got past the question, so the tests can tell "asked" from "signed
    // out".
    seams.sendSignOut = [this] { signOuts++; };
    seams.idleSeconds = [] { return 0.0; };
    seams.sendStatus = [](uint32_t) {};
    State::Account account;
    model = ApplicationModel::create(account, State::Provisioning{},
                                     std::make_shared<CallModel>([] { return true; }));
    vm = ApplicationViewModel::create(model, seams);
    // The tags are there on purpose: the tab must show them as text.
    vm->displayName = "Ada <i>L</i>";
    vm->subdomain = "acme";
    vm->avatar = Avatar::create(0, 4, std::string("AL"), std::nullopt);
    vm->presence = 2;
  }
  // The tab's services: the sign-out question answers confirmAnswer, the
  // others count their calls.
  AccountServices services() {
    // The lambdas read the fixture's fields when they are called, so a test can change
    // confirmAnswer or chosenAvatar after the tab is built.
    AccountServices s;
    s.confirmSignOut = [this] { return confirmAnswer; };
    s.showPreferences = [this] { preferences++; };
    s.showSupport = [this] { support++; };
    s.sendFeedback = [this] { feedback++; };
    // Records the address instead of opening it, and returns true to report success. Addresses
    // refused by the opener's rule never get this far, so the list holds only what would have
    // opened.
    s.links = UrlOpener([this](const QUrl &url) {
      std::lock_guard<std::mutex> hold(openedLock);
      opened.push_back(url.toString().toStdString());
      return true;
    });
    s.chooseAvatarFile = [this](QWidget *) { return QString::fromStdString(chosenAvatar); };
    return s;
  }
  // Returns a copy taken under the lock, which the caller can compare without holding it.
  std::vector<std::string> openedUrls() {
    std::lock_guard<std::mutex> hold(openedLock);
    return opened;
  }
  UiWidgetApp app;
  std::unique_ptr<FakeLocalApi> fake;
  std::shared_ptr<ApplicationModel> model;
  std::shared_ptr<ApplicationViewModel> vm;
  std::mutex openedLock;
  std::vector<std::string> opened;
  int signOuts = 0, preferences = 0, support = 0, feedback = 0;
  bool confirmAnswer = false;
  std::string chosenAvatar;
};

// Checks the storage view by itself first, then the organisation and guest panels that surround
// it, all without a tab.
TEST_F(Account, StorageFiguresComeFromTheAccountState) {
  start();
  using T = Storage::StorageType;
  struct Case {
    const char *what;
    Storage storage;
    const char *title;
    bool indicator;
    // Used over total in thousandths: 1024 of 4096 gives 250. A total of 0 must give 0 and not
    // divide, and 5000 of 4096 stops at 1000. The organisation row hides the indicator and expects
    // 0.
    int perMille;
  } cases[] = {
      {"organisation storage", storage(T::org, 1536, 1572864, 1000), "account_storage_org_storage_title", false,
       0},
      {"personal storage", storage(T::user, 1024, 4096, 3072), "account_storage_personal_storage_title", true, 250},
      {"total 0", storage(T::user, 0, 0, 0), "account_storage_personal_storage_title", true, 0},
      {"used above total", storage(T::user, 5000, 4096, 0), "account_storage_personal_storage_title", true, 1000},
  };
  for (const Case &c : cases) {
    // Names the row in a failure message, as the checks below are shared by all rows.
    SCOPED_TRACE(c.what);
    CloudStorageController cloud;
    cloud.update(c.storage);
    EXPECT_EQ(cloud.storageTitle()->text(), l10n::localized(c.title));
    // isHidden() tells whether the widget itself was hidden. isVisible() would be false in any
    // case, because the parent is never shown.
    EXPECT_EQ(cloud.storageIndicator()->isHidden(), !c.indicator);
    EXPECT_EQ(cloud.storageIndicator()->value(), c.perMille);
    EXPECT_EQ(cloud.allowedStorage()->text(), l10n::fileSize(c.storage.total));
    EXPECT_EQ(cloud.usedStorage()->text(), l10n::fileSize(c.storage.used));
    // The remaining amount is the core's figure, not total less used.
    EXPECT_EQ(cloud.remainingStorage()->text(), l10n::fileSize(c.storage.available));
  }
  EXPECT_EQ(l10n::fileSize(0), l10n::localizedFormat("fileSize_B", {int64_t{0}}));

  // The organisation panel: names, plan key fallback, storage hidden
  // without a storage record.
  vm->orgDetails = State::Account::Org{std::nullopt, false};
  // A plan with no translation shows its lookup key, and the absent storage record hides the
  // storage part. The organisation has no name here, so its label stays empty.
  vm->planDetails = State::Account::Plan{"nosuchplan", std::nullopt};
  OrgStorageController org(services().links);
  org.setViewModel(vm);
  EXPECT_EQ(org.organizationName()->text(), "");
  EXPECT_EQ(org.planName()->text(), "account_plan_planName_nosuchplan");
  EXPECT_TRUE(org.cloudStorageContainer()->isHidden());
  vm->orgDetails->name = "Acme <b>Ltd</b>";
  vm->planDetails = State::Account::Plan{"pro", storage(T::org, 1, 2, 1)};
  // The view model was changed in place and setViewModel() is not called again, so the panel has
  // to pick up the broadcast itself.
  broadcast(Broadcasts::accountChanged());
  EXPECT_EQ(org.organizationName()->text(), "Acme <b>Ltd</b>");
  EXPECT_EQ(org.organizationName()->textFormat(), Qt::PlainText);
  EXPECT_EQ(org.planName()->text(), l10n::localized("account_plan_planName_pro"));
  EXPECT_FALSE(org.cloudStorageContainer()->isHidden());

  // Plan pages: only https with a host opens.
  struct Link {
    // Each row gives both links and the addresses expected to open, in click order. Plain http, a
    // script, a local file and a missing link must all open nothing.
    std::optional<std::string> plans, upgrade;
    std::vector<std::string> opened;
  } links[] = {
      {"https://example.com/plans", "https://example.com/up", {"https://example.com/plans", "https://example.com/up"}},
      {"http://example.com/plans", "javascript:alert(1)", {}},
      {"file:///etc/passwd", std::nullopt, {}},
  };
  for (const Link &l : links) {
    {
      // Emptied for each row, so that addresses from an earlier row do not count.
      std::lock_guard<std::mutex> hold(openedLock);
      opened.clear();
    }
    // No broadcast follows, so the panel must read the links at the click.
    vm->planLinks = State::Account::Links{l.plans, l.upgrade};
    org.seePlansButton()->click();
    org.upgradeButton()->click();
    EXPECT_EQ(openedUrls(), l.opened);
  }

  // The guest panel's sign-up asks first.
  GuestStorageController guest(services().links, [this] { return confirmAnswer; });
  guest.setViewModel(vm);
  guest.signUpButton()->click();
  // confirmAnswer starts out false, so the first click asks and goes no further; the second, after
  // a yes, brings the count to 1.
  EXPECT_EQ(signOuts, 0);
  confirmAnswer = true;
  guest.signUpButton()->click();
  EXPECT_EQ(signOuts, 1);
}

// Follows one tab through its life: no view model, a user without an organisation, a guest, a
// member, and details withdrawn. Each step builds on the state the one before it left.
TEST_F(Account, TheTabShowsTheUserAndChoosesThePanel) {
  start();
  AccountTabController tab(services());
  tab.accountChanged();  // no view model yet: nothing
  EXPECT_EQ(tab.username()->text(), "");
  UserNumber ext;
  ext.type = 1;
  ext.displayNumber = "2002";
  ContactOptionDataCell cell;
  cell.method = "Extension";
  cell.content = "2002";
  cell.number = ext;
  vm->numbers = {cell};
  tab.viewModel = vm;
  tab.accountChanged();
  EXPECT_EQ(tab.username()->text(), "Ada <i>L</i>");
  EXPECT_EQ(tab.username()->textFormat(), Qt::PlainText);
  EXPECT_EQ(tab.avatar()->avatar(), vm->avatar);
  EXPECT_EQ(tab.avatar()->presence(), std::optional<uint32_t>(2));
  EXPECT_EQ(tab.contactOptions()->rows().size(), 1u);
  // No organisation details: no panel.
  EXPECT_FALSE(tab.storageController());

  // The guest panel is brought in by the broadcast and the member panel by refreshContent(), so
  // both ways of refreshing are covered.
  vm->orgDetails = State::Account::Org{std::string("Acme"), true};
  broadcast(Broadcasts::accountChanged());
  // A QPointer, so the test can see the old panel being destroyed after it is replaced.
  QPointer<QWidget> guest = tab.storageController();
  ASSERT_TRUE(qobject_cast<GuestStorageController *>(guest));
  vm->orgDetails->isGuest = false;
  tab.refreshContent();
  ASSERT_TRUE(qobject_cast<OrgStorageController *>(tab.storageController()));
  // The old panel was given to deleteLater(), and no event loop runs here, so the deferred
  // deletion is delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(guest.isNull());
  // Details gone again: the last panel stays.
  vm->orgDetails.reset();
  tab.accountChanged();
  EXPECT_TRUE(qobject_cast<OrgStorageController *>(tab.storageController()));

  // Sign-out: nothing when cancelled, once when confirmed.
  tab.signOutButton()->click();
  EXPECT_EQ(signOuts, 0);
  confirmAnswer = true;
  tab.signOutButton()->click();
  EXPECT_EQ(signOuts, 1);

  // The services the application gives.
  tab.avSettingsButton()->action();
  tab.supportButton()->action();
  tab.sendFeedbackButton()->action();
  EXPECT_EQ(preferences + support + feedback, 3);

  // The wallpaper chooser and the invite sheet over the main window.
  QWidget mainWindow;
  // The window has no parent, so window() returns the widget itself and the sheet's parent can be
  // compared with it directly.
  tab.mainViewController = &mainWindow;
  tab.show();
  tab.chatWallpaperButton()->action();
  ASSERT_TRUE(tab.wallpaperPopover());
  EXPECT_TRUE(tab.wallpaperPopover()->isVisible());
  tab.wallpaperPopover()->close();
  tab.inviteButton()->action();
  auto *sheet = qobject_cast<InviteViewController *>(tab.inviteSheet());
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->subdomain, std::optional<std::string>("acme"));
  EXPECT_EQ(sheet->parentWidget(), &mainWindow);
  sheet->reject();
}

// Of six replies only the first is an https address; the other five must open nothing and log a
// failure.
TEST_F(Account, AccountManagementOpensOnlyAnHttpsAddress) {
  // Replies as the core sends them: JSON texts, escapes decoded, not stripped.
  start({{"manage_account",
          {R"("https:\/\/accounts.example.com\/manage?a=1\u0026b=2")", R"("http://accounts.example.com/")",
           R"("file:///etc/passwd")", R"x("javascript:alert(1)")x", "null", ""}}});
  // The log serves as the result to check and also as the signal that a click has been dealt with.
  UiLogCapture log;
  AccountTabController tab(services());
  tab.viewModel = vm;
  for (int i = 0; i < 6; i++) {
    // The next click waits for the outcome of this one, so the replies are used up in the order
    // listed.
    tab.accountManagementButton()->action();
    ASSERT_TRUE(ui_pump([&] {
      // The success and failure messages both end in this phrase, so the count rises by one per
      // click whatever the outcome. The message logged at the click itself begins with a capital A
      // and does not match.
      const std::string text = log.text();
      size_t count = 0;
      for (size_t at = 0; (at = text.find(" account management", at)) != std::string::npos; at++) count++;
      return count == static_cast<size_t>(i + 1);
    })) << i;
  }
  std::vector<std::string> urls = openedUrls();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(QUrl(QString::fromStdString(urls[0])).query(QUrl::FullyDecoded).toStdString(), "a=1&b=2");
  const std::string text = log.text();
  EXPECT_NE(text.find("Successfully opened account management"), std::string::npos);
  size_t failures = 0;
  for (size_t at = 0; (at = text.find("Failed to open account management", at)) != std::string::npos; at++)
    failures++;
  EXPECT_EQ(failures, 5u);
}

// Follows two commands as far as the fake: the voicemail greeting, then the avatar with its path
// and crop.
TEST_F(Account, VoicemailAndAvatarReachTheCore) {
  start();
  AccountTabController tab(services());
  tab.viewModel = vm;
  tab.voicemailButton()->action();
  EXPECT_EQ(fake_recorded_texts(*fake, 1, "r['json']['action']").back(), "change_mailbox_greeting");

  temp_dir folder{"qz_avatar_"};
  const std::string photo = folder.path + "/me.jpg";
  // Wider than it is high, so that the crop needs an offset and a wrong centring would show.
  QImage picture(400, 300, QImage::Format_RGB32);
  picture.fill(Qt::darkCyan);
  ASSERT_TRUE(picture.save(QString::fromStdString(photo), "JPEG"));
  // A PNG picture under a JPEG name is no JPEG.
  const std::string fakeJpeg = folder.path + "/not.jpg";
  ASSERT_TRUE(picture.save(QString::fromStdString(fakeJpeg), "PNG"));

  // An alias of the field that the chooser lambda reads, so assigning to it sets the file for the
  // next click.
  std::string &chosen = chosenAvatar;
  chosen = "";
  tab.avatarButton()->action();  // cancelled
  // An empty path returns before the editor is asked to read anything, so there is nothing to wait
  // for.
  EXPECT_FALSE(tab.avatarEditor()->isVisible());
  chosen = fakeJpeg;
  // Capturing starts before the click, so the worker's message cannot be missed.
  UiLogCapture log;
  tab.avatarButton()->action();
  // Read off the GUI thread: a file that is no JPEG by its content opens no
  // editor, once its reading has ended.
  ASSERT_TRUE(ui_pump([&] { return log.text().find("Couldn't read the avatar picture: not a JPEG picture") != std::string::npos; }));
  EXPECT_FALSE(tab.avatarEditor()->isVisible());
  chosen = photo;
  tab.avatarButton()->action();
  // The picture is read off the GUI thread, so the editor opens some time after the click; the
  // wait ends after ten seconds at most.
  ASSERT_TRUE(QTest::qWaitFor([&] { return tab.avatarEditor()->isVisible(); }, 10000));
  EXPECT_EQ(tab.avatarEditor()->image.size(), QSize(400, 300));
  tab.avatarEditor()->acceptPressed();
  std::vector<std::string> sent = fake_recorded_texts(
      *fake, 2, "[r['json']['action'], r['json'].get('path'), r['json'].get('crop')]");
  ASSERT_EQ(sent.size(), 2u);
  // Index 0 is the voicemail command from above. The square of a 400 by 300 picture has side 300
  // and starts at x = (400 - 300) / 2 = 50, y = 0.
  EXPECT_EQ(sent[1], "[\"account_set_avatar\", \"" + photo + "\", {\"h\": 300, \"w\": 300, \"x\": 50, \"y\": 0}]");
}

}  // namespace
