#include "phone/hollin/desktop/app/shell/AppShell.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <optional>
#include <string>

#include "phone/common/buildinfo/build_info.h"
#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/desktop/app/displaysleep/DisplaySleepPreventer.h"
#include "phone/hollin/desktop/app/ecapi/EcapiAction.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "phone/hollin/desktop/app/shell/CpuDrawnGl.h"
#include "phone/hollin/desktop/app/shell/ModelAlerts.h"
#include "phone/hollin/desktop/app/webview/ChatScheme.h"
#include "phone/hollin/desktop/app/activate/AppOptions.h"
#include "phone/hollin/desktop/app/shell/InstanceSocket.h"
#include "phone/hollin/desktop/app/view/calling/CallScreens.h"

namespace {

// SIGINT and SIGTERM are read from a descriptor on the event loop, so the
// loop ends in order instead of inside a handler. Blocked before any
// thread starts, so no thread takes them.
int blockEndSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The call screens keep the display awake through the desktop's service.
CallScreenSeams programCallScreens(std::shared_ptr<QZPermissions> permissions, std::function<void()> inviteSheet) {
  CallScreenSeams screens;
  screens.permissions = std::move(permissions);
  screens.inviteSheet = std::move(inviteSheet);
  screens.displayAwake.prevent = [](QObject *sender, const std::string &reason) {
    DisplaySleepPreventer::shared().preventDisplaySleep(sender, QString::fromStdString(reason));
  };
  screens.displayAwake.allow = [](QObject *sender) { DisplaySleepPreventer::shared().allowDisplaySleep(sender); };
  return screens;
}

}  // namespace

int runApplication(int argc, char **argv) {
  AppOptions options;
  std::string error;
  if (!parseAppOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "quorvane-u: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(appUsage, stdout);
    return 0;
  }
  if (options.version) {
    printf("%s\n", build_stamp());
    return 0;
  }
  // A second start hands over to the running one, before any log or window.
  if (options.activate) return runActivateClient(instanceSocketPath(), options.dialUrl);
  if (!hasDisplay()) {
    fprintf(stderr, "no display: set DISPLAY or WAYLAND_DISPLAY\n");
    return 1;
  }
  path base;
  path_init_cstr(&base, "Quorvane");
  path_set_base_dir(&base);
  int endSignals = blockEndSignals();
  const std::string appFolder = Logger::applicationSupportDirectory();
  if (!Logger::shared().setUpLogFile(options.logToStderr, appFolder)) return Logger::exitLogFailed;
  EcapiHttpHandler::shared().setPort(options.controlPort);
  EcapiHttpHandler::shared().takeClientToken();
  logInfo("APP", "main", "quorvane-u starting, pid " + std::to_string(getpid()) + ", the core at " +
                             EcapiHttpHandler::shared().actionUrl());
  if (options.dialUrl) {
    logInfo("APP", "main", "Dial URL given: " + uriSummary(*options.dialUrl));
  }

  // The chats tab's page: its scheme and the web engine's shared contexts
  // must be set up before the application object exists.
  registerChatScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  std::optional<CpuDrawnGlLeftOut> cpuDrawnGl(std::in_place);
  QApplication app(argc, argv);
  if (cpuDrawnGl->leftOut()) logInfo("APP", "main", "GL here would be drawn by the processor: the interface draws without it");
  cpuDrawnGl.reset();
  // The name dialogs without a title of their own carry, and the one the
  // desktop adds to each window's title.
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Quorvane"));
  applyLightAppearance();
  // Closing the last window does not end the program: the supervisor does.
  app.setQuitOnLastWindowClosed(false);
  QSocketNotifier notifier(endSignals, QSocketNotifier::Read);
  // A signal read while start-up handles events (the start-up window's
  // showing) comes before the loop that exit() ends: the loop is not run.
  bool ending = false;
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    signalfd_siginfo info{};
    if (read(endSignals, &info, sizeof info) == sizeof info)
      logInfo("APP", "main", "Received signal " + std::to_string(info.ssi_signo) + ", ending");
    ending = true;
    app.exit(0);
  });
  int status = 0;
  {
    QMainWindow *startup = AppDelegate::showStartupWindow();
    // One permissions object for the screens and the call windows, its
    // alerts shown by the shell.
    auto permissions = std::make_shared<QZPermissions>(runPermissionAlert);
    ShellScreenSeams screens;
    screens.permissions = permissions;
    AppDelegate delegate(appFolder.empty() ? std::string() : appFolder + "ui_settings.ini", startup,
                         std::move(screens));
    InstanceServer instance([&delegate](const ActivateRequest &request) {
      delegate.reopen();
      if (request.uri) delegate.handleGetURLEvent(request.uri);
    });
    instance.listen(instanceSocketPath());
    // The switchboard that sign-in makes asks for its windows at once.
    ApplicationSeams seams;
    seams.switchboard.windows = callScreens(programCallScreens(permissions, delegate.inviteSheet()));
    delegate.launch(std::move(seams));
    if (options.dialUrl) delegate.handleGetURLEvent(options.dialUrl);
    if (!ending) status = app.exec();
  }
  logInfo("APP", "main", "quorvane-u ends with status " + std::to_string(status));
  Logger::shared().flush();
  close(endSignals);
  return status;
}
