// Mouth to ear through the whole core: a private PulseAudio server whose
// pipe source is the microphone and whose null sink is the speaker, the
// stand-in service signalling a G.722 call, and the media peer echoing
// every packet it receives. A 40 ms tone burst written into the pipe source
// every second comes back on the sink's monitor; one sample is the time from
// writing the burst to the first loud 5 ms on the monitor. Beside it, the
// same bursts through PulseAudio's own loopback module from the source to
// the sink (the device path alone, at 20 ms), to which the jitter buffer's
// target adds.
//
// The first seconds of the call are reported apart: the sound server may
// take up to a second to ask a new playback stream for audio, the jitter
// buffer holds what arrived meanwhile (up to 500 ms) and plays it down by
// its drop rule over a few seconds. The feeder, the echoing peer and the
// recorder are the bench's instruments, not the core: where the machine
// allows it they run at realtime priority, as the core's audio threads do,
// so that on a loaded machine their own stalls do not count as the core's.
//
//   build/release/bench/call_latency_bench        (BENCH_SECONDS, default 30)

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/wrk_runner.h"
#include "tests/support/free_port.h"
#include "tests/support/pulse_server.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int RATE = 48000, FRAME = 480, BURST_FRAMES = 4, WINDOW = 240;
constexpr double LOUD_RMS = 1000;
// Bursts within this many seconds of the peer's start are the call's start.
constexpr double SETTLE_SECONDS = 6;

double seconds_of(clock_type::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// The pipe source fed 10 ms at a time on the clock, a burst at the start of
// every second; the time each burst was written.
struct feeder {
  int fd;
  std::atomic<bool> running{true};
  std::mutex lock;
  std::vector<double> bursts;
  std::thread thread;

  explicit feeder(int pipe) : fd(pipe) {
    thread = std::thread([this] { run(); });
  }
  ~feeder() {
    running = false;
    thread.join();
  }
  void run() {
    std::vector<int16_t> silence(FRAME, 0), tone(FRAME);
    for (int i = 0; i < FRAME; i++) tone[i] = static_cast<int16_t>(16000 * std::sin(2 * M_PI * 1000 * i / RATE));
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long frame = 0; running; frame++) {
      const bool loud = frame % 100 >= 50 && frame % 100 < 50 + BURST_FRAMES;
      [[maybe_unused]] ssize_t n = write(fd, (loud ? tone : silence).data(), FRAME * 2);
      if (loud && frame % 100 == 50) {
        std::lock_guard<std::mutex> g(lock);
        bursts.push_back(seconds_of(clock_type::now()));
      }
      next.tv_nsec += 10000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        next.tv_sec++;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
    }
  }
  std::vector<double> written() {
    std::lock_guard<std::mutex> g(lock);
    return bursts;
  }
};

// The sink's monitor as parec delivers it, each sample with the time it
// arrived less the samples that came after it in the same read.
struct recorder {
  test_process parec;
  std::vector<int16_t> samples;
  std::vector<double> times;

  explicit recorder(const std::string &sink)
      : parec({"parec", "-d", sink + ".monitor", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
               "--latency-msec=5"}) {}
  void pump_for(double seconds) {
    const auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    size_t used = 0;
    while (clock_type::now() < end) {
      parec.pump(5);
      const double now = seconds_of(clock_type::now());
      const size_t whole = (parec.output.size() - used) / 2;
      for (size_t i = 0; i < whole; i++) {
        int16_t s;
        memcpy(&s, parec.output.data() + used + 2 * i, 2);
        samples.push_back(s);
        times.push_back(now - static_cast<double>(whole - 1 - i) / RATE);
      }
      used += whole * 2;
    }
  }
};

// For each burst, ms from its writing to the first loud window within
// 900 ms after it; a burst that did not come back within that has none.
std::vector<double> delays(const std::vector<double> &bursts, const recorder &r) {
  std::vector<double> out;
  size_t from = 0;
  for (double b : bursts) {
    while (from < r.times.size() && r.times[from] < b - 0.005) from++;
    for (size_t at = from; at + WINDOW <= r.samples.size() && r.times[at] < b + 0.9; at += WINDOW / 4) {
      double e = 0;
      for (size_t i = at; i < at + WINDOW; i++) e += static_cast<double>(r.samples[i]) * r.samples[i];
      if (std::sqrt(e / WINDOW) > LOUD_RMS) {
        out.push_back((r.times[at] - b) * 1000);
        break;
      }
    }
  }
  return out;
}

void report(const char *what, std::vector<double> ms, size_t bursts) {
  if (ms.empty()) {
    printf("%-34s no burst came back of %zu\n", what, bursts);
    return;
  }
  std::sort(ms.begin(), ms.end());
  printf("%-34s %3zu of %3zu bursts  median %6.1f ms  p90 %6.1f ms  max %6.1f ms\n", what, ms.size(), bursts,
         ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
}

// Waits up to 30 s until a stream records the source. A pipe source reads
// its fifo at the pace of the clock, so whatever was written before that
// would stay in the fifo as a standing delay no microphone has: feeding
// starts only then.
bool recorded(const std::string &source) {
  for (int i = 0; i < 300; i++) {
    std::string list;
    pulse_server::pactl({"list", "short", "sources"}, &list);
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);)
      if (line.find("\t" + source + "\t") != std::string::npos && line.find("RUNNING") != std::string::npos)
        return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string command_output(const std::vector<std::string> &args) {
  test_process p(args);
  while (!p.eof && p.pid > 0) p.pump(1000);
  int status = 0;
  waitpid(p.pid, &status, 0);
  return p.output;
}

}  // namespace

int main() {
  const char *env = getenv("BENCH_SECONDS");
  const double seconds = env ? atof(env) : 30;
  // Not installed is a skip (exit 77, as make bench counts it); installed
  // and not starting is a failure.
  for (const char *program : {"pulseaudio", "pactl", "parec", "python3"})
    if (wrk_runner::program_path(program).empty()) {
      printf("skipped: %s is not installed\n", program);
      return 77;
    }
  pulse_server pulse({"spk0"}, {"mic0"});
  if (!pulse.ok()) {
    fprintf(stderr, "call_latency_bench: pulseaudio did not start\n");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  fcntl(pulse.pipes[0], F_SETFL, fcntl(pulse.pipes[0], F_GETFL) | O_NONBLOCK);
  std::unique_ptr<feeder> feed;

  wrk_runner::served_core call;
  call.make_folder("qz_call_latency");
  const uint16_t peer_port = static_cast<uint16_t>(free_udp_port()), local_port = static_cast<uint16_t>(free_udp_port());
  // The service's address is this process's own; the peer binds it too.
  const std::string g722 = "[(s.PAYLOAD_TYPE, 9), (s.SAMPLE_RATE, 16000), (s.BITRATE, 64000), (s.FRAME_SIZE, 20)]";
  const int octet = 90;
  const std::string address = "127." + std::to_string(octet) + "." + std::to_string((getpid() >> 8) & 0xff) + "." +
                              std::to_string(1 + (getpid() & 0x7f));
  std::string hex = command_output(
      {"python3", "-c",
       std::string("import sys\nsys.path.insert(0, '") + QZ_SOURCE_DIR +
           "/tools/service')\nimport scenarios_calls as s\n"
           "print(s.audio_call(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), 4, eval(sys.argv[4]), "
           "eval(sys.argv[4])).hex())",
       address, std::to_string(peer_port), std::to_string(local_port), g722});
  hex.erase(hex.find_last_not_of("\n") + 1);
  if (!call.start_service(octet, {"--update-hex", hex}) || call.address != address) {
    fprintf(stderr, "call_latency_bench: the stand-in service did not start\n");
    return 1;
  }
  call.start_core({"--log-to-stderr"});
  // The send stream's socket, as the core logs it at its usual levels.
  const std::string opened = "Opened audio TX socket";
  bool up = false;
  for (int i = 0; i < 600 && !up; i++) {
    up = wrk_runner::slurp(call.dir / "core.txt").find(opened) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up || !recorded("mic0")) {
    fprintf(stderr, "call_latency_bench: the call's audio did not start; see %s\n", (call.dir / "core.txt").c_str());
    return 1;
  }
  // The instruments started from here on inherit the priority.
  sched_param realtime{};
  realtime.sched_priority = 20;
  const bool instruments_realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime) == 0;
  feed = std::make_unique<feeder>(pulse.pipes[0]);
  const double peer_started = seconds_of(clock_type::now());
  pid_t peer = wrk_runner::spawn(
      {"python3", std::string(QZ_SOURCE_DIR) + "/tools/service/media_peer.py", "audio", "--address", address, "--port",
       std::to_string(peer_port), "--to", "127.0.0.1:" + std::to_string(local_port), "--codec", "g722", "--echo",
       "--duration", std::to_string(static_cast<int>(seconds) + 70), "--ready-file", (call.dir / "peer.json").string()},
      (call.dir / "peer.txt").string());
  // Bursts count from a second after the peer is bound and echoing.
  for (int i = 0; i < 600 && !wrk_runner::fs::exists(call.dir / "peer.json"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  size_t skip = feed->written().size();
  recorder through_core("spk0");
  through_core.pump_for(std::max(0.0, peer_started + SETTLE_SECONDS - seconds_of(clock_type::now())) + seconds + 1);
  std::vector<double> bursts = feed->written();
  bursts.erase(bursts.begin(), bursts.begin() + static_cast<long>(std::min(skip, bursts.size())));
  if (!bursts.empty()) bursts.pop_back();
  std::vector<double> start_bursts;
  while (!bursts.empty() && bursts.front() < peer_started + SETTLE_SECONDS) {
    start_bursts.push_back(bursts.front());
    bursts.erase(bursts.begin());
  }
  std::vector<double> core_ms = delays(bursts, through_core), start_ms = delays(start_bursts, through_core);
  wrk_runner::stop(peer);
  wrk_runner::stop(call.core_pid);
  call.core_pid = -1;
  feed.reset();

  // The device path alone: PulseAudio's loopback from the source to the sink.
  pulse_server::pactl({"load-module", "module-loopback", "source=mic0", "sink=spk0", "latency_msec=20"});
  if (!recorded("mic0")) {
    fprintf(stderr, "call_latency_bench: the loopback did not start\n");
    return 1;
  }
  feed = std::make_unique<feeder>(pulse.pipes[0]);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  skip = feed->written().size();
  recorder through_pulse("spk0");
  through_pulse.pump_for(std::min(seconds, 15.0) + 1);
  std::vector<double> device_bursts = feed->written();
  device_bursts.erase(device_bursts.begin(),
                      device_bursts.begin() + static_cast<long>(std::min(skip, device_bursts.size())));
  if (!device_bursts.empty()) device_bursts.pop_back();
  feed.reset();

  double load[3] = {};
  getloadavg(load, 3);
  printf("mouth to ear, G.722 call, webrtc echo control, load %.1f %.1f %.1f, instruments at %s priority\n", load[0],
         load[1], load[2], instruments_realtime ? "realtime" : "normal");
  report("the call's first 6 s, the same", start_ms, start_bursts.size());
  report("through the core and the echo", core_ms, bursts.size());
  report("device path (pulse loopback 20ms)", delays(device_bursts, through_pulse), device_bursts.size());
  printf("goal: through the core at most 120 ms; the jitter buffer's minimum target is 30 ms\n");
  return core_ms.empty() ? 1 : 0;
}
