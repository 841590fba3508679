// The user interface's start and hand-over on a private desktop session
// (Xvfb, openbox): the time from exec of quorvane-u to its start-up window
// mapped and managed, beside the peer, a bare Qt Widgets program (this
// benchmark again, with --bare-window) mapping one window of the same size;
// and the time from exec of "quorvane-u --activate" to the running
// program's window being the active one, beside xdotool activating the same
// window. No core runs: the start-up window stays. Each iteration is timed
// by polling the window manager's lists every millisecond.
// And the main thread's longest stall (a 5 ms timer's longest gap) while
// the sign-in window follows a state that changes 100 times a second for
// 30 s, beside the same probe over an idle event loop for as long.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/main_thread_probe.h"
#include "phone/hollin/desktop/app/ecapi/EcapiHttpHandler.h"
#include "phone/hollin/desktop/app/helpers/Appearance.h"
#include "phone/hollin/desktop/app/shell/AppDelegate.h"
#include "phone/hollin/desktop/app/states/State.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ui_session.h"
#include "tests/support/web_engine_environment.h"

// After every other header: Xlib's macros clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path self() { return std::filesystem::read_symlink("/proc/self/exe"); }
// The release tree's programs, beside its bench/ folder.
std::string program(const char *name) { return (self().parent_path().parent_path() / "bin" / name).string(); }

pid_t spawn(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// The window manager's view of the display.
class Desktop {
 public:
  explicit Desktop(const std::string &display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    // A window may go between the list and the question about it.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
    root_ = DefaultRootWindow(d_);
    clients_ = XInternAtom(d_, "_NET_CLIENT_LIST", False);
    pid_ = XInternAtom(d_, "_NET_WM_PID", False);
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
  }
  ~Desktop() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // The managed, viewable window of a process; 0 when there is none yet.
  Window windowOf(pid_t pid) {
    for (Window w : windows(root_, clients_)) {
      std::vector<unsigned long> owner = cardinals(w, pid_, XA_CARDINAL);
      XWindowAttributes a{};
      if (!owner.empty() && static_cast<pid_t>(owner[0]) == pid && XGetWindowAttributes(d_, w, &a) &&
          a.map_state == IsViewable)
        return w;
    }
    return 0;
  }
  Window active() {
    std::vector<Window> w = windows(root_, active_);
    return w.empty() ? 0 : w[0];
  }
  // As a pager asks the manager to activate a window.
  void requestActive(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = active_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d_);
  }

 private:
  std::vector<unsigned long> cardinals(Window w, Atom property, Atom type) {
    Atom actual;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
      auto *values = reinterpret_cast<unsigned long *>(data);
      out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }
  std::vector<Window> windows(Window w, Atom property) {
    std::vector<unsigned long> v = cardinals(w, property, XA_WINDOW);
    return {v.begin(), v.end()};
  }
  Display *d_;
  Window root_ = 0;
  Atom clients_ = 0, pid_ = 0, active_ = 0;
};

struct Session {
  Session() {
    // The program's files go to a folder of the benchmark's own.
    setenv("HOME", home.path.c_str(), 1);
    setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    // The chat page's engine, on a machine without GPU and perhaps as root.
    web_engine_test_environment();
    if (session.ready()) desktop = std::make_unique<Desktop>(getenv("DISPLAY"));
  }
  bool ready() const { return desktop && desktop->ok(); }
  temp_dir home{"ui_start_bench"};
  UiSession session;
  std::unique_ptr<Desktop> desktop;
};

Session &session() {
  static Session s;
  return s;
}

// Polls every millisecond until done(), for at most 10 s; the seconds taken,
// or a negative number after the limit.
double until(const std::function<bool()> &done, Clock::time_point from) {
  while (!done()) {
    if (Clock::now() - from > std::chrono::seconds(10)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(Clock::now() - from).count();
}

void execToWindow(benchmark::State &state, const std::vector<std::string> &command) {
  Session &s = session();
  if (!s.ready()) return state.SkipWithError("no Xvfb, openbox or session bus");
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    pid_t pid = spawn(command);
    double taken = until([&] { return s.desktop->windowOf(pid) != 0; }, start);
    end(pid);
    if (taken < 0) return state.SkipWithError("no window within 10 s");
    state.SetIterationTime(taken);
  }
}

void BM_ExecToStartupWindow(benchmark::State &state) {
  execToWindow(state, {program("quorvane-u"), "--control-port", "1"});
}
BENCHMARK(BM_ExecToStartupWindow)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExecToBareQtWindow(benchmark::State &state) { execToWindow(state, {self().string(), "--bare-window"}); }
BENCHMARK(BM_ExecToBareQtWindow)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The program's window taken from the front by another, then given back by
// the command; the time from its exec to the program's window active.
void activation(benchmark::State &state, const std::function<std::vector<std::string>(Window)> &command) {
  Session &s = session();
  if (!s.ready()) return state.SkipWithError("no Xvfb, openbox or session bus");
  pid_t ui = spawn({program("quorvane-u"), "--control-port", "1"});
  pid_t other = spawn({self().string(), "--bare-window"});
  Window ours = 0, theirs = 0;
  until([&] { return (ours = s.desktop->windowOf(ui)) && (theirs = s.desktop->windowOf(other)); }, Clock::now());
  for (auto _ : state) {
    if (!ours || !theirs) break;
    s.desktop->requestActive(theirs);
    if (until([&] { return s.desktop->active() == theirs; }, Clock::now()) < 0) break;
    Clock::time_point start = Clock::now();
    pid_t caller = spawn(command(ours));
    double taken = until([&] { return s.desktop->active() == ours; }, start);
    waitpid(caller, nullptr, 0);
    if (taken < 0) break;
    state.SetIterationTime(taken);
  }
  end(other);
  end(ui);
  if (state.iterations() < state.max_iterations) state.SkipWithError("the window never became active");
}

void BM_ActivateToActiveWindow(benchmark::State &state) {
  activation(state, [](Window) { return std::vector<std::string>{program("quorvane-u"), "--activate"}; });
}
BENCHMARK(BM_ActivateToActiveWindow)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_XdotoolActivate(benchmark::State &state) {
  activation(state, [](Window w) {
    return std::vector<std::string>{"/usr/bin/xdotool", "windowactivate", std::to_string(w)};
  });
}
BENCHMARK(BM_XdotoolActivate)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// The longest stall over 30 s, the model handed the next document every
// 10 ms when tick does so.
double longestStall(const std::function<void(int)> &tick, double *busiestMs) {
  int n = 0;
  QTimer documents;
  documents.setInterval(10);
  documents.setTimerType(Qt::PreciseTimer);
  QObject::connect(&documents, &QTimer::timeout, [&] { tick(n++); });
  documents.start();
  return longestMainThreadGap([] { return true; }, 30000, 0, busiestMs);
}

void stall(benchmark::State &state, bool changing) {
  Session &s = session();
  if (!s.ready()) return state.SkipWithError("no Xvfb, openbox or session bus");
  static int argc = 1;
  static char name[] = "ui_start_bench";
  static char *argv[] = {name, nullptr};
  static QApplication *app = [] {
    auto *a = new QApplication(argc, argv);
    applyLightAppearance();
    return a;
  }();
  (void)app;
  // Nothing listens on the port: the windows see only these documents.
  EcapiHttpHandler::shared().setPort(1);
  AppDelegate delegate((s.home.path + "/ui_settings.ini"));
  delegate.launch();
  // The e-mail page; then the core's activity and its counters move on
  // with every document, as while the user waits for the code.
  auto document = [&](int n) {
    auto doc = std::make_shared<State>();
    doc->counter = n + 1;
    doc->provisioning.counter = n + 1;
    doc->provisioning.pasta.page = 2;
    doc->provisioning.pasta.networkStatus = n % 2;
    doc->setup.counter = n + 1;
    delegate.mainModel->consumeState(doc);
  };
  document(0);
  for (auto _ : state) {
    double busiest = 0;
    double worst = longestStall(changing ? std::function<void(int)>([&](int n) { document(n + 1); })
                                         : std::function<void(int)>([](int) {}),
                                &busiest);
    state.SetIterationTime(30);
    state.counters["max_stall_ms"] = worst;
    state.counters["max_busy_ms"] = busiest;
    state.counters["over_16ms"] = worst > 16.0 ? 1 : 0;
  }
}

void BM_StallWhileTheStateChanges(benchmark::State &state) { stall(state, true); }
BENCHMARK(BM_StallWhileTheStateChanges)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_StallOfAnIdleLoop(benchmark::State &state) { stall(state, false); }
BENCHMARK(BM_StallOfAnIdleLoop)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--bare-window") == 0) {
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle("Peer");
    window.resize(480, 360);
    window.show();
    return app.exec();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
