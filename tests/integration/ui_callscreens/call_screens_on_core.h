#pragma once
// The call screens on a desktop session in front of the real core signed
// in to the stand-in service: the root models fed from the core, the call
// screens installed and the switchboard taking the calls. Session: the
// desktop session with the program's one application (the chat page's,
// for a suite that shows conversations).

#include <signal.h>

#include <QTest>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "phone/hollin/desktop/app/helpers/ModalAlert.h"
#include "phone/hollin/desktop/app/models/callviews/CallHelper.h"
#include "phone/hollin/desktop/app/models/callviews/SwitchboardViewModel.h"
#include "phone/hollin/desktop/app/view/calling/CallMainContentController.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"
#include "phone/hollin/desktop/app/view/calling/CallViewController.h"
#include "phone/hollin/desktop/app/view/calling/CallWindowController.h"
#include "phone/hollin/desktop/app/view/segues/SlideInSidebarAnimator.h"
#include "tests/support/ui_core_fixture.h"
#include "tests/support/ui_log_capture.h"
#include "tests/support/ui_pump.h"
#include "tests/support/ui_root_on_core.h"
#include "tests/support/ui_session_test.h"
#include "tests/support/ui_switchboard.h"

template <class Session>
class CallScreensOn : public Session {
 protected:
  using Session::core;
  using Session::data;
  using Session::root;
  using Session::service;
  std::vector<std::string> serviceArgs() const override { return scenarios; }
  // Runs with the core started, before the models meet it.
  virtual void beforeSignIn() {}
  // The switchboard over the signed-in application's models.
  virtual std::shared_ptr<SwitchboardViewModel> takeCalls(const std::shared_ptr<ApplicationModel> &app) {
    return switchboardIgnoringWarnings(app, callScreens());
  }
  void SetUp() override {
    Session::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    beforeSignIn();
    if (this->HasFatalFailure()) return;
    onCore.start();
    ASSERT_TRUE(turn([&] { return onCore.connected(); }, 60)) << "never signed in and connected";
    std::shared_ptr<ApplicationModel> app = onCore.root->applicationModel();
    ASSERT_TRUE(turn([&] { return app->audioModel->initialised; }, 30));
    board = takeCalls(app);
    CallHelper::shared().viewModel = board;
  }
  void TearDown() override {
    CallHelper::shared().viewModel = nullptr;
    board.reset();
    onCore.stop(core);
    if (core > 0) this->wait_exit(core);
    // The process fixture's end without its sweep of every child, which
    // would take the desktop session's server and manager with it.
    if (service.pid > 0) {
      kill(service.pid, SIGTERM);
      this->wait_exit(service.pid);
    }
    this->expect_no_client_violations();
    std::filesystem::remove_all(root);
  }
  // Turns the main queue until the condition holds, for at most `seconds`;
  // a condition that reads a file asks less often (`every`).
  bool turn(const std::function<bool()> &done, int seconds,
            std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
    return ui_pump(done, std::chrono::seconds(seconds), every);
  }
  bool recorded(const std::string &text, int seconds = 30) {
    return turn([&] { return !this->records(service, text).empty(); }, seconds, std::chrono::milliseconds(50));
  }
  // The lines of the core's log and the engine's that hold any of the
  // words, the last `limit` characters of them, for a failure.
  std::string logLinesWith(std::initializer_list<const char *> words, size_t limit) const {
    std::string found;
    for (const char *file : {"Logs/phone_log.txt", "Logs/vm.txt"})
      for (const std::string &line : split_lines(this->read_file(data / file)))
        for (const char *word : words)
          if (line.find(word) != std::string::npos) {
            found += line + "\n";
            break;
          }
    return found.size() > limit ? found.substr(found.size() - limit) : found;
  }
  CallWindowController &controller() { return static_cast<CallWindowController &>(*board->callWindow); }
  // The call window's picture, kept as `file`, with the bars brought as a
  // pointer over the window brings them, once they and any slide-over have
  // come to rest and what they moved is laid out.
  void callWindowPicture(const std::filesystem::path &file) {
    CallViewController *view = controller().content();
    view->mainContentController()->showToolbars();
    EXPECT_TRUE(turn(
        [&] {
          const QParallelAnimationGroup *slide = view->slideoverAnimator ? view->slideoverAnimator->animation() : nullptr;
          return !view->mainContentController()->barsMoving() &&
                 !(slide && slide->state() == QAbstractAnimation::Running);
        },
        10))
        << "the call window never came to rest for " << file;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    controller().window()->grab().save(QString::fromStdString(file.string()));
  }
  std::shared_ptr<CallViewModel> callIn(uint32_t state) {
    for (const auto &[id, vm] : board->callViewModels)
      if (vm->callInfo->state == state) return vm;
    return nullptr;
  }

  std::vector<std::string> scenarios = {"--answer-dials"};
  UiLogCapture log;
  UiRootOnCore onCore;
  std::shared_ptr<SwitchboardViewModel> board;
};

using CallScreensOnTheCore = CallScreensOn<UiSessionOn<UiCoreFixture>>;

// What a dial's alert said and offered; empty when none showed.
struct AlertSeen {
  QString text;
  QStringList buttons;
};

// Refusals shown in the program's alert for a refused command, as the
// program sets it up.
template <class Base>
class RefusalsShown : public Base {
 protected:
  std::shared_ptr<SwitchboardViewModel> takeCalls(const std::shared_ptr<ApplicationModel> &app) override {
    SwitchboardSeams seams;
    seams.showRefusal = [](const std::string &text) { runFailedCommandAlert(QString::fromStdString(text)); };
    return switchboardIgnoringWarnings(app, callScreens(), seams);
  }
  // The alert after `dial`: it runs its own loop, so it is read, pictured
  // as `picture` and answered from inside it.
  AlertSeen alertAfter(const std::function<void()> &dial, const std::string &picture) {
    AlertSeen seen;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box || !box->isVisible()) continue;
        answer.stop();
        seen.text = box->text();
        for (QAbstractButton *b : box->buttons())
          if (b->isVisible()) seen.buttons << b->text();
        box->grab().save(QString::fromStdString((UiSession::screens("ui_callscreens_core") / picture).string()));
        box->buttons().front()->click();
        return;
      }
    });
    answer.start(50);
    dial();
    this->turn([&] { return !seen.text.isEmpty(); }, 60);
    return seen;
  }
};
