// The widget gallery: one window with every control of the widget kit on a
// private X server with a window manager, driven with real (synthesised)
// mouse input. Each control and state is kept as a screenshot taken from
// the X server, and the colours and places the controls promise are read
// back from those pixels.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include "phone/hollin/desktop/app/helpers/L10n.h"
#include "phone/hollin/desktop/app/helpers/StaticFormatter.h"
#include "phone/hollin/desktop/app/helpers/UrlOpener.h"
#include "phone/hollin/desktop/app/view/customviews/AvatarView.h"
#include "phone/hollin/desktop/app/view/customviews/BoxButton.h"
#include "phone/hollin/desktop/app/view/customviews/MultiCellPicker.h"
#include "phone/hollin/desktop/app/view/customviews/MultiViewContainer.h"
#include "phone/hollin/desktop/app/view/customviews/SlideToggleSwitch.h"
#include "phone/hollin/desktop/app/view/segues/ContainerSegue.h"
#include "phone/hollin/desktop/app/view/segues/SlideInSidebarAnimator.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_reply_mutation.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/ui_widget_app.h"
#include "tests/support/wait.h"
#include "ui_StaticFormatterForm.h"

namespace {

// Fixture that gives each test a fresh 640 by 480 window. The tests build their controls as
// descendants of it, drive them with QTest events, and read the result back through shot and
// shows. Both work in the widget's own coordinates, so a control can move in the window without
// its expected pixels changing.
class Gallery : public UiSessionTest {
 protected:
  void SetUp() override {
    UiSessionTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here.
    // After a skip the window stays null and the test body does not run.
    if (IsSkipped()) return;
    window = std::make_unique<QWidget>();
    window->resize(640, 480);
  }
  // Destroying the window also deletes the controls parented to it, which is why the tests create
  // them with plain new and do not delete them.
  void TearDown() override { window.reset(); }
  bool showExposed() { return UiSessionTest::showExposed(*window); }
  // A point relative to the widget's top left corner, the colour wanted there, and the tolerance
  // handed to ui_near. Blended colours below use a slack of 4 to leave room for rounding.
  struct Pixel {
    QPoint at;
    QColor colour;
    int slack = 3;
  };
  // What the X server shows of a widget, saved under the state's name. The
  // server may show a frame late on a busy machine: with pixels given, it
  // is taken again until they show, within the test limit.
  QImage shot(QWidget *widget, const std::string &state, const std::vector<Pixel> &expected = {}) {
    QImage image;
    // Takes one picture and tells whether it matches. Events are processed first so that pending
    // paints can go out, and the place is worked out again each time in case the layout moved.
    // With no pixels given the loop has nothing to reject and the answer is true.
    auto grab = [&] {
      QCoreApplication::processEvents();
      // mapTo needs the window to be an ancestor of the widget, so a parentless widget cannot be
      // passed to shot.
      QPoint at = widget->mapTo(window.get(), QPoint(0, 0));
      image = window->screen()
                  ->grabWindow(window->winId(), at.x(), at.y(), widget->width(), widget->height())
                  .toImage();
      for (const Pixel &p : expected)
        if (!ui_near(image.pixelColor(p.at), p.colour, p.slack)) return false;
      return true;
    };
    if (expected.empty()) {
      // The "&& false" keeps the condition from ever holding, so the wait runs its full 50 ms and
      // keeps processing events. The grab after it is the picture that is kept.
      wait_until([&] { return grab() && false; }, std::chrono::milliseconds(50), std::chrono::milliseconds(10));
      grab();
    } else {
      // The result is dropped on purpose: on a timeout the last picture is still saved and
      // returned, and shows then reports which pixels differ.
      wait_until(grab, test_wait_limit, std::chrono::milliseconds(20));
    }
    image.save(QString::fromStdString((UiSession::screens("widget_gallery") / (state + ".png")).string()));
    return image;
  }
  // Whether the widget comes to show the pixels.
  bool shows(QWidget *widget, const std::string &state, const std::vector<Pixel> &expected) {
    // shot does not say whether it matched, so the pixels are compared again on the picture it
    // returned. Each mismatch is reported with its place and both colours, rather than stopping at
    // the first one.
    QImage image = shot(widget, state, expected);
    bool all = true;
    for (const Pixel &p : expected) {
      const bool ok = ui_near(image.pixelColor(p.at), p.colour, p.slack);
      EXPECT_TRUE(ok) << state << ": " << image.pixelColor(p.at).name().toStdString() << " at " << p.at.x() << ","
                      << p.at.y() << ", expected " << p.colour.name().toStdString();
      all &= ok;
    }
    return all;
  }
  std::unique_ptr<QWidget> window;
};

TEST_F(Gallery, BoxButtonsOnScreen) {
  UiLogCapture log;
  auto *button = new BoxButton(window.get());
  button->setObjectName("galleryButton");
  button->setGeometry(20, 20, 120, 40);
  button->setFillColor(QColor(0, 127, 199));
  button->setCornerRadius(6);
  auto *label = new QLabel("Save", button);
  label->setTextFormat(Qt::PlainText);
  label->setGeometry(40, 10, 60, 20);
  button->setApplyMaskWhenPressed(true);
  button->setDisabledAlphaValue(0.5);
  int runs = 0, disabledRuns = 0;
  button->action = [&] { runs++; };
  button->disabledAction = [&] { disabledRuns++; };
  ASSERT_TRUE(showExposed());

  // The point (10, 30) lies left of the label, which starts at x = 40, and inside the rounded
  // corners, so it reads plain fill.
  EXPECT_TRUE(shows(button, "box_button_idle", {{{10, 30}, QColor(0, 127, 199)}}));
  // Pressed without release, so the mask stays up for the picture. Black at 0.15 leaves 0.85 of
  // each channel: 127 becomes about 108 and 199 about 169.
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(10, 10));
  // The press mask (black at 0.15) darkens the fill while held.
  EXPECT_TRUE(shows(button, "box_button_pressed", {{{10, 30}, QColor(0, 108, 169), 4}}));
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(shows(button, "box_button_released", {{{10, 30}, QColor(0, 127, 199)}}));
  // Let go outside: nothing.
  QTest::mousePress(button, Qt::LeftButton, {}, QPoint(10, 10));
  // Positions are relative to the button, so (300, 300) is well outside its 120 by 40 area. The
  // press began inside, yet the action must not run and the count stays at 1.
  QTest::mouseRelease(button, Qt::LeftButton, {}, QPoint(300, 300));
  EXPECT_EQ(runs, 1);
  // A disabled button still answers a click, but through disabledAction. With alpha 0.5 over a
  // window colour near 240, the fill (0, 127, 199) comes out near (120, 183, 219).
  button->setEnabled(false);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(disabledRuns, 1);
  // Half the fill over the window colour.
  EXPECT_TRUE(shows(button, "box_button_disabled", {{{10, 30}, QColor(120, 183, 219), 4}}));
  // Of the completed click, the abandoned press and the click while disabled, just one may be
  // logged as a user action.
  int lines = 0;
  for (const UiLogLine &l : log.lines()) lines += l.tag == "USERACTION";
  EXPECT_EQ(lines, 1);

  auto *toggle = new BoxToggleButton(window.get());
  toggle->setGeometry(160, 20, 120, 40);
  toggle->setCornerRadius(20);
  toggle->toggleColors = ColourPair{QColor(76, 217, 100), QColor(200, 200, 200)};
  auto *text = new QLabel(toggle);
  text->setGeometry(30, 10, 80, 20);
  toggle->associatedTextField = text;
  toggle->textOn = "On";
  toggle->textOff = "Off";
  toggle->setState(false);
  // A child added to a window that is already visible stays hidden until it is shown itself.
  toggle->show();
  shot(toggle, "toggle_off");
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_TRUE(toggle->state());
  // With radius 20 on a width of 120, the top edge is straight from x = 20 to 100. The point (60,
  // 3) is on that stretch and above the label, which starts at y = 10.
  EXPECT_TRUE(shows(toggle, "toggle_on", {{{60, 3}, QColor(76, 217, 100)}}));
}

TEST_F(Gallery, AvatarsPickerAndSwitchOnScreen) {
  temp_dir folder("gallery_");
  QImage picture(80, 80, QImage::Format_RGB32);
  picture.fill(QColor(230, 120, 20));
  // Blue on the left half and orange on the right, so that the later check of one point on each
  // side shows the picture is drawn whole and the right way round.
  for (int y = 0; y < 80; y++)
    for (int x = 0; x < 40; x++) picture.setPixelColor(x, y, QColor(20, 120, 230));
  const std::string path = folder.path + "/picture.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(path)));

  // The signed-in user's avatar as the real core writes its account part;
  // its picture comes from the avatar cache after the view is shown.
  InPlaceReply account(goldenReply("state/account_signed_in_idle.json"));
  std::shared_ptr<Avatar> own = Avatar::fromJson(JsonObjectView(account).find("avatar"));
  ASSERT_TRUE(own);
  // The id is dereferenced below as the key into the avatar cache, so the test stops here if the
  // account has none.
  ASSERT_TRUE(own->targetId());
  ASSERT_EQ(own->initials(), "AE");
  struct Shown {
    uint32_t type;
    uint32_t colour;
    std::optional<uint32_t> presence;
    int size;
  } shown[] = {{3, 0x8e44ad, 3, 64}, {2, 0x27ae60, 4, 44}, {10, 0xc0392b, std::nullopt, 64}};
  std::vector<AvatarView *> views;
  auto *initials = new AvatarView(window.get());
  initials->setGeometry(20, 20, 44, 44);
  initials->setPresence(2);
  initials->setAvatar(Avatar::create(own->type(), own->colour(), own->initials(), std::nullopt));
  views.push_back(initials);
  // Each view is placed 20 pixels after the one before: 84, then 84 + 64 + 20 = 168, then 232,
  // which leaves 316 for the view with the picture.
  int x = 84;
  for (const Shown &s : shown) {
    auto *view = new AvatarView(window.get());
    view->setGeometry(x, 20, s.size, s.size);
    view->setDrawBorder(s.type == 3);
    view->setPresence(s.presence);
    view->setAvatar(Avatar::create(s.type, s.colour, "", std::nullopt));
    views.push_back(view);
    x += s.size + 20;
  }
  // This shares the same object and does not copy it, so the refresh below acts on the very avatar
  // the view was given.
  std::shared_ptr<Avatar> withPicture = own;
  auto *pictured = new AvatarView(window.get());
  pictured->setGeometry(x, 20, 64, 64);
  pictured->setAvatar(withPicture);

  auto *picker = new MultiCellPicker(window.get());
  picker->setGeometry(20, 120, 200, 30);
  picker->cellValues = QStringList{"M", "T", "W", "T", "F", "S", "S"};
  // Set before the cells are loaded. With a minimum of one, cell 0 counts as selected although
  // nothing clicks it, as the set {0, 3, 5} shows after clicks on 3 and 5 alone.
  picker->minimumSelected = 1;
  picker->reloadCells();
  auto *sw = new SlideToggleSwitch(window.get());
  sw->setGeometry(260, 120, 52, 28);
  ASSERT_TRUE(showExposed());

  EXPECT_TRUE(shows(views[0], "avatar_initials", {{{4, 22}, QColor(0x33, 0x66, 0x99)}, {{38, 38}, QColor(0x4c, 0xd9, 0x64)}}));
  shot(views[1], "avatar_group_border");
  shot(views[2], "avatar_meeting_dnd");
  shot(views[3], "avatar_permanent_meeting");
  EXPECT_TRUE(shows(pictured, "avatar_before_picture", {{{6, 32}, QColor(0x33, 0x66, 0x99)}}));
  // The cache entry must be there before refresh is called, since the refreshed view is expected
  // to show the picture from it.
  AvatarCache::shared().store(*own->targetId(), AvatarDetails{path});
  withPicture->refresh();
  ASSERT_TRUE(pump([&] { return pictured->updateCount() == 2; }));
  EXPECT_TRUE(shows(pictured, "avatar_with_picture", {{{12, 32}, QColor(20, 120, 230)}, {{52, 32}, QColor(230, 120, 20)}}));
  // Checked again once the picture is on screen: a single refresh must not set off further
  // updates.
  EXPECT_EQ(pictured->updateCount(), 2);
  // The cache is shared by the whole process, so the entry is cleared before the temporary folder
  // holding the picture goes away.
  AvatarCache::shared().store(*own->targetId(), std::nullopt);

  shot(picker, "picker_minimum");
  QTest::mouseClick(picker->cellViews()[3], Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseClick(picker->cellViews()[5], Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(picker->selectedCells(), (std::set<int>{0, 3, 5}));
  // Cells are 23 pixels apart, so cell 3 starts at x = 69 and is read at 72, near its corner and
  // away from the letter. Cell 1, read at 26, was not clicked and must still be white.
  EXPECT_TRUE(shows(picker, "picker_selected", {{{3 * 23 + 3, 3}, QColor(59, 68, 73)}, {{1 * 23 + 3, 3}, QColor(Qt::white)}}));
  picker->setPickerEnabled(false);
  shot(picker, "picker_disabled");

  shot(sw, "switch_initial");
  QTest::mouseClick(sw, Qt::LeftButton, {}, QPoint(10, 10));
  // Paused, the animation no longer follows the clock, so a slow grab cannot change the state
  // pictured. Setting the time by hand then gives the halfway state at 250 and the end state at
  // 500.
  sw->animation()->pause();
  sw->animation()->setCurrentTime(250);
  shot(sw, "switch_half_on");
  sw->animation()->setCurrentTime(500);
  EXPECT_TRUE(shows(sw, "switch_on", {{{8, 14}, QColor(76, 217, 100)}}));
  QTest::mouseClick(sw, Qt::LeftButton, {}, QPoint(10, 10));
  sw->animation()->setCurrentTime(500);
  // Off is read near the right end at x = 44, while on was read near the left end at x = 8: in
  // each state that is the side where the track's colour shows.
  EXPECT_TRUE(shows(sw, "switch_off", {{{44, 14}, QColor(228, 229, 232), 4}}));
}

// A page of one flat colour that counts didAttach calls, so a test can tell from pixels which page
// is up and from the counter how often it was attached.
class Page : public QWidget, public QZMultiViewProtocol {
 public:
  explicit Page(const QColor &colour) {
    // A plain child widget does not paint its own background, so without this the palette colour
    // set below would not reach the screen.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, colour);
    setPalette(p);
  }
  void didAttach() override { attached++; }
  int attached = 0;
};

TEST_F(Gallery, ContainerSeguesAndSidebarOnScreen) {
  auto *container = new QZMultiViewContainer(window.get());
  container->setGeometry(20, 20, 200, 120);
  auto *chats = new Page(QColor(200, 230, 255));
  auto *calls = new Page(QColor(255, 230, 200));
  container->addViewController("chats", chats);
  container->addViewController("calls", calls);
  container->setViewController("chats");
  auto *stack = new QStackedWidget(window.get());
  stack->setGeometry(240, 20, 200, 120);
  QWidget *red = ui_solid(Qt::red);
  stack->addWidget(red);
  auto *presenting = ui_solid(Qt::white, window.get());
  presenting->setGeometry(20, 180, 400, 280);
  ASSERT_TRUE(showExposed());

  EXPECT_TRUE(shows(container, "container_chats", {{{100, 60}, QColor(200, 230, 255)}}));
  container->setViewController("calls");
  // Growing to 220 by 140 just reaches the stack at x = 240 without covering it. The point (215,
  // 135) read next lies outside the old 200 by 120 area, so it shows the page's colour only if the
  // page grew with its container.
  container->resize(220, 140);
  EXPECT_TRUE(shows(container, "container_calls", {{{215, 135}, QColor(255, 230, 200)}}));
  EXPECT_EQ(calls->attached, 1);

  ContainerSegue fade("fade", red, ui_solid(Qt::blue));
  ASSERT_TRUE(fade.perform());
  // Held at a fixed time while the X server's picture is taken.
  fade.animation()->pause();
  fade.animation()->setCurrentTime(ContainerSegue::durationMs / 2);
  // Half of red over half of blue gives about 127.5 in both channels, hence (128, 0, 127) with
  // some slack.
  EXPECT_TRUE(shows(stack, "segue_crossfade_half", {{{100, 60}, QColor(128, 0, 127), 4}}));
  bool faded = false;
  // Connected while the animation is still paused, so the signal cannot fire before anyone
  // listens. The slide below starts from the stack's current widget, so the fade has to be over by
  // then.
  QObject::connect(&fade, &ContainerSegue::finished, [&] { faded = true; });
  fade.animation()->resume();
  ASSERT_TRUE(pump([&] { return faded; }));
  SlideLeftSegue slide("slide", stack->currentWidget(), ui_solid(Qt::green));
  ASSERT_TRUE(slide.perform());
  slide.animation()->pause();
  slide.animation()->setCurrentTime(ContainerSegue::durationMs / 2);
  // Halfway across a width of 200 the boundary is at x = 100: the outgoing blue page still covers
  // x = 50 and the incoming green one already covers x = 150.
  EXPECT_TRUE(shows(stack, "segue_slide_left_half", {{{50, 60}, QColor(Qt::blue)}, {{150, 60}, QColor(Qt::green)}}));

  QWidget *sidebar = ui_solid(QColor(250, 250, 210));
  // Only the width matters here: the checks at y = 100 find the sidebar far below its height of
  // 10, so the animator must stretch it.
  sidebar->resize(150, 10);
  SlideInSidebarAnimator animator(false, false);
  animator.animatePresentation(sidebar, presenting);
  animator.animation()->pause();
  animator.animation()->setCurrentTime(SlideInSidebarAnimator::durationMs / 2);
  // At half time about 75 of the 150 pixels are in view, which covers x = 30. White has dropped to
  // 204, a fifth darker, and the finished state below reads 153, two fifths darker.
  EXPECT_TRUE(shows(presenting, "sidebar_half", {{{30, 100}, QColor(250, 250, 210)}, {{300, 100}, QColor(204, 204, 204)}}));
  animator.animation()->resume();
  // The dismiss callback being set is the sign that the presentation has ended. After that x =
  // 140, close to the sidebar's full width, must show it too.
  ASSERT_TRUE(pump([&] { return animator.callDismissOnViewController != nullptr; }));
  EXPECT_TRUE(shows(presenting, "sidebar_in", {{{140, 100}, QColor(250, 250, 210)}, {{300, 100}, QColor(153, 153, 153)}}));
  // The backdrop takes the click: the screen behind it hears nothing.
  QTest::mouseClick(animator.clickAbsorberView(), Qt::LeftButton, {}, QPoint(300, 100));
  EXPECT_EQ(sidebar->parentWidget(), nullptr);
  EXPECT_TRUE(shows(presenting, "sidebar_dismissed", {{{300, 100}, QColor(Qt::white)}}));
  // Dismissal left the sidebar without a parent, so the window will not delete it and the test has
  // to.
  delete sidebar;
}

TEST_F(Gallery, DesignerFormInTheApplicationsEnglishTexts) {
  // The application's own tables, with the sign-in screen's texts that
  // screen's tables will bring.
  StringTables tables = StringTables::fromResources({"en"});
  tables.user = {{"login_welcome", "Welcome back"},
                 {"login_title", "Sign in <b>now</b>"},
                 {"login_email", "Email address"},
                 {"login_terms", "I accept the <u>terms & conditions</u>"},
                 {"about_url_terms", "https://example.test/terms?a=1&b=2"}};
  // The tables are global to the process, so they must be in place before localize runs and are
  // put back at the end of the test.
  l10n::useTables(tables);
  std::vector<QUrl> opened;
  // Records each address instead of opening it and reports success, so the test can compare
  // exactly what was let through.
  const UrlOpener opener([&](const QUrl &url) {
    opened.push_back(url);
    return true;
  });
  // Capture starts before localize, because the message about the missing key, looked for at the
  // end, is logged while the form is being translated.
  UiLogCapture log;
  Ui::StaticFormatterForm form;
  auto *screen = new QWidget(window.get());
  form.setupUi(screen);
  auto *menu = new QMenu(screen);
  // The second item has no object name and the third has one again, which tests where translation
  // stops: "First" becomes "Today" while "Third" keeps its text despite its identifier.
  menu->addAction("First")->setObjectName("date_today");
  menu->addAction("Second");
  menu->addAction("Third")->setObjectName("date_tomorrow");
  form.popUp->setMenu(menu);
  StaticFormatter(screen, opener).localize();
  ASSERT_TRUE(showExposed());
  shot(screen, "static_formatter_form");

  EXPECT_EQ(form.nestedTitle->text(), "Welcome back");
  EXPECT_EQ(form.title->text(), "Sign in <b>now</b>");
  // Plain text format makes the tags in the translated title appear as written instead of turning
  // it bold.
  EXPECT_EQ(form.title->textFormat(), Qt::PlainText);
  EXPECT_EQ(form.email->placeholderText(), "Email address");
  EXPECT_EQ(form.untranslated->text(), "Left as drawn");
  // Dialog words from the Base table by their drawn titles.
  EXPECT_EQ(form.okButton->text(), "OK");
  EXPECT_EQ(form.cancelButton->text(), "Cancel");
  // Menu items up to the first without an identifier.
  EXPECT_EQ(menu->actions()[0]->text(), "Today");
  EXPECT_EQ(menu->actions()[2]->text(), "Third");
  // The marked part of the terms links through the opener only.
  EXPECT_NE(form.terms->text().indexOf("terms &amp; conditions</a>"), -1) << form.terms->text().toStdString();
  const QString href = "https://example.test/terms?a=1&b=2";
  // Emitting the signal stands in for a click on the link. The second address has a script scheme
  // and must not reach the opener, so the record holds the first one alone.
  emit form.terms->linkActivated(href);
  emit form.terms->linkActivated("javascript:alert(1)");
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl(href)});
  bool missing = false;
  for (const UiLogLine &l : log.lines())
    missing |= l.tag == "FORMATTER" && l.message == "No text for key login_not_in_any_table";
  EXPECT_TRUE(missing) << log.text();
  // The screen's labels hold the opener; they go before it does.
  delete screen;
  l10n::useTables(StringTables::fromResources({"en"}));
}

}  // namespace
