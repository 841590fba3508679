#include "phone/hollin/desktop/app/shell/AppShell.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <string>
#include <thread>

#include "phone/common/datafolder/data_folder.h"
#include "phone/hollin/desktop/app/ecapi/EcapiAction.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/logger/Logger.h"
#include "phone/hollin/desktop/app/models/root/MainModel.h"
#include "phone/hollin/desktop/app/shell/AppOptions.h"
#include "phone/hollin/desktop/app/states/StateListener.h"

namespace {

constexpr int exitLoggerFailed = 43;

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

}  // namespace

int runApplication(int argc, char **argv) {
  AppOptions options;
  std::string error;
  if (!parseAppOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "quorvane-u: %s\n", error.c_str());
    return 2;
  }
  // Until the running instance listens for it, there is nothing to activate.
  if (options.activate) return 0;
  if (!hasDisplay()) {
    fprintf(stderr, "no display: set DISPLAY or WAYLAND_DISPLAY\n");
    return 1;
  }
  path base;
  path_init_cstr(&base, "Quorvane");
  path_set_base_dir(&base);
  int endSignals = blockEndSignals();
  if (!Logger::shared().openDefault()) {
    fprintf(stderr, "quorvane-u: cannot open its log\n");
    return exitLoggerFailed;
  }
  EcapiHttpHandler::shared().setPort(options.controlPort);
  logInfo("APP", "main", "quorvane-u starting, pid " + std::to_string(getpid()) + ", the core at " +
                             EcapiHttpHandler::shared().actionUrl());
  if (options.dialUrl) {
    logInfo("APP", "main", "Dial URL given: " + uriSummary(JsonValue(*options.dialUrl)));
  }

  QApplication app(argc, argv);
  applyLightAppearance();
  // Closing the last window does not end the program: the supervisor does.
  app.setQuitOnLastWindowClosed(false);
  QSocketNotifier notifier(endSignals, QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    signalfd_siginfo info{};
    if (read(endSignals, &info, sizeof info) == sizeof info)
      logInfo("APP", "main", "Received signal " + std::to_string(info.ssi_signo) + ", ending");
    app.exit(0);
  });
  // The one listener, never released: its thread blocks in the long-poll
  // for the life of the process and is not waited for at the end.
  auto *listener = new StateListener(std::make_shared<MainModel>(), EcapiHttpHandler::shared());
  std::thread stateThread([listener] {
    pthread_setname_np(pthread_self(), "state");
    listener->listen();
  });
  stateThread.detach();
  int status = app.exec();
  logInfo("APP", "main", "quorvane-u ends with status " + std::to_string(status));
  Logger::shared().flush();
  close(endSignals);
  return status;
}
